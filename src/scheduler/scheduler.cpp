/*
 * Keeps a table of entries with their next due times and launches the due ones on detached
 * threads. Add, Remove and Stop change the state under mutex_ and wake the loop, which launches
 * and advances what is due, then waits on the clock with the lock released. Run bookkeeping is
 * kept under Runs::mutex in a block the run threads co-own. Where both locks are held, mutex_ is
 * taken first.
 */
#include "scheduler/scheduler.h"

#include <exception>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace quorvel::scheduler {

Scheduler::Scheduler(ClockPtr clock) : clock_(std::move(clock)) {}

Scheduler::~Scheduler() { Stop(); }

Result<EntryId> Scheduler::Add(std::string_view expression, std::string name,
                               std::function<void()> action) {
  auto parsed = CronExpression::Parse(expression);
  if (!parsed) return std::unexpected(parsed.error());
  auto next = parsed->Next(clock_->Now());
  if (!next) {
    return std::unexpected(Error::Plain(
        Sprintf("schedule expression %q: no time within five years matches it", expression)));
  }
  std::lock_guard lock(mutex_);
  auto entry = std::make_shared<Entry>(
      Entry{++last_id_, std::move(name), *std::move(parsed), std::move(action), next});
  entries_.emplace(entry->id, entry);
  WakeLocked();
  return entry->id;
}

void Scheduler::Remove(EntryId id) {
  std::lock_guard lock(mutex_);
  if (entries_.erase(id) > 0) WakeLocked();
}

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_) return;
  started_ = true;
  Time now = clock_->Now();
  for (auto& [id, entry] : entries_) {
    Entry& e = *entry;
    if (e.next && *e.next <= now) Advance(e, now);
  }
  loop_ = std::thread(&Scheduler::Loop, this);
}

void Scheduler::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    WakeLocked();
    // Moved out so that the join happens without mutex_, which the loop must take again to see
    // stopped_. A second Stop finds an empty thread and skips the join.
    loop = std::move(loop_);
  }
  // The loop never blocks for long once woken; the runs it started go on without it.
  if (loop.joinable()) loop.join();
}

bool Scheduler::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(runs_->mutex);
  return runs_->ended.wait_until(lock, deadline, [&] { return runs_->in_progress == 0; });
}

void Scheduler::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    Time now = clock_->Now();
    std::optional<Time> earliest;
    for (auto& [id, entry] : entries_) {
      Entry& e = *entry;
      if (e.next && *e.next <= now) {
        Launch(entry);
        Advance(e, now);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    // Renewed under the lock, after the scan: an Add, Remove or Stop that follows the unlock
    // signals this very source, and the token remembers the request even if it arrives before the
    // wait begins.
    wake_ = std::stop_source();
    auto woken = wake_.get_token();
    // With nothing due, the wait still ends now and then; Add and Remove wake it at once anyway.
    Time deadline = earliest ? *earliest : now.Add(std::chrono::hours(1));
    lock.unlock();
    clock_->WaitUntil(deadline, woken);
    lock.lock();
  }
}

void Scheduler::Advance(Entry& entry, const Time& now) {
  if (!entry.next) return;  // it never runs again
  if (auto interval = entry.expression.Interval()) {
    // Counted from the time the entry was added, so that late wake-ups do not drift it.
    auto missed = (now.seconds - entry.next->seconds) / *interval;
    // With an interval of 300 s, a due time of 1000 and now at 1650, missed is 2 and the next time
    // is 1900, still in step with 1000, 1300 and 1600. When now equals the due time, the + 1 still
    // moves it on.
    entry.next->seconds += (missed + 1) * *interval;
    return;
  }
  entry.next = entry.expression.Next(now);
}

void Scheduler::Launch(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(runs_->mutex);
    if (entry->running) {
      log::Info(Sprintf("Cron %s", entry->name), "Run skipped: the previous run has not ended.");
      return;
    }
    entry->running = true;
    // Counted before the thread exists, so Wait cannot report that nothing is running while a run
    // is about to begin.
    ++runs_->in_progress;
  }
  auto finish = [](Runs& runs, Entry& ended) {
    std::lock_guard lock(runs.mutex);
    ended.running = false;
    --runs.in_progress;
    runs.ended.notify_all();
  };
  try {
    std::thread([runs = runs_, entry, finish] {
      try {
        entry->action();
      } catch (const std::exception& e) {
        log::Error(Error::Plain(Sprintf("run failed: %s", e.what())),
                   Sprintf("Cron %s", entry->name));
      } catch (...) {
        log::Error(Error::Plain("run failed"), Sprintf("Cron %s", entry->name));
      }
      finish(*runs, *entry);
    }).detach();
  } catch (const std::system_error& e) {
    log::Error(Error::Plain(Sprintf("could not start a run: %s", e.what())),
               Sprintf("Cron %s", entry->name));
    // No thread will undo the bookkeeping, so it is undone here; otherwise the entry would skip
    // each later run and Wait would last until its deadline.
    finish(*runs_, *entry);
  }
}

bool Scheduler::Running() const {
  std::lock_guard lock(mutex_);
  return started_ && !stopped_;
}

}  // namespace quorvel::scheduler
