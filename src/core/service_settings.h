// The stored settings of the connection to the licensing service and of the synchronisation
// schedule, as operators read and change them at run time, and the link to the running scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "storage/db_storage.h"

namespace quorvel::core {

struct SyncConfig {
  bool Enabled = false;
  std::int64_t Minutes = 0;
  std::int64_t Hours = 0;
};

// A change of the settings row: each present member is written, the others are left as they are.
struct CloudConfigUpdate {
  std::optional<std::string> BaseURL;
  std::optional<std::string> APIKey;
  std::optional<std::string> SharedKey;
  std::optional<std::string> ClientId;
  std::optional<std::string> ClientSecret;
  std::optional<bool> UseOAuth;
  std::optional<std::string> APIPrefix;
  std::optional<std::string> ManagementAPIKey;
  std::optional<std::string> ManagementURL;
};

Result<SyncConfig> LoadSyncConfig(const storage::DBStorage& storage);
// Writes disable_sync = !enabled and, when hours or minutes is not 0, both interval columns.
Result<void> UpdateSyncConfig(const storage::DBStorage& storage, std::int64_t hours,
                              std::int64_t minutes, bool enabled);
// Writes the members of `update` that are present (texts only when not empty) in one statement;
// writes nothing when nothing qualifies. With a configuration passphrase, the credentials (API key,
// shared key, client secret, management API key) are stored encrypted under it: a credential sent
// already encrypted under it is stored as sent, a plain one is encrypted first. Without one they
// are stored as sent.
Result<void> UpdateConfig(const storage::DBStorage& storage, const CloudConfigUpdate& update,
                          std::string_view config_passphrase);

// What operators switch: the synchronisation job of the running scheduler.
class SyncSchedule {
 public:
  virtual ~SyncSchedule() = default;
  // Schedules synchronisation every `hours` and `minutes` (replacing the current schedule) and
  // stores the choice. Validation errors are plain; nothing is changed on any error.
  virtual Result<void> EnableSync(std::int64_t hours, std::int64_t minutes) = 0;
  // Unschedules synchronisation and stores the choice (a failure to store is not reported).
  virtual void DisableSync() = 0;
  // The scheduler runs its jobs (the readiness check asks).
  virtual bool Running() const = 0;
};

// Where the HTTP layer finds the scheduler, which start-up creates after the services.
class SyncScheduleSlot {
 public:
  void Set(std::shared_ptr<SyncSchedule> schedule) {
    std::lock_guard lock(mutex_);
    schedule_ = std::move(schedule);
  }
  std::shared_ptr<SyncSchedule> Get() const {
    std::lock_guard lock(mutex_);
    return schedule_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SyncSchedule> schedule_;
};

}  // namespace quorvel::core
