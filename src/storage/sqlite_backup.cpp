#include "storage/sqlite_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "storage/connect.h"
#include "storage/schema.h"
#include "storage/sqlite_driver.h"

namespace quorvel::storage {
namespace {

namespace fs = std::filesystem;

// How long a copy waits for a writer that holds the file (a rollback-journal commit).
constexpr auto kBusyWait = std::chrono::seconds(10);
constexpr auto kBusyPause = std::chrono::milliseconds(50);
// The journal files that belong to a database file, by the suffix the engine gives them.
constexpr std::array<const char*, 3> kCompanions = {"-wal", "-shm", "-journal"};

Error SystemError(const std::string& what, int error_number) {
  return Error::Plain(Sprintf("%s: %s", what, SystemErrorText(error_number)));
}

// Refuses the back-ends whose database is not a file of this machine, naming their own tool.
Result<void> RequireFileBackEnd(const DatabaseConfig& config, std::string_view command) {
  if (config.Type == "sqlite" || config.Type == "sqlcipher") return {};
  if (config.Type == "postgres") {
    return Fail(Error::Plain(Sprintf(
        "quorvel %s works on sqlite and sqlcipher files only; for PostgreSQL use its own tools: "
        "pg_dump --format=custom --file=quorvel.dump and pg_restore --clean --if-exists "
        "--dbname=<database> quorvel.dump (see README, \"Backup and restore\")",
        command)));
  }
  if (config.Type == "sqlserver") {
    return Fail(Error::Plain(
        Sprintf("quorvel %s works on sqlite and sqlcipher files only; for SQL Server use its own "
                "BACKUP DATABASE and RESTORE DATABASE statements (see README, \"Backup and "
                "restore\")",
                command)));
  }
  return Fail(Error::Plain(Sprintf("Unsupported database type: %s", config.Type)));
}

Result<std::string> DatabaseFileOf(const DatabaseConfig& config) {
  std::string file = SqliteFile(config.Path);
  if (file.empty()) {
    return Fail(
        Error::Plain("database.Path names an in-memory database: there is no file to copy"));
  }
  return file;
}

// The engine's settings for a file named on the command line: a plain file name (never read as a
// file: URI) with the configured passphrase.
SqliteOptions FileOptions(const SqliteOptions& configured, const std::string& file) {
  SqliteOptions options;
  options.path = file;
  options.key = configured.key;
  return options;
}

Result<std::string> SingleText(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    return Fail(Error::Plain(sqlite3_errmsg(db)));
  }
  std::string text;
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (value != nullptr) text = value;
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(Error::Plain(sqlite3_errmsg(db)));
  return text;
}

// integrity_check's answer is "ok", or one line per problem found.
Result<void> CheckIntegrity(sqlite3* db, const std::string& file) {
  auto answer = SingleText(db, "PRAGMA integrity_check");
  if (!answer) {
    return Fail(Error::Wrap(answer.error(), Sprintf("%s failed its integrity check: %%w", file)));
  }
  if (*answer != "ok") {
    return Fail(Error::Plain(Sprintf("%s failed its integrity check: %s", file, *answer)));
  }
  return {};
}

// The tables every database of this server holds, whatever release wrote it.
Result<void> CheckTables(sqlite3* db, const std::string& file) {
  for (const TableDef* table :
       {&tables::Licenses(), &tables::Users(), &tables::FloatingUsers(), &tables::CloudConfigs()}) {
    std::string sql =
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table->name + "'";
    auto count = SingleText(db, sql.c_str());
    if (!count) return Fail(count.error());
    if (*count != "1") {
      return Fail(Error::Plain(
          Sprintf("%s is not a database of this server: it has no table %s", file, table->name)));
    }
  }
  return {};
}

// Copies every page of `from` into `to` as one read of `from`, waiting a while for a writer that
// holds it.
Result<void> CopyPages(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return Fail(Error::Plain(sqlite3_errmsg(to)));
  const auto give_up = std::chrono::steady_clock::now() + kBusyWait;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > give_up)
      break;
    std::this_thread::sleep_for(kBusyPause);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    return Fail(Error::Plain(rc == SQLITE_BUSY || rc == SQLITE_LOCKED
                                 ? std::string("the database stayed locked by a writer for 10 s")
                                 : std::string(sqlite3_errstr(rc))));
  }
  return {};
}

// Creates `file` for this process alone (0600); fails when it exists.
Result<void> CreateNew(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("create " + file, errno));
  ::close(fd);
  return {};
}

