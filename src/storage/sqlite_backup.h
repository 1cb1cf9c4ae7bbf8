// Whole-file copies of a SQLite-family database: a consistent backup while a server uses it, its
// restore in the database's place, and the lock by which a running server keeps a restore off
// the file it serves.
#pragma once

#include <cstdint>
#include <string>

#include "base/config.h"
#include "base/error.h"

namespace quorvel::storage {

struct BackupReport {
  std::string file;  // the copy written
  std::uintmax_t bytes = 0;
};

// Copies the configured database to `destination`: a new file, or an existing folder, which then
// receives "quorvel-<UTC date and time>.db". The engine's online backup copies it as one read, so
// the copy holds what was committed when it began while the server goes on writing. A SQLCipher
// copy stays encrypted under the same passphrase. The copy is a single file (rollback journal),
// passes integrity_check and is on disk before it takes its name; on any failure nothing is left.
// An existing file is never overwritten. The postgres and sqlserver back-ends are refused with the
// database's own tool named.
Result<BackupReport> BackupDatabase(const DatabaseConfig& config, const std::string& destination);

struct RestoreReport {
  std::string file;  // the database file now holding the restored copy
  std::string kept;  // where the replaced file went ("" when there was none)
};

// Puts a copy of `source` in the configured database's place. Refused while a server holds the
// file (`LockDatabaseFile`). The source must open with the configured passphrase, pass
// integrity_check and hold this server's tables; only then is anything replaced. The replaced
// file (and a journal or write-ahead log of its own) is kept as "<file>.before-restore", and the
// restored file takes the replaced one's owner and mode.
Result<RestoreReport> RestoreDatabase(const DatabaseConfig& config, const std::string& source);

// Opens the configured file read-only with its passphrase and reads its schema, changing nothing
// (check-config). Fails on a file that does not open ("file is not a database" for a wrong
// passphrase) or a bad sqlcipher setting.
Result<void> ProbeDatabaseFile(const DatabaseConfig& config);

// The server's exclusive lock on the database file of a sqlite or sqlcipher configuration (none
// for the other back-ends), held for as long as this object lives: one server process owns the
// file (its synchronisation passes and resets are serialised only within the process), and
// `RestoreDatabase`, which takes the same lock, waits until no server runs on it.
// The lock is a flock(2) lock, which does not interfere with the engine's own record locks; but
// closing any descriptor of the file drops the engine's record locks of this process on it, so
// the lock must outlive every connection to the database.
class DatabaseFileLock {
 public:
  DatabaseFileLock() = default;
  explicit DatabaseFileLock(int fd) : fd_(fd) {}
  DatabaseFileLock(const DatabaseFileLock&) = delete;
  DatabaseFileLock& operator=(const DatabaseFileLock&) = delete;
  DatabaseFileLock(DatabaseFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DatabaseFileLock& operator=(DatabaseFileLock&& other) noexcept;
  ~DatabaseFileLock();

 private:
  int fd_ = -1;
};

// Takes the lock on an opened database's file. Fails when another server or a restore holds it.
Result<DatabaseFileLock> LockDatabaseFile(const DatabaseConfig& config);

}  // namespace quorvel::storage
