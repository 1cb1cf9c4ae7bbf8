// The stored tables and the synchronisation that creates them or adds what they lack.
#pragma once

#include <functional>
#include <string_view>

#include "storage/database.h"
#include "storage/dialect.h"

namespace quorvel::storage {

namespace tables {
const TableDef& Vendors();
const TableDef& Products();
const TableDef& Licenses();
const TableDef& Users();
const TableDef& FloatingUsers();
const TableDef& FloatingFeatureUsers();
const TableDef& CloudConfigs();
const TableDef& Installations();
const TableDef& ScheduledRuns();
const TableDef& UsageEvents();
const TableDef& UsageHours();
const TableDef& Features();
}  // namespace tables

// Creates the table when it is missing; otherwise adds missing columns, indexes and foreign keys
// and changes the type of columns whose type differs where the engine can. Nothing is dropped.
Result<void> SyncTable(Database& db, const TableDef& table);

// Called when a user-name migration step fails; the default writes the error-level entry and ends
// the process with the fatal line.
using MigrationFailureHandler =
    std::function<void(const Error& error, std::string_view log_tag, std::string_view fatal_line)>;

// Every table in its fixed order, with the two user-name steps in their places. The first error of
// a table step is returned unchanged.
Result<void> CheckMigrations(Database& db, const MigrationFailureHandler& on_failure = {});

}  // namespace quorvel::storage
