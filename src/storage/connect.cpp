#include "storage/connect.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/credentials.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "storage/postgres_driver.h"
#include "storage/schema.h"
#include "storage/sqlite_driver.h"
#include "storage/sqlserver_driver.h"

namespace quorvel::storage {
namespace {

// The file holds password hashes and the settings whose key decrypts every licence document: a
// new one is created readable by its owner only (SQLite gives its -wal, -shm and journal files the
// mode of the database file). An existing file keeps its mode. When the file cannot be made here,
// the engine's own open reports why.
void CreatePrivateFile(const std::string& file) {
  if (file.empty()) return;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string SqliteFile(const std::string& path) {
  if (path.empty() || path == ":memory:") return {};
  std::string file = path;
  if (file.starts_with("file:")) file = file.substr(5);
  if (auto question = file.find('?'); question != std::string::npos) {
    if (file.find("mode=memory", question) != std::string::npos) return {};
    file.resize(question);
  }
  if (file == ":memory:") return {};
  return file;
}

Result<SqliteOptions> SqliteOptionsFor(const DatabaseConfig& config) {
  if (config.Type == "sqlite") {
    SqliteOptions options;
    options.path = config.Path;
    return options;
  }
  return ParseSqlcipherConnectionString(
      Sprintf("%s?_pragma_key=%s&_pragma_cipher_compatibility=4&_foreign_keys=ON&_journal_mode=WAL",
              config.Path, config.Password));
}

Result<void> EnsureParentDir(const std::string& path) {
  std::string file = SqliteFile(path);
  if (file.empty()) return {};
  std::string dir = std::filesystem::path(file).parent_path().string();
  if (dir.empty() || dir == ".") return {};
  return MakeDirectories(dir);
}

Result<DatabasePtr> OpenDatabase(const DatabaseConfig& config) {
  const std::string& type = config.Type;
  if (type == "sqlite" || type == "sqlcipher") {
    if (auto made = EnsureParentDir(config.Path); !made)
      return Fail(Error::Wrap(made.error(), "Failed to create directory for db: %w"));
    CreatePrivateFile(SqliteFile(config.Path));
    auto options = SqliteOptionsFor(config);
    if (type == "sqlite") {
      auto db = OpenSqlite(*options);
      if (!db) return Fail(Error::Wrap(db.error(), "Failed to open SQLite database: %w"));
      return db;
    }
    if (!options)
      return Fail(Error::Wrap(options.error(), "Failed to open SQLCipher database: %w"));
    auto db = OpenSqlite(*options);
    if (!db) return Fail(Error::Wrap(db.error(), "Failed to open SQLCipher database: %w"));
    return db;
  }
  if (type == "postgres") {
    auto db = OpenPostgres(config);
    if (!db) return Fail(Error::Wrap(db.error(), "Failed to connect to PostgreSQL: %w"));
    return db;
  }
  if (type == "sqlserver") {
    auto db = OpenSqlServer(config);
    if (!db) return Fail(Error::Wrap(db.error(), "Failed to connect to database: %w"));
    return db;
  }
  return Fail(Error::Plain(Sprintf("Unsupported database type: %s", type)));
}

Result<DatabasePtr> Connect(const DatabaseConfig& config) {
  auto db = OpenDatabase(config);
  if (!db) return db;
  if (auto checked = CheckMigrations(**db); !checked) {
    (void)(*db)->Close();
    return Fail(Error::Wrap(checked.error(), "Failed to check migrations: %w"));
  }
  log::Std("Database connection established successfully");
  return db;
}

DBStorage InitStorage(const DatabasePtr& db, const Config& config, ClockPtr clock) {
  log::Std(Sprintf("InitStorage: database type=%s, useOAuth=%v", config.Database.Type,
                   config.Cloud.UseOAuth));
  std::string key;
  if (config.Cloud.UseOAuth) {
    log::Std("InitStorage: using OAuth crypto provider key");
    key = config.Database.CryptoProviderKey;
  } else {
    log::Std("InitStorage: using shared key for crypto provider");
    key = ResolveStoredCredential(config.Cloud.SharedKey, config.Server.ConfigPassphrase);
  }
  // The clock lets the save salt change by age as well as by number of saves.
  auto crypto =
      std::make_shared<DefaultCryptoProvider>(key, kDefaultDerivedKeyCacheCapacity, clock);
  StorageTuning tuning;
  tuning.CacheEntries =
      static_cast<std::size_t>(std::max<std::int64_t>(config.Database.CacheEntries, 0));
  tuning.GroupCommit = !config.Database.DisableGroupCommit;
  tuning.Usage.EventRetention = config.Usage.EventRetention;
  tuning.Usage.HourlyRetention = config.Usage.HourlyRetention;
  tuning.Usage.HideUserNames = config.Usage.HideUserNames;
  // The hash of user names is keyed by a secret of the installation, so that a name cannot be
  // found by hashing guesses: the document key, or else the token signing key.
  tuning.Usage.NameKey = key.empty() ? config.Server.JWTSigningKey : key;
  return DBStorage(db, std::move(crypto), std::move(clock), tuning);
}

bool IsEmpty(const CloudConfig& c) {
  return c.BaseURL.empty() && c.APIKey.empty() && c.SharedKey.empty() && c.ClientId.empty() &&
         c.ClientSecret.empty() && !c.UseOAuth && c.APIPrefix.empty() &&
         c.SyncIntervalMinutes == 0 && c.SyncIntervalHours == 0 && !c.DisableSync &&
         c.ManagementAPIKey.empty() && c.ManagementURL.empty();
}

Result<void> StoreConfiguredCloudConfig(const DBStorage& storage, const CloudConfig& cloud) {
  if (IsEmpty(cloud)) return {};
  return storage.SaveCloudConfig(cloud);
}

}  // namespace quorvel::storage
