// The repository of the licensing-service settings: one row, id 1.
#include <algorithm>

#include "base/config.h"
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
  config.ID = 1;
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
  if (fields.empty()) return {};
  const auto& table = tables::CloudConfigs();
  std::string assignments;
  std::vector<Value> values;
  for (const auto& [column, value] : fields) {
    // Column names come from callers; only the table's own columns may be named.
    if (column == "id" || table.Column(column) == nullptr)
      return Fail(DbError("could not update cloud config fields",
                          Error::Plain(Sprintf("unknown column %q", column))));
    if (!assignments.empty()) assignments += ",";
    assignments += dialect().Quote(column) + " = ?";
    const auto* text = std::get_if<std::string>(&value);
    bool credential = std::ranges::find(kCredentialColumns, column) != std::end(kCredentialColumns);
    values.push_back(credential && text != nullptr ? Value(ExtractOriginalKey(*text)) : value);
  }
  auto updated = LoggedExec(
      session(), "UPDATE " + dialect().Quote(table.name) + " SET " + assignments + " WHERE id = 1",
      values);
  if (!updated) return Fail(DbError("could not update cloud config fields", updated.error()));
  return {};
}

}  // namespace quorvel::storage
