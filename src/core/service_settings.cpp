/*
 * Reads and changes the stored cloud settings row. Both update functions collect only the columns
 * to be changed in a map and hand it to storage in a single call, so columns left out of the map
 * keep their values. Credentials take a separate path that may encrypt them before they enter the
 * map.
 */
#include "core/service_settings.h"

#include <map>
#include <utility>

#include "base/config.h"
#include "base/credentials.h"

namespace quorvel::core {

Result<SyncConfig> LoadSyncConfig(const storage::DBStorage& storage) {
  auto settings = storage.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  return SyncConfig{.Enabled = !settings->DisableSync,
                    .Minutes = settings->SyncIntervalMinutes,
                    .Hours = settings->SyncIntervalHours};
}

Result<void> UpdateSyncConfig(const storage::DBStorage& storage, std::int64_t hours,
                              std::int64_t minutes, bool enabled) {
  std::map<std::string, storage::Value> fields = {{"disable_sync", !enabled}};
  // Zero for both keeps the stored interval. Otherwise both columns are written: 0 hours and 30
  // minutes over a stored 2 hours and 15 minutes gives 0 and 30, not 2 and 30.
  if (hours != 0 || minutes != 0) {
    fields["sync_interval_hours"] = hours;
    fields["sync_interval_minutes"] = minutes;
  }
  return storage.UpdateCloudConfigFields(fields);
}

Result<void> UpdateConfig(const storage::DBStorage& storage, const CloudConfigUpdate& update,
                          std::string_view config_passphrase) {
  std::map<std::string, storage::Value> fields;
  auto text = [&](const char* column, const std::optional<std::string>& value) {
    // An empty text counts as absent, so it cannot clear a stored column.
    if (value && !value->empty()) fields[column] = *value;
  };
  auto credential = [&](const char* column,
                        const std::optional<std::string>& value) -> Result<void> {
    if (!value || value->empty()) return {};
    // Encrypting an already encrypted value again would leave it needing two decryptions.
    if (config_passphrase.empty() || ResolveKey(*value, config_passphrase).second) {
      fields[column] = *value;
      return {};
    }
    auto sealed = EncryptCredential(*value, config_passphrase);
    if (!sealed)
      return Fail(Error::Wrap(sealed.error(), "could not encrypt the %s setting: %w", column));
    fields[column] = *sealed;
    return {};
  };
  text("base_url", update.BaseURL);
  text("client_id", update.ClientId);
  // Only presence is tested, so an explicit false is written too.
  if (update.UseOAuth) fields["use_oauth"] = *update.UseOAuth;
  text("api_prefix", update.APIPrefix);
  text("management_url", update.ManagementURL);
  for (auto [column, value] :
       {std::pair{"api_key", &update.APIKey}, std::pair{"shared_key", &update.SharedKey},
        std::pair{"client_secret", &update.ClientSecret},
        std::pair{"management_api_key", &update.ManagementAPIKey}}) {
    // Returning here, before the storage call, means one failed encryption leaves the whole row
    // unchanged.
    if (auto stored = credential(column, *value); !stored) return stored;
  }
  return storage.UpdateCloudConfigFields(fields);
}

}  // namespace quorvel::core
