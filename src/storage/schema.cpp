/*
 * Holds the definition of each stored table and brings a database into line with them.
 * CheckMigrations runs a fixed list of steps and stops at the first that fails; most steps hand
 * one definition to SyncTable, and two run a migration first. SyncTable asks the dialect what
 * exists before it creates or alters anything, so a run that stopped half-way can be repeated. The
 * definitions are built on first use and live until the program ends, which lets the steps keep
 * references to them.
 */
#include "storage/schema.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "storage/migrations.h"
#include "storage/records.h"

namespace quorvel::storage {
namespace tables {

// The columns come from the records' descriptions (records.h); the names, indexes and keys of the
// tables are set here.

const TableDef& Vendors() {
  static const TableDef table{"vendors", ColumnsOf<Vendor>(), {}, {}};
  return table;
}

const TableDef& Products() {
  static const TableDef table{"products", ColumnsOf<Product>(), {}, {}};
  return table;
}

const TableDef& Licenses() {
  // Of the two foreign keys only the one to products cascades. The other refers back to this same
  // table: a member's bundle_license_id holds the license_id of its bundle.
  static const TableDef table{
      "licenses",
      ColumnsOf<License>(),
      // Every licence load looks up the bundle's members by this column.
      {{"idx_licenses_bundle_license_id", {"bundle_license_id"}, false}},
      {{"fk_products_licenses", "product_id", "products", "id", /*cascade=*/true},
       {"fk_licenses_bundle_licenses", "bundle_license_id", "licenses", "license_id", false}}};
  return table;
}

const TableDef& Users() {
  static const TableDef table{
      "users", ColumnsOf<User>(), {{"idx_users_username", {"username"}, /*unique=*/true}}, {}};
  return table;
}

const TableDef& FloatingUsers() {
  // The unique index allows a user name one row per licence, but rows under several licences. As
  // it starts with username it does not serve a search by licence alone, which is what the index
  // on license_id is for.
  static const TableDef table{
      "floating_users",
      ColumnsOf<FloatingUser>(),
      {{"ux_license_username", {"username", "license_id"}, true},
       {"idx_license", {"license_id"}, false},
       {"idx_expiry_ts", {"floating_end_time"}, false}},
      {{"fk_licenses_floating_users", "license_id", "licenses", "license_id", false}}};
  return table;
}

const TableDef& FloatingFeatureUsers() {
  // The index covers feature_code alone and is not unique, so it does not stop several rows for
  // the same user and feature.
  static const TableDef table{
      "floating_feature_users",
      ColumnsOf<FloatingFeatureUser>(),
      {{"idx_license_feature_username", {"feature_code"}, false}},
      {{"fk_licenses_floating_feature_users", "license_id", "licenses", "license_id", false}}};
  return table;
}

const TableDef& CloudConfigs() {
  static const TableDef table{"cloud_configs", ColumnsOf<CloudConfig>(), {}, {}};
  return table;
}

const TableDef& Installations() {
  static const TableDef table{"installations", ColumnsOf<Installation>(), {}, {}};
  return table;
}

const TableDef& ScheduledRuns() {
  static const TableDef table{"scheduled_runs", ColumnsOf<ScheduledRun>(), {}, {}};
  return table;
}

const TableDef& Features() {
  static const TableDef table{
      "features",
      ColumnsOf<Feature>(),
      {},
      {{"fk_licenses_features", "license_id", "licenses", "license_id", false}}};
  return table;
}

// The usage history: no foreign keys, so that a licence's history outlives the licence and a
// write of events never waits on the licence rows.
const TableDef& UsageEvents() {
  // The index on at_us suits a time range over all kinds; the one that starts with kind suits a
  // time range within a single kind.
  static const TableDef table{"usage_events",
                              ColumnsOf<UsageEventRow>(),
                              {{"idx_usage_events_at", {"at_us"}, false},
                               {"idx_usage_events_kind_at", {"kind", "at_us"}, false}},
                              {}};
  return table;
}

const TableDef& UsageHours() {
  static const TableDef table{"usage_hours",
                              ColumnsOf<UsageHourRow>(),
                              {{"idx_usage_hours_start", {"hour_start"}, false}},
                              {}};
  return table;
}

}  // namespace tables

Result<void> SyncTable(Database& db, const TableDef& table) {
  const Dialect& dialect = DialectFor(db.engine());
  auto exists = dialect.TableExists(db, table.name);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    if (auto created = db.ExecScript(dialect.CreateTableSql(table)); !created) return created;
  } else {
    auto columns = dialect.Columns(db, table.name);
    if (!columns) return Fail(columns.error());
    // The loop goes over the defined columns, so a column that only the database has is left as it
    // is.
    for (const auto& column : table.columns) {
      auto found = std::ranges::find_if(
          *columns, [&](const ExistingColumn& c) { return c.name == column.name; });
      std::string sql;
      // At most one statement per column: add it when no existing name is equal, or change its
      // type when the dialect finds a mismatch. An auto-increment column is never altered.
      if (found == columns->end()) {
        sql = dialect.AddColumnSql(table, column);
      } else if (!column.auto_increment && !dialect.TypeMatches(*found, column)) {
        sql = dialect.AlterColumnTypeSql(table, column);
      }
      // Empty when the column already fits, and also when the dialect gives no statement for the
      // change; the difference then stays without an error.
      if (sql.empty()) continue;
      if (auto changed = db.ExecScript(sql); !changed) return changed;
    }
    // Comes after the columns because a key may use one that was added just above. A newly created
    // table does not pass here, so its keys can come only from CreateTableSql.
    for (const auto& key : table.foreign_keys) {
      auto present = dialect.ForeignKeyExists(db, table.name, key.name);
      if (!present) return Fail(present.error());
      if (*present) continue;
      std::string sql = dialect.AddForeignKeySql(table, key);
      if (sql.empty()) continue;
      if (auto added = db.ExecScript(sql); !added) return added;
    }
  }
  // Runs for new and existing tables alike, once all columns are there. A unique index cannot be
  // made over rows that already hold duplicates; that error ends the synchronisation.
  for (const auto& index : table.indexes) {
    auto present = dialect.IndexExists(db, table.name, index.name);
    if (!present) return Fail(present.error());
    if (*present) continue;
    if (auto made = db.ExecScript(dialect.CreateIndexSql(table, index)); !made) return made;
  }
  return {};
}

