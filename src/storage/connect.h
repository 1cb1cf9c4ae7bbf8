// Opening the configured database at start-up and the storage facade built on it. main owns what
// these return; nothing here keeps a process-wide handle.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/config.h"
#include "base/error.h"
#include "storage/database.h"
#include "storage/db_storage.h"
#include "storage/sqlite_driver.h"

namespace quorvel::storage {

// Opens the back-end named by `config.Type` and synchronises the schema. The error's text is the
// fatal line start-up writes ("Failed to open SQLite database: ...", "Failed to check migrations:
// ..."). A user-name migration that cannot run still ends the process with its own fatal line.
Result<DatabasePtr> Connect(const DatabaseConfig& config);

// Opens the back-end without synchronising the schema.
Result<DatabasePtr> OpenDatabase(const DatabaseConfig& config);

// The file of a SQLite-family path: a plain path, or a file: URI without its query ("" for an
// in-memory database).
std::string SqliteFile(const std::string& path);

// How the sqlite and sqlcipher back-ends open `config.Path` (for sqlcipher: its passphrase, foreign
// keys and WAL); fails like the sqlcipher connection string's reading.
Result<SqliteOptions> SqliteOptionsFor(const DatabaseConfig& config);

// Creates the parent folder of a SQLite-family database path (0755), if it names one.
Result<void> EnsureParentDir(const std::string& path);

// The storage facade on `db`, its document cipher keyed as the configuration says.
DBStorage InitStorage(const DatabasePtr& db, const Config& config, ClockPtr clock);

// Stores the configuration's service section as the settings row when the section is not entirely
// empty.
Result<void> StoreConfiguredCloudConfig(const DBStorage& storage, const CloudConfig& cloud);

bool IsEmpty(const CloudConfig& cloud);

}  // namespace quorvel::storage
