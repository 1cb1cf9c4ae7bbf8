// The server's scheduled work: one manager per process, created at start-up on the opened storage
// and stopped at shutdown before the storage is closed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "scheduler/scheduler.h"
#include "storage/db_storage.h"

namespace quorvel::scheduler {

// The expression and name of the lease expiry job.
inline constexpr std::string_view kFloatingExpirationSchedule = "*/10 * * * * *";
inline constexpr std::string_view kFloatingExpirationName = "Floating Users Expiration";

class CronManager {
 public:
  // Reads the stored service settings, schedules the jobs and starts them (InitiateCron). The
  // error is what start-up reports as "Failed to schedule job: %v".
  static Result<std::unique_ptr<CronManager>> Initiate(storage::DBStorage storage, ClockPtr clock);

  // No further run starts once this returns.
  void Stop() { Cron.Stop(); }
  // Waits for the runs in progress until the deadline; true when none is left.
  bool Wait(std::chrono::steady_clock::time_point deadline) { return Cron.Wait(deadline); }

  // Whether synchronisation with the licensing service is scheduled.
  bool SyncEnabled() const;

  // One run of the lease expiry job: ended seat leases, then ended feature leases (also when the
  // first part failed). Failures are logged under the job's title.
  static void FloatingExpiration(const storage::DBStorage& storage);

  Scheduler Cron;

 private:
  CronManager(storage::DBStorage storage, ClockPtr clock)
      : Cron(std::move(clock)), storage_(std::move(storage)) {}

  storage::DBStorage storage_;
  mutable std::mutex mutex_;
  bool licenseSyncEnabled_ = false;
};

}  // namespace quorvel::scheduler
