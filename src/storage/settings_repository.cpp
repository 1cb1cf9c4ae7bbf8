// The repository of the licensing-service settings: one row, id 1.
#include <algorithm>

#include "base/config.h"
#include "base/credentials.h"
#include "base/format.h"
#include "storage/db_storage.h"
#include "storage/repository_rows.h"
#include "storage/schema.h"

namespace quorvel::storage {

namespace {

// The credential columns keep what the configuration or the operator wrote; a plain value that was
// decrypted from it is never stored.
constexpr std::string_view kCredentialColumns[] = {"api_key", "shared_key"};

}  // namespace

Result<void> DBStorage::SaveCloudConfig(CloudConfig config) const {
  // Whatever id the caller set, the row written is number 1, the one UpdateCloudConfigFields
  // changes.
  config.ID = 1;
  // Both credentials are replaced in the by-value copy before ValuesOf reads it, so the caller's
  // record stays unchanged.
  config.APIKey = ExtractOriginalKey(config.APIKey);
  config.SharedKey = ExtractOriginalKey(config.SharedKey);
  auto saved =
      LoggedExec(session(), UpsertRowSql(dialect(), tables::CloudConfigs()), ValuesOf(config));
  if (!saved) return Fail(DbError("could not create or update config", saved.error()));
  return {};
}

Result<CloudConfig> DBStorage::LoadCloudConfig() const {
  return QueryOne<CloudConfig>(
      session(), SelectAll(dialect(), tables::CloudConfigs()) + " ORDER BY id", {},
      "could not load cloud config from database",
      [] { return TracedError(404, codes::kNotFound, "cloud config is not stored in database"); });
}

Result<void> DBStorage::UpdateCloudConfigFields(const std::map<std::string, Value>& fields) const {
  // Without a column the statement would have an empty SET list, which is not valid SQL; nothing
  // to change counts as success.
  if (fields.empty()) return {};
  const auto& table = tables::CloudConfigs();
  std::string assignments;
  std::vector<Value> values;
  // Assignments and values grow in the same pass, so each mark meets its own value: api_key and
  // shared_key give two "= ?" parts and two values in that order. A refused column returns before
  // any SQL runs, so no part of the map is applied. The id is refused because changing it would
  // move the row away from id 1.
  for (const auto& [column, value] : fields) {
    // Column names come from callers; only the table's own columns may be named.
    if (column == "id" || table.Column(column) == nullptr)
      return Fail(DbError("could not update cloud config fields",
                          Error::Plain(Sprintf("unknown column %q", column))));
    if (!assignments.empty()) assignments += ",";
    assignments += dialect().Quote(column) + " = ?";
    const auto* text = std::get_if<std::string>(&value);
    bool credential = std::ranges::find(kCredentialColumns, column) != std::end(kCredentialColumns);
    // Only text is converted; a credential given as another type of value, such as NULL, is bound
    // unchanged.
    values.push_back(credential && text != nullptr ? Value(ExtractOriginalKey(*text)) : value);
  }
  auto updated = LoggedExec(
      session(), "UPDATE " + dialect().Quote(table.name) + " SET " + assignments + " WHERE id = 1",
      values);
  // Only a failed execution is an error here; an UPDATE that matches no row is not told apart from
  // one that does.
  if (!updated) return Fail(DbError("could not update cloud config fields", updated.error()));
  return {};
}

// Reads the stored identifier and calls `make` only when there is none, so later calls return the
// same one.
Result<std::string> DBStorage::InstallationDeviceID(
    const std::function<Result<std::string>()>& make) const {
  const auto& table = tables::Installations();
  auto load = [&] {
    return QueryOne<Installation>(
        session(), SelectAll(dialect(), table) + " WHERE id = 1", {},
        "could not load the installation record",
        [] { return TracedError(404, codes::kNotFound, "the installation record is not stored"); });
  };
  auto stored = load();
  if (stored) return stored->DeviceID;
  // Only a missing record may lead to a new identifier. Any other read failure is returned, since
  // a record may well exist behind it.
  if (!stored.error().Is(codes::kNotFound)) return Fail(stored.error());
  auto made = make();
  if (!made) return Fail(made.error());
  Installation record{.ID = 1, .DeviceID = *made, .CreatedAt = clock().Now()};
  // A plain insert, not an upsert, so that an identifier stored meanwhile is not overwritten. Its
  // failure is held back until the second read shows whether a record is there after all.
  auto inserted = LoggedExec(session(), InsertRowSql(dialect(), table), ValuesOf(record));
  // Another instance may have stored its identifier first: the stored one is the identifier.
  stored = load();
  if (stored) return stored->DeviceID;
  // When the second read fails too, a failed insert is reported first as the likelier cause; the
  // read error is returned only if the insert went through.
  if (!inserted) return Fail(DbError("could not store the installation record", inserted.error()));
  return Fail(stored.error());
}

Result<std::string> DBStorage::LastScheduledRun(const std::string& job) const {
  const auto& table = tables::ScheduledRuns();
  const Value key[] = {job};
  auto stored = QueryOne<ScheduledRun>(
      session(), SelectAll(dialect(), table) + " WHERE job = ?", key,
      "could not load the last run of a scheduled job",
      [] { return TracedError(404, codes::kNotFound, "the scheduled job never ran"); });
  if (stored) return stored->Period;
  // A job that never ran is a success with an empty period, so callers must treat the empty string
  // as "no run yet".
  if (stored.error().Is(codes::kNotFound)) return std::string();
  return Fail(stored.error());
}

Result<void> DBStorage::RecordScheduledRun(const std::string& job,
                                           const std::string& period) const {
  // FinishedAt is the time of this call, so it belongs after the job's work. The period is stored
  // as given and is what LastScheduledRun hands back.
  ScheduledRun run{.Job = job, .Period = period, .FinishedAt = clock().Now()};
  auto saved =
      LoggedExec(session(), UpsertRowSql(dialect(), tables::ScheduledRuns(), {}), ValuesOf(run));
  if (!saved) return Fail(DbError("could not record the run of a scheduled job", saved.error()));
  return {};
}

}  // namespace quorvel::storage
