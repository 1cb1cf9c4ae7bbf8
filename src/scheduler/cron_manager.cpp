/*
 * Turns the stored synchronisation settings into schedule expressions and runs the recurring
 * licence jobs on a Scheduler. Initiate registers the lease expiry, the synchronisation when it is
 * switched on and the consumption resets, and starts the scheduler last. The jobs then run on the
 * scheduler's own run threads, where they use licensing_, halt_ and, through SyncEnabled, the
 * state under mutex_. EnableSync and DisableSync swap or drop just the synchronisation entry. The
 * actions hold a plain pointer to the manager, so destruction has to stop the scheduler and wait
 * for them.
 */
#include "scheduler/cron_manager.h"

#include "base/format.h"
#include "base/log.h"
#include "core/seat_pool.h"

namespace quorvel::scheduler {
namespace {

// The views point at string literals, so they stay valid for the whole process. The finished text
// is logged only when no licence failed.
struct ResetJob {
  core::ResetPeriod period;
  std::string_view expression;
  std::string_view name;
  std::string_view finished;
};

// Only the daily job synchronises, although every name mentions it.
constexpr ResetJob kResetJobs[] = {
    {core::ResetPeriod::kDaily, "0 0 0 * * *",
     "Online License Synchronization and Daily Consumption Reset",
     "Daily consumption reset finished successfully"},
    {core::ResetPeriod::kWeekly, "0 0 0 * * 0",
     "Online License Synchronization and Weekly Consumption Reset",
     "Weekly consumption reset finished successfully"},
    {core::ResetPeriod::kMonthly, "0 0 0 1 * *",
     "Online License Synchronization and Monthly Consumption Reset",
     "Monthly consumption reset finished successfully"},
    {core::ResetPeriod::kAnnual, "0 0 0 1 1 *",
     "Online License Synchronization and Annualy Consumption Reset",
     "Annual consumption reset finished successfully"},
};

constexpr std::string_view kSyncFinished = "Online Sync finished successfully";

std::string Title(std::string_view name) { return "Cron " + std::string(name); }

// The period comes from a row of kResetJobs, so the loop finds it; the last return only gives the
// function a value on every path.
const ResetJob& JobOf(core::ResetPeriod period) {
  for (const auto& job : kResetJobs)
    if (job.period == period) return job;
  return kResetJobs[0];
}

}  // namespace

// Rewrites the request when both fields are 0, so callers must read Hours and Minutes after this
// call, not before. 0 h 5 min and 24 h 0 min pass; 0 h 4 min and 24 h 1 min (1441) fail.
Result<void> SyncIntervalRequest::Validate() {
  if (Hours == 0 && Minutes == 0) {
    Hours = 1;
    return {};
  }
  if (Hours < 0 || Minutes < 0 || Minutes > 59)
    return Fail(Error::Plain("hours must be >= 0, minutes must be between 0 and 59"));
  // Hours beyond a day fail the next check; the bound keeps the product within range.
  if (Hours > 24 || Hours * 60 + Minutes < 5 || Hours * 60 + Minutes > 1440)
    return Fail(Error::Plain("interval must be between 5 minutes and 24 hours"));
  return {};
}

std::string IntervalExceptMidnightUTC(std::int64_t minutes) {
  if (minutes < 60 && 60 % minutes == 0) return Sprintf("0 */%d 1-23 * * *", minutes);
  if (minutes % 60 != 0) return Sprintf("@every %dm", minutes);
  return Sprintf("0 0 1-23/%d * * *", minutes / 60);
}

Result<std::string> Schedule(SyncIntervalRequest& request) {
  if (auto valid = request.Validate(); !valid) return Fail(valid.error());
  return IntervalExceptMidnightUTC(request.Hours * 60 + request.Minutes);
}

Result<std::shared_ptr<CronManager>> CronManager::Initiate(const storage::DBStorage& storage,
                                                           ClockPtr clock,
                                                           const core::Licensing& licensing) {
  auto settings = storage.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  // The constructor is private, which rules out make_shared. The actions below capture the raw
  // pointer: a shared_ptr held by an entry of the manager's own scheduler would keep the manager
  // alive for good.
  std::shared_ptr<CronManager> manager(new CronManager(storage, std::move(clock), licensing));
  CronManager* self = manager.get();
  // Declared after the manager, so on an early error return the mutex is unlocked before the
  // manager that contains it is destroyed.
  std::lock_guard lock(self->mutex_);
  self->licenseSyncEnabled_ = !settings->DisableSync;
  auto added = self->Cron.Add(kFloatingExpirationSchedule, std::string(kFloatingExpirationName),
                              [storage] { FloatingExpiration(storage); });
  if (!added) return Fail(added.error());
  if (self->licenseSyncEnabled_) {
    SyncIntervalRequest interval{.Hours = settings->SyncIntervalHours,
                                 .Minutes = settings->SyncIntervalMinutes};
    auto expression = Schedule(interval);
    if (!expression) return Fail(expression.error());
    // An interval never set runs every hour, and is stored so (a failure to store it is ignored:
    // the schedule runs all the same).
    if (settings->SyncIntervalHours == 0 && settings->SyncIntervalMinutes == 0)
      (void)core::UpdateSyncConfig(storage, interval.Hours, interval.Minutes, true);
    auto id = self->AddSyncJob(*expression);
    if (!id) return Fail(id.error());
    self->licenseSyncID_ = *id;
    log::Info("Initiate Cron", "Sync period was set to %d hours and %d minutes.", interval.Hours,
              interval.Minutes);
  }
  for (const auto& job : kResetJobs) {
    auto period = job.period;
    auto reset = self->Cron.Add(job.expression, std::string(job.name),
                                [self, period] { self->ConsumptionResetJob(period); });
    if (!reset) return Fail(reset.error());
  }
  self->Cron.Start();
  return manager;
}

CronManager::~CronManager() {
  // Stopping first means no new run can begin while the others are told to halt and are waited
  // for. The wait matters because the runs use members that are destroyed right after this body.
  Cron.Stop();
  Halt();
  (void)Cron.Wait(std::chrono::steady_clock::now() + std::chrono::minutes(1));
}

Result<EntryId> CronManager::AddSyncJob(const std::string& expression) {
  return Cron.Add(expression, std::string(kLicenseSynchronizationName),
                  [this] { LicenseSynchronization(); });
}

Result<void> CronManager::EnableSync(std::int64_t hours, std::int64_t minutes) {
  std::lock_guard lock(mutex_);
  SyncIntervalRequest interval{.Hours = hours, .Minutes = minutes};
  // Validated before anything is stored or removed, so a rejected interval leaves both the
  // settings and the running schedule as they were.
  auto expression = Schedule(interval);
  if (!expression) return Fail(expression.error());
  if (auto stored = core::UpdateSyncConfig(storage_, interval.Hours, interval.Minutes, true);
      !stored)
    return stored;
  // The old entry goes before the new one is added, so two synchronisation entries are never
  // scheduled side by side.
  if (licenseSyncEnabled_) Cron.Remove(licenseSyncID_);
  auto id = AddSyncJob(*expression);
  if (!id) {
    // The previous entry is gone: say so, rather than report the old schedule as running.
    licenseSyncEnabled_ = false;
    return Fail(
        TracedError(500, codes::kSyncEnableFailed, "Failed to add license sync", id.error()));
  }
  log::Info("enable sync", "Sync period was enabled and set to %d hours and %d minutes.",
            interval.Hours, interval.Minutes);
  licenseSyncID_ = *id;
  licenseSyncEnabled_ = true;
  return {};
}

void CronManager::DisableSync() {
  std::lock_guard lock(mutex_);
  // Harmless when synchronisation is already off: ids are not reused, so a stale id, or the
  // initial 0, matches no entry.
  Cron.Remove(licenseSyncID_);
  licenseSyncEnabled_ = false;
  (void)core::UpdateSyncConfig(storage_, 0, 0, false);
  log::Info("disable sync", "Sync period was disabled.");
}

bool CronManager::SyncEnabled() const {
  std::lock_guard lock(mutex_);
  return licenseSyncEnabled_;
}

void CronManager::FloatingExpiration(const storage::DBStorage& storage) {
  static const std::string title = Title(kFloatingExpirationName);
  if (auto cleaned = core::CleanupExpired(storage); !cleaned) log::Error(cleaned.error(), title);
  if (auto expired = core::FloatingFeatureExpire(storage); !expired) {
    log::Error(expired.error(), title);
  }
}

void CronManager::LicenseSynchronization() {
  static const std::string title = Title(kLicenseSynchronizationName);
  if (auto synced = licensing_.CheckAllLicenses(&halt_); !synced)
    return log::Error(synced.error(), title);
  log::Info(title, kSyncFinished);
}

void CronManager::ConsumptionResetJob(core::ResetPeriod period) {
  const ResetJob& job = JobOf(period);
  const std::string title = Title(job.name);
  // The hourly and minute-aligned schedules leave out the midnight hour, so the daily job
  // synchronises in their place, before it resets. A failed synchronisation is logged and the
  // reset still goes ahead.
  if (period == core::ResetPeriod::kDaily && SyncEnabled()) {
    if (auto synced = licensing_.CheckAllLicenses(&halt_); !synced) {
      log::Error(synced.error(), title);
    } else {
      log::Info(title, kSyncFinished);
    }
  }
  auto summary = licensing_.ConsumptionReset(period, &halt_);
  if (!summary) return log::Error(summary.error(), title);
  if (summary->AlreadyDone) {
    return log::Info(title,
                     "The consumption reset of this period was already done by another "
                     "server instance");
  }
  // One licence that cannot be reset does not keep the others from being reset.
  for (const auto& failure : summary->Failures) {
    log::Error(
        Error::Wrap(failure.Reason, "license %d consumption reset failed: %w", failure.LicenseID),
        title);
  }
  // With 2 failures among 50 selected licences, this adds "2 of 50 licences could not be reset"
  // after the two separate errors, and the success message is not logged.
  if (!summary->Failures.empty()) {
    return log::Error(Error::Plain(Sprintf("%d of %d licences could not be reset",
                                           summary->Failures.size(), summary->Selected)),
                      title);
  }
  log::Info(title, job.finished);
}

}  // namespace quorvel::scheduler
