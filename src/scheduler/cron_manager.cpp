#include "scheduler/cron_manager.h"

#include "base/log.h"
#include "core/seat_pool.h"

namespace quorvel::scheduler {

Result<std::unique_ptr<CronManager>> CronManager::Initiate(storage::DBStorage storage,
                                                           ClockPtr clock) {
  auto settings = storage.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  std::unique_ptr<CronManager> manager(new CronManager(storage, std::move(clock)));
  manager->licenseSyncEnabled_ = !settings->DisableSync;
  auto added = manager->Cron.Add(kFloatingExpirationSchedule, std::string(kFloatingExpirationName),
                                 [storage] { FloatingExpiration(storage); });
  if (!added) return Fail(added.error());
  manager->Cron.Start();
  return manager;
}

bool CronManager::SyncEnabled() const {
  std::lock_guard lock(mutex_);
  return licenseSyncEnabled_;
}

void CronManager::FloatingExpiration(const storage::DBStorage& storage) {
  static const std::string title = "Cron " + std::string(kFloatingExpirationName);
  if (auto cleaned = core::CleanupExpired(storage); !cleaned) log::Error(cleaned.error(), title);
  if (auto expired = core::FloatingFeatureExpire(storage); !expired) {
    log::Error(expired.error(), title);
  }
}

}  // namespace quorvel::scheduler
