#include "storage/connect.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "storage/postgres_driver.h"
#include "storage/schema.h"
#include "storage/sqlite_driver.h"
#include "storage/sqlserver_driver.h"

namespace quorvel::storage {
namespace {

std::once_flag connect_once;
std::mutex handle_mutex;
DatabasePtr handle;

std::mutex context_mutex;
std::shared_ptr<AppContext> context;

}  // namespace

Result<void> EnsureParentDir(const std::string& path) {
  if (path == ":memory:") return {};
  std::string file = path;
  if (file.starts_with("file:")) file = file.substr(5);
  if (auto question = file.find('?'); question != std::string::npos) file.resize(question);
  std::string dir = std::filesystem::path(file).parent_path().string();
  if (dir.empty() || dir == ".") return {};
  // Each missing ancestor is made with 0755 (less the umask), as `mkdir -p` does.
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int error = errno;
    std::error_code ignored;
    if (error == EEXIST && std::filesystem::is_directory(partial, ignored)) continue;
    return Fail(Error::Plain(Sprintf("mkdir %s: %s", partial.string(), SystemErrorText(error))));
  }
  return {};
}

Result<DatabasePtr> OpenDatabase(const DatabaseConfig& config) {
  const std::string& type = config.Type;
  if (type == "sqlite" || type == "sqlcipher") {
    if (auto made = EnsureParentDir(config.Path); !made)
      return Fail(Error::Wrap(made.error(), "Failed to create directory for db: %w"));
    if (type == "sqlite") {
      SqliteOptions options;
      options.path = config.Path;
      auto db = OpenSqlite(options);
      if (!db) return Fail(Error::Wrap(db.error(), "Failed to open SQLite database: %w"));
      return db;
    }
    auto options = ParseSqlcipherConnectionString(Sprintf(
        "%s?_pragma_key=%s&_pragma_cipher_compatibility=4&_foreign_keys=ON&_journal_mode=WAL",
        config.Path, config.Password));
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

Result<void> Connect(const DatabaseConfig& config) {
  std::call_once(connect_once, [&config] {
    auto db = OpenDatabase(config);
    if (!db) log::Fatal(db.error().Text());
    if (auto checked = CheckMigrations(**db); !checked)
      log::Fatal(Sprintf("Failed to check migrations: %v", checked.error().Text()));
    {
      std::lock_guard lock(handle_mutex);
      handle = *db;
    }
    log::Std("Database connection established successfully");
  });
  return {};
}

DatabasePtr ConnectedDatabase() {
  std::lock_guard lock(handle_mutex);
  return handle;
}

Result<void> Close() {
  DatabasePtr db = ConnectedDatabase();
  if (!db) return {};
  return db->Close();
}

DBStorage InitStorage(const DatabasePtr& db, const Config& config) {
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
  return DBStorage(db, std::make_shared<DefaultCryptoProvider>(std::move(key)));
}

bool IsEmpty(const CloudConfig& c) {
  return c.BaseURL.empty() && c.APIKey.empty() && c.SharedKey.empty() && c.ClientId.empty() &&
         c.ClientSecret.empty() && !c.UseOAuth && c.APIPrefix.empty() &&
         c.SyncIntervalMinutes == 0 && c.SyncIntervalHours == 0 && !c.DisableSync &&
         c.ManagementAPIKey.empty() && c.ManagementURL.empty();
}

std::shared_ptr<AppContext> InitAppContext(const DatabasePtr& db, const Config& config) {
  auto made = std::make_shared<AppContext>(AppContext{InitStorage(db, config)});
  {
    std::lock_guard lock(context_mutex);
    context = made;
  }
  // The outcome is not checked: start-up goes on with whatever settings row the database holds.
  if (!IsEmpty(config.Cloud)) (void)made->Storage.SaveCloudConfig(config.Cloud);
  return made;
}

std::shared_ptr<AppContext> CurrentAppContext() {
  std::lock_guard lock(context_mutex);
  return context;
}

}  // namespace quorvel::storage
