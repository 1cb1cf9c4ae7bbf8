// Bringing databases of earlier releases up to date: user names limited to 512 characters, and
// feature rows for the features that exist only inside the stored documents. Every step decides
// from the database's present state, so running it again changes nothing.
#pragma once

#include "base/error.h"
#include "storage/database.h"

namespace quorvel::storage {

class DBStorage;

// Refuses (changing nothing) while any lease holds a user name longer than 512 characters;
// otherwise limits the column to 512 characters. Nothing on SQL Server or on a new database.
Result<void> MigrateFloatingUsersUsernameTo512(Database& db);
Result<void> MigrateFloatingFeatureUsersUsernameTo512(Database& db);

// Adds, in one transaction, the feature rows missing for the features of every stored document.
Result<void> MigrateLicenseFeatures(const DBStorage& storage);

// Runs after the process context exists; a failure writes the error entry and ends the process.
void SecondaryMigrations(const DBStorage& storage);

}  // namespace quorvel::storage