Result<void> SyncFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + file, errno));
  int synced = ::fsync(fd);
  int error_number = errno;
  ::close(fd);
  if (synced != 0) return Fail(SystemError("sync " + file, error_number));
  return {};
}

// Makes a rename in the folder of `file` durable; a failure here leaves the rename done, so it is
// not reported.
void SyncFolderOf(const std::string& file) {
  std::string dir = fs::path(file).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Removes a partly written file when the work fails before it is named.
class PartialFile {
 public:
  explicit PartialFile(std::string file) : file_(std::move(file)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (file_.empty()) return;
    std::error_code ignored;
    fs::remove(file_, ignored);
    for (const char* suffix : kCompanions) fs::remove(file_ + suffix, ignored);
  }
  void Keep() { file_.clear(); }

 private:
  std::string file_;
};

// Writes a checked, self-contained copy of `from` to the new file `to` (made for this process
// only): every page, then the rollback journal mode, so that the copy is one file.
Result<void> WriteCopy(sqlite3* from, const SqliteOptions& configured, const std::string& to) {
  if (auto made = CreateNew(to); !made) return made;
  auto copy = OpenSqliteHandle(FileOptions(configured, to), SQLITE_OPEN_READWRITE);
  if (!copy) return Fail(copy.error());
  if (auto copied = CopyPages(from, copy->get()); !copied) return copied;
  if (sqlite3_exec(copy->get(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Fail(Error::Plain(sqlite3_errmsg(copy->get())));
  }
  if (auto checked = CheckIntegrity(copy->get(), to); !checked) return checked;
  copy->reset();
  return SyncFile(to);
}

std::string BackupName() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> name{};
  std::strftime(name.data(), name.size(), "quorvel-%Y%m%dT%H%M%SZ.db", &utc);
  return name.data();
}

// Opens a database file named on the command line to read it: it must exist, and open and read
// with the configured passphrase.
Result<SqliteHandle> OpenToRead(const SqliteOptions& configured, const std::string& file,
                                int flags) {
  struct stat info{};
  if (::stat(file.c_str(), &info) != 0) return Fail(SystemError(file, errno));
  if (!S_ISREG(info.st_mode)) return Fail(Error::Plain(file + " is not a file"));
  auto db = OpenSqliteHandle(FileOptions(configured, file), flags);
  if (!db) {
    return Fail(Error::Wrap(db.error(), configured.key
                                            ? Sprintf("%s does not open with the configured "
                                                      "database.Password: %%w",
                                                      file)
                                            : Sprintf("%s does not open: %%w", file)));
  }
  return db;
}

}  // namespace

Result<BackupReport> BackupDatabase(const DatabaseConfig& config, const std::string& destination) {
  if (auto fits = RequireFileBackEnd(config, "backup"); !fits) return Fail(fits.error());
  auto file = DatabaseFileOf(config);
  if (!file) return Fail(file.error());
  auto configured = SqliteOptionsFor(config);
  if (!configured) return Fail(configured.error());

  std::string target = destination;
  std::error_code ec;
  if (fs::is_directory(destination, ec)) target = (fs::path(destination) / BackupName()).string();
  if (fs::exists(fs::symlink_status(target, ec))) {
    return Fail(Error::Plain(
        Sprintf("%s already exists: a backup never overwrites a file; name a new file or a folder",
                target)));
  }
  auto source = OpenToRead(*configured, *file, SQLITE_OPEN_READWRITE);
  if (!source) return Fail(source.error());

  const std::string partial = target + ".partial";
  PartialFile cleanup(partial);
  if (auto written = WriteCopy(source->get(), *configured, partial); !written) {
    return Fail(Error::Wrap(written.error(), "the backup failed: %w"));
  }
  // Linked under its name only if that name is still free (a rename would replace a file made
  // meanwhile).
  if (::link(partial.c_str(), target.c_str()) != 0) {
    // A file system without hard links (a FAT disk): renamed instead, the name having been free
    // a moment ago.
    if ((errno != EPERM && errno != ENOTSUP) || ::rename(partial.c_str(), target.c_str()) != 0) {
      return Fail(SystemError("name the backup " + target, errno));
    }
  }
  SyncFolderOf(target);
  BackupReport report;
  report.file = target;
  report.bytes = fs::file_size(target, ec);
  return report;
}

Result<RestoreReport> RestoreDatabase(const DatabaseConfig& config, const std::string& source) {
  if (auto fits = RequireFileBackEnd(config, "restore"); !fits) return Fail(fits.error());
  auto file = DatabaseFileOf(config);
  if (!file) return Fail(file.error());
  auto configured = SqliteOptionsFor(config);
  if (!configured) return Fail(configured.error());

  std::error_code ec;
  const bool replacing = fs::exists(*file, ec);
  if (replacing && fs::equivalent(source, *file, ec)) {
    return Fail(Error::Plain(Sprintf("%s is the configured database itself", source)));
  }
  // A running server holds a shared lock on the file: it must be stopped first.
  DatabaseFileLock held;
  struct stat replaced{};
  if (replacing) {
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open " + *file, errno));
    held = DatabaseFileLock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return Fail(Error::Plain(Sprintf(
            "a server is running on %s: stop it first (systemctl stop quorvel), then restore",
            *file)));
      }
      return Fail(SystemError("lock " + *file, errno));
    }
    if (::fstat(fd, &replaced) != 0) return Fail(SystemError("stat " + *file, errno));
  }

  // Everything about the source is checked before anything is replaced.
  auto from = OpenToRead(*configured, source, SQLITE_OPEN_READONLY);
  if (!from) return Fail(from.error());
  if (auto checked = CheckIntegrity(from->get(), source); !checked) return Fail(checked.error());
  if (auto checked = CheckTables(from->get(), source); !checked) return Fail(checked.error());

  const std::string partial = *file + ".restore-partial";
  fs::remove(partial, ec);  // left by a restore that was stopped half-way
  PartialFile cleanup(partial);
  if (auto written = WriteCopy(from->get(), *configured, partial); !written) {
    return Fail(Error::Wrap(written.error(), "the restore failed: %w"));
  }
  from->reset();

  RestoreReport report;
  report.file = *file;
  if (replacing) {
    // The restored file is the server's as the replaced one was (a restore run as root).
    if (::geteuid() == 0) (void)::chown(partial.c_str(), replaced.st_uid, replaced.st_gid);
    (void)::chmod(partial.c_str(), replaced.st_mode & 07777);
    // The replaced file's write-ahead log is folded into it where it still opens, so that what
    // is kept is whole; whatever journal remains goes with it, never next to the restored file.
    if (auto old = OpenSqliteHandle(FileOptions(*configured, *file), SQLITE_OPEN_READWRITE)) {
      sqlite3_exec(old->get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    report.kept = *file + ".before-restore";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(report.kept + suffix, ec);
    }
    if (::rename(file->c_str(), report.kept.c_str()) != 0) {
      return Fail(SystemError("keep " + *file + " as " + report.kept, errno));
    }
    for (const char* suffix : kCompanions) {
      std::string companion = *file + suffix;
      if (fs::exists(companion, ec))
        (void)::rename(companion.c_str(), (report.kept + suffix).c_str());
    }
  }
  if (::rename(partial.c_str(), file->c_str()) != 0) {
    int error_number = errno;
    if (replacing) (void)::rename(report.kept.c_str(), file->c_str());
    return Fail(SystemError("put the restored copy in place as " + *file, error_number));
  }
  cleanup.Keep();
  SyncFolderOf(*file);
  return report;
}

Result<void> ProbeDatabaseFile(const DatabaseConfig& config) {
  auto configured = SqliteOptionsFor(config);
  if (!configured) return Fail(configured.error());
  auto file = DatabaseFileOf(config);
  if (!file) return Fail(file.error());
  auto opened = OpenToRead(*configured, *file, SQLITE_OPEN_READONLY);
  if (!opened) return Fail(opened.error());
  return {};
}

DatabaseFileLock& DatabaseFileLock::operator=(DatabaseFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DatabaseFileLock::~DatabaseFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DatabaseFileLock> LockDatabaseFile(const DatabaseConfig& config) {
  if (config.Type != "sqlite" && config.Type != "sqlcipher") return DatabaseFileLock();
  std::string file = SqliteFile(config.Path);
  if (file.empty()) return DatabaseFileLock();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + file, errno));
  DatabaseFileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(Error::Plain(
          Sprintf("%s is in use by another server process or being restored: one server runs on "
                  "a database file at a time (several instances share a PostgreSQL or SQL Server "
                  "database)",
                  file)));
    }
    return Fail(SystemError("lock " + file, errno));
  }
  return lock;
}

}  // namespace quorvel::storage
