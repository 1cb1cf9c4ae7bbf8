/*
 * Limits user name columns to 512 characters and adds feature rows that so far exist only inside
 * encrypted licence documents. Both user name migrations share one routine, which looks for names
 * that are too long, then checks the column's type, and only then changes the table. PostgreSQL
 * alters the column in place, while SQLite copies the rows into a new table. The feature migration
 * decrypts each licence inside one transaction and inserts what is missing.
 */
#include "storage/migrations.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "storage/db_storage.h"
#include "storage/repository_rows.h"
#include "storage/schema.h"
#include "storage/statement_log.h"
#include "storage/storage_error.h"

namespace quorvel::storage {
namespace {

// What differs between the two lease tables. The refusal is a format string that must take the row
// count (%d) first and the examples (%s) second. The table is held by reference, so its definition
// must outlive the step.
struct UsernameStep {
  const TableDef& table;
  bool with_feature_code;
  std::string_view refusal;
};

Result<void> MigrateUsernames(Database& db, const UsernameStep& step) {
  // This has to come first: the statements below use length() and LIMIT, which SQL Server does not
  // have.
  if (db.engine() == Engine::kSqlServer) return {};
  const bool postgres = db.engine() == Engine::kPostgres;
  const Dialect& dialect = DialectFor(db.engine());
  const std::string& name = step.table.name;

  auto exists = dialect.TableExists(db, name);
  if (!exists) return Fail(exists.error());
  if (!*exists) return {};

  const std::string table = dialect.Quote(name);
  // Shared by the search and the count, so both apply the same limit: a name of 512 characters
  // passes, one of 513 is refused.
  const std::string oversized = " WHERE username IS NOT NULL AND length(username) > 512";
  // The loop below reads these columns by position: 0 id, 2 length, 3 license_id, 4 feature_code.
  // Keep the order when adding one.
  std::string columns = "id, username, length(username) AS length, license_id";
  if (step.with_feature_code) columns += ", feature_code";
  auto offenders = LoggedQuery(db, "SELECT " + columns + " FROM " + table + oversized +
                                       " ORDER BY length(username) DESC, id LIMIT 10");
  if (!offenders)
    return Fail(DbError(Sprintf("failed to check %s.username lengths before migration", name),
                        offenders.error()));
  if (!offenders->rows.empty()) {
    // The search stops at ten rows, so the full number needs its own query. With 12 names too
    // long, the message says 12 and lists the ten longest.
    auto total = LoggedQuery(db, "SELECT count(*) FROM " + table + oversized);
    if (!total)
      return Fail(DbError("failed to count oversized usernames before migration", total.error()));
    auto found = total->rows.front().Int(0);
    if (!found)
      return Fail(DbError("failed to count oversized usernames before migration", found.error()));
    std::string examples;
    // Each example reads like "id=7 length=600 license_id=42". The user name itself is left out of
    // the message.
    for (const auto& row : offenders->rows) {
      if (!examples.empty()) examples += ", ";
      std::string example = Sprintf("id=%d length=%d license_id=%d", row.Int(0).value_or(0),
                                    row.Int(2).value_or(0), row.Int(3).value_or(0));
      if (step.with_feature_code) example += Sprintf(" feature_code=%s", row.Text(4));
      examples += example;
    }
    return Fail(DbError(Sprintf(std::string(step.refusal), *found, examples)));
  }

  // Already limited: nothing to change.
  auto existing = dialect.Columns(db, name);
  if (!existing) return Fail(existing.error());
  auto username = std::ranges::find_if(
      *existing, [](const ExistingColumn& column) { return column.name == "username"; });
  // This comes after the length check on purpose of order: SQLite does not enforce declared
  // lengths, so a long name there is refused even when the column's type already matches.
  if (username != existing->end() && dialect.TypeMatches(*username, *step.table.Column("username")))
    return {};

  if (postgres) {
    return db.Transaction([&](Session& session) -> Result<void> {
      // PostgreSQL raises an error for a value that does not fit rather than cutting it short, so
      // a long name added since the check makes this fail.
      auto altered =
          LoggedExec(session, "ALTER TABLE " + table + " ALTER COLUMN username TYPE varchar(512)");
      if (!altered)
        return Fail(DbError(Sprintf("failed to alter public.%s.username to varchar(512)", name),
                            altered.error()));
      return {};
    });
  }
  // SQLite cannot change a column's declared type in place: the table is rebuilt with the current
  // definition and its rows copied over. No value changes.
  return db.Transaction([&](Session& session) -> Result<void> {
    auto failed = [&](const Error& cause) {
      return DbError(Sprintf("failed to alter %s.username to size 512", name), cause);
    };
    auto old_columns = dialect.Columns(session, name);
    if (!old_columns) return Fail(failed(old_columns.error()));
    // Columns found in both the old table and the current definition. The same list serves INSERT
    // and SELECT, so values are matched by name, whatever the order. With old columns a, b, c and
    // a definition of a, c, d, it holds a and c: b is dropped and d takes its default.
    std::string shared;
    for (const auto& column : step.table.columns) {
      bool present = std::ranges::any_of(
          *old_columns, [&](const ExistingColumn& c) { return c.name == column.name; });
      if (!present) continue;
      if (!shared.empty()) shared += ",";
      shared += dialect.Quote(column.name);
    }
    TableDef rebuilt = step.table;
    rebuilt.name = name + "__migrating";
    // The order matters: clear any leftover copy, create the new table, fill it, and only then
    // drop the old one and take over its name. SQLite's schema changes are transactional, so a
    // failure part way can be rolled back with the rows intact.
    std::string script = "DROP TABLE IF EXISTS " + dialect.Quote(rebuilt.name) + ";" +
                         dialect.CreateTableSql(rebuilt) + ";INSERT INTO " +
                         dialect.Quote(rebuilt.name) + " (" + shared + ") SELECT " + shared +
                         " FROM " + dialect.Quote(name) + ";DROP TABLE " + dialect.Quote(name) +
                         ";ALTER TABLE " + dialect.Quote(rebuilt.name) + " RENAME TO " +
                         dialect.Quote(name);
    if (auto done = session.ExecScript(script); !done) return Fail(failed(done.error()));
    return {};
  });
}

}  // namespace

Result<void> MigrateFloatingUsersUsernameTo512(Database& db) {
  return MigrateUsernames(
      db, {tables::FloatingUsers(), false,
           "cannot migrate floating_users.username to size 512: found %d row(s) with username "
           "longer than 512 characters. Try updating the floating user before updating Quorvel; "
           "examples: %s"});
}

Result<void> MigrateFloatingFeatureUsersUsernameTo512(Database& db) {
  return MigrateUsernames(
      db, {tables::FloatingFeatureUsers(), true,
           "cannot migrate floating_feature_users.username to size 512: found %d row(s) with "
           "username longer than 512 characters. Try updating the floating feature user before "
           "updating Quorvel; examples: %s"});
}

Result<void> MigrateLicenseFeatures(const DBStorage& storage) {
  return storage.DB->Transaction([&](Session& session) -> Result<void> {
    // Binding the storage to this session keeps its work inside the open transaction.
    DBStorage bound = storage.Bound(session);
    const Dialect& dialect = bound.dialect();
    const TableDef& features = tables::Features();
    const std::string count_sql =
        SelectCount(dialect, features) + " WHERE license_id = ? AND code = ?";
    const std::string insert_sql = InsertRowSql(dialect, features);
    auto rows =
        LoggedQuery(session, "SELECT license_id, salt, iv, ciphertext FROM " +
                                 dialect.Quote(tables::Licenses().name) + " ORDER BY license_id");
    if (!rows) return Fail(DbError("failed to load licenses during migration", rows.error()));
    for (const auto& row : rows->rows) {
      License license;
      license.LicenseID = row.Int(0).value_or(0);
      license.Salt = row.Text(1);
      license.IV = row.Text(2);
      license.Ciphertext = row.Text(3);
      auto document = bound.DecryptLicense(license);
      // One unreadable licence ends the migration with an error instead of being skipped, so
      // missing rows do not go unnoticed.
      if (!document) return Fail(document.error());
      if (!document->LicenseFeatures) continue;
      for (const auto& feature : *document->LicenseFeatures) {
        if (!feature) continue;
        std::vector<Value> key{license.LicenseID, feature->Code};
        auto present = LoggedQuery(session, count_sql, key);
        if (!present) return Fail(DbError("failed to migrate feature", present.error()));
        // An existing row is left as it is, where SaveFeature would overwrite it. This also covers
        // a code listed twice in one document: the second finds the row just inserted for the
        // first.
        if (present->rows.front().Int(0).value_or(0) > 0) continue;
        Feature row{.LicenseID = license.LicenseID,
                    .Code = feature->Code,
                    .FeatureType = feature->FeatureType,
                    .ConsumptionPeriod = feature->ConsumptionPeriod};
        auto inserted = LoggedExec(session, insert_sql, ValuesOf(row));
        if (!inserted) return Fail(DbError("failed to migrate feature", inserted.error()));
      }
    }
    return {};
  });
}

void SecondaryMigrations(const DBStorage& storage) {
  if (auto migrated = MigrateLicenseFeatures(storage); !migrated) {
    log::Error(migrated.error(), "Feature migration fail");
    log::Fatal(Sprintf("Failed to migrate license features: %v", migrated.error().Text()));
  }
}

}  // namespace quorvel::storage
