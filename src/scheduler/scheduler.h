// Runs actions at the times of their schedule expressions, read from the clock it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "scheduler/cron_expression.h"

namespace quorvel::scheduler {

using EntryId = std::uint64_t;  // 1, 2, ...: never 0 and never reused by one scheduler

// One thread waits on the clock for the earliest due entry; each run of an action has a thread of
// its own, so a slow action delays no other. An entry whose previous run has not ended when it is
// due again skips that run. Runs that a late wake-up or a jump of the clock missed are not made up:
// the entry runs once and continues at its next time after now. All methods are thread-safe.
class Scheduler {
 public:
  explicit Scheduler(ClockPtr clock);
  // Stops; runs in progress are not awaited (call Wait first when their actions use what is about
  // to be destroyed).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Schedules `action` under `expression` (see CronExpression); "@every N" counts from now. The
  // error is the expression's, or says that it never matches. Takes effect at once when started.
  Result<EntryId> Add(std::string_view expression, std::string name, std::function<void()> action);
  // Unschedules an entry; a run in progress ends on its own. An unknown id does nothing.
  void Remove(EntryId id);

  // Starts the waiting thread. Times that passed before the start are not run. A scheduler starts
  // once: Start after Stop does nothing.
  void Start();
  // No further run starts once Stop returns. Runs in progress are not awaited.
  void Stop();
  // Waits until no run is in progress or the deadline has passed; true when none is.
  bool Wait(std::chrono::steady_clock::time_point deadline);
  // Started and not stopped: due entries run.
  bool Running() const;

 private:
  struct Entry {
    EntryId id;
    std::string name;
    CronExpression expression;
    std::function<void()> action;
    std::optional<Time> next;  // under mutex_; nothing: it never runs again
    bool running = false;      // under Runs::mutex
  };
  // What the run threads share with the scheduler; they may outlive it.
  struct Runs {
    std::mutex mutex;
    std::condition_variable ended;
    int in_progress = 0;
  };

  void Loop();
  // Under mutex_: moves the entry's next time past `now`.
  static void Advance(Entry& entry, const Time& now);
  // Under mutex_: starts a run on its own thread unless the previous run is still in progress.
  void Launch(const std::shared_ptr<Entry>& entry);
  // Under mutex_: makes the waiting thread look at the entries again.
  void WakeLocked() { wake_.request_stop(); }

  ClockPtr clock_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  mutable std::mutex mutex_;
  std::map<EntryId, std::shared_ptr<Entry>> entries_;
  EntryId last_id_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::stop_source wake_;
  std::thread loop_;
};

}  // namespace quorvel::scheduler
