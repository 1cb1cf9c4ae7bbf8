// The SQLite-family driver: plain SQLite files, and SQLCipher 4 files keyed with a passphrase,
// both through the one SQLCipher build of the engine.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "storage/database.h"

struct sqlite3;

namespace quorvel::storage {

struct SqliteOptions {
  std::string path;                // handed to the engine as a file name or a file: URI
  std::optional<std::string> key;  // SQLCipher passphrase; absent for plain SQLite
  bool foreign_keys = false;       // engine default is off
  bool wal = false;                // engine default is the rollback journal
  std::size_t pool_size = 8;       // a :memory: database always gets one connection
};

// Opens the first connection at once and runs its set-up statements, so that a wrong passphrase
// is reported here ("file is not a database"). Errors are plain, with the engine's message.
Result<DatabasePtr> OpenSqlite(const SqliteOptions& options);

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// One engine handle on the file of `options`, opened with the engine's `flags` and set up as the
// driver's connections are (passphrase, foreign keys, journal mode, a 5 s busy wait); the schema
// is read once, so that a wrong passphrase fails here. For the backup and restore commands, which
// work on whole files.
Result<SqliteHandle> OpenSqliteHandle(const SqliteOptions& options, int flags);

// The sqlcipher back-end's settings come as one connection string,
// "PATH?_pragma_key=KEY&_pragma_cipher_compatibility=4&_foreign_keys=ON&_journal_mode=WAL", read
// back with URL query decoding. Fails like a URL query parser on a bad escape or a semicolon.
Result<SqliteOptions> ParseSqlcipherConnectionString(std::string_view dsn);

}  // namespace quorvel::storage
