// The server's scheduled work: one manager per process, created at start-up on the opened storage
// and stopped at shutdown before the storage is closed. It runs the lease expiry job every 10
// seconds, the synchronisation with the licensing service at the interval operators choose (when
// switched on), and the consumption resets at local midnight when a day, week, month or year turns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/licensing.h"
#include "core/service_settings.h"
#include "scheduler/scheduler.h"
#include "storage/db_storage.h"

namespace quorvel::scheduler {

// The expression and name of the lease expiry job.
inline constexpr std::string_view kFloatingExpirationSchedule = "*/10 * * * * *";
inline constexpr std::string_view kFloatingExpirationName = "Floating Users Expiration";
inline constexpr std::string_view kLicenseSynchronizationName = "Online License Synchronization";

// The interval between two synchronisations.
struct SyncIntervalRequest {
  std::int64_t Hours = 0;
  std::int64_t Minutes = 0;

  // Checks the bounds (5 minutes to 24 hours); 0 hours and 0 minutes become 1 hour. Stores
  // nothing: the caller that applies the schedule stores it. Errors are plain.
  Result<void> Validate();
};

// The schedule expression of a synchronisation every `minutes` minutes: clock-aligned during the
// hours 1 to 23 when it divides an hour or is a whole number of hours (the daily reset job
// synchronises at midnight), otherwise "@every".
std::string IntervalExceptMidnightUTC(std::int64_t minutes);
// Validate, then IntervalExceptMidnightUTC.
Result<std::string> Schedule(SyncIntervalRequest& request);

class CronManager final : public core::SyncSchedule {
 public:
  // Reads the stored service settings, schedules the jobs and starts them (InitiateCron). The
  // error is what start-up reports as "Failed to schedule job: %v". `licensing` must outlive the
  // manager.
  static Result<std::shared_ptr<CronManager>> Initiate(const storage::DBStorage& storage,
                                                       ClockPtr clock,
                                                       const core::Licensing& licensing);
  // Stops, tells the runs in progress to stop, and waits for them (at most a minute).
  ~CronManager() override;

  Result<void> EnableSync(std::int64_t hours, std::int64_t minutes) override;
  void DisableSync() override;

  // No further run starts once this returns.
  void Stop() { Cron.Stop(); }
  // Waits for the runs in progress until the deadline; true when none is left.
  bool Wait(std::chrono::steady_clock::time_point deadline) { return Cron.Wait(deadline); }
  // Runs in progress stop before their next licence, and their exchanges with the service end.
  void Halt() { halt_ = true; }

  // Whether synchronisation with the licensing service is scheduled.
  bool SyncEnabled() const;
  bool Running() const override { return Cron.Running(); }

  // One run of the lease expiry job: ended seat leases, then ended feature leases (also when the
  // first part failed). Failures are logged under the job's title.
  static void FloatingExpiration(const storage::DBStorage& storage);

  Scheduler Cron;

 private:
  CronManager(storage::DBStorage storage, ClockPtr clock, const core::Licensing& licensing)
      : Cron(std::move(clock)), storage_(std::move(storage)), licensing_(licensing) {}

  // Under mutex_: adds the synchronisation job.
  Result<EntryId> AddSyncJob(const std::string& expression);
  void LicenseSynchronization();
  void ConsumptionResetJob(core::ResetPeriod period);

  storage::DBStorage storage_;
  const core::Licensing& licensing_;
  std::atomic<bool> halt_{false};
  // Serialises EnableSync and DisableSync, and guards the two fields below.
  mutable std::mutex mutex_;
  EntryId licenseSyncID_ = 0;
  bool licenseSyncEnabled_ = false;
};

}  // namespace quorvel::scheduler
