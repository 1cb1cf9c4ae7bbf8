// Opening the configured database once at start-up, the process context built on it, and closing
// it at shutdown.
#pragma once

#include <memory>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "storage/database.h"
#include "storage/db_storage.h"

namespace quorvel::storage {

struct AppContext {
  DBStorage Storage;
};

// Opens the back-end named by `config.Type`, synchronises the schema and writes "Database
// connection established successfully". Only the first call in a process does anything. Every
// failure writes its fatal line and ends the process.
Result<void> Connect(const DatabaseConfig& config);
// The handle Connect opened, or null before it.
DatabasePtr ConnectedDatabase();
// Closes the handle Connect opened, if any.
Result<void> Close();

// Opens the back-end without the process-wide handle and without ending the process: the error's
// text is the fatal line Connect would write. Start-up and tests share it.
Result<DatabasePtr> OpenDatabase(const DatabaseConfig& config);

// Creates the parent folder of a SQLite-family database path (0755), if it names one.
Result<void> EnsureParentDir(const std::string& path);

DBStorage InitStorage(const DatabasePtr& db, const Config& config);
// Builds the process context, keeps it in the process-wide slot, and stores the configuration's
// service section as the settings row when the section is not entirely empty.
std::shared_ptr<AppContext> InitAppContext(const DatabasePtr& db, const Config& config);
std::shared_ptr<AppContext> CurrentAppContext();

bool IsEmpty(const CloudConfig& cloud);

}  // namespace quorvel::storage