Result<void> CheckMigrations(Database& db, const MigrationFailureHandler& on_failure) {
  // The migration steps refer to this local copy, so they must not outlive this call.
  MigrationFailureHandler fail = on_failure;
  if (!fail) {
    fail = [](const Error& error, std::string_view tag, std::string_view fatal_line) {
      log::Error(error, tag);
      log::Fatal(std::string(fatal_line));
    };
  }
  using Step = std::function<Result<void>()>;
  auto table = [&db](const TableDef& def) -> Step {
    // Captures the definition by reference, so `def` must be one of the static tables and not a
    // temporary.
    return [&db, &def] { return SyncTable(db, def); };
  };
  auto migration = [&db, &fail](Result<void> (*step)(Database&), std::string_view tag,
                                std::string_view fatal_format) -> Step {
    // The tag and the format are kept as views, which is sound for the string literals passed
    // below.
    return [&db, &fail, step, tag, fatal_format]() -> Result<void> {
      auto migrated = step(db);
      if (!migrated)
        fail(migrated.error(), tag, Sprintf(std::string(fatal_format), migrated.error().Text()));
      // A handler that returns does not hide the failure: the error still goes back and the
      // remaining steps do not run.
      return migrated;
    };
  };
  // Products precede licenses, and licenses precede the tables whose foreign keys point to them.
  // Each user-name migration runs just before its own table is synchronised, so on a new database
  // it is called while that table does not exist yet.
  const std::vector<Step> steps = {
      table(tables::Vendors()),
      table(tables::Products()),
      table(tables::Licenses()),
      table(tables::Users()),
      migration(MigrateFloatingUsersUsernameTo512, "Floating users migration fail",
                "Failed to migrate floating users: %v"),
      table(tables::FloatingUsers()),
      migration(MigrateFloatingFeatureUsersUsernameTo512, "Floating feature users migration fail",
                "Failed to migrate floating feature users: %v"),
      table(tables::FloatingFeatureUsers()),
      table(tables::CloudConfigs()),
      table(tables::Features()),
      table(tables::Installations()),
      table(tables::ScheduledRuns()),
      table(tables::UsageEvents()),
      table(tables::UsageHours()),
  };
  for (const auto& step : steps)
    if (auto done = step(); !done) return done;
  return {};
}

}  // namespace quorvel::storage
