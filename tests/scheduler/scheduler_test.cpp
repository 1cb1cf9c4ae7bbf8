#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/fake_clock.h"
#include "support/local_zone.h"

namespace quorvel::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

constexpr auto kPatience = 30s;  // what a condition may take on a loaded machine

std::chrono::steady_clock::time_point Patience() {
  return std::chrono::steady_clock::now() + kPatience;
}

Time At(std::int64_t seconds_after_start) {
  return FakeClock::FromUnix(1741183629 + seconds_after_start);  // 2025-03-05T14:07:09Z + n
}

// The clock times at which an action ran, and a wait for the n-th run.
class Runs {
 public:
  explicit Runs(const FakeClock& clock) : clock_(clock) {}
  std::function<void()> Action() {
    return [this] {
      std::lock_guard lock(mutex_);
      times_.push_back(clock_.Now());
      changed_.notify_all();
    };
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Patience(), [&] { return times_.size() >= count; });
  }
  std::vector<Time> Times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  const FakeClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Time> times_;
};

// Holds the actions that pass it until it is opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitForWaiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Patience(), [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

class SchedulerTest : public ::testing::Test {
 protected:
  testing::LocalZone utc_{"UTC"};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At(0));
  Runs job_{*clock_};
  Runs probe_{*clock_};
  Scheduler scheduler_{clock_};  // declared last: stopped before what its actions use goes away

  EntryId MustAdd(const char* expression, std::function<void()> action) {
    auto id = scheduler_.Add(expression, expression, std::move(action));
    EXPECT_TRUE(id.has_value()) << expression;
    return id.value_or(0);
  }
  // The n-th run of `runs` has happened and no run is in progress any more, so that the next move
  // of the clock does not find the entry still running.
  bool Ran(Runs& runs, std::size_t count) {
    return runs.WaitFor(count) && scheduler_.Wait(Patience());
  }
  // After Stop, no run is left to end: what the counts say is final.
  void StopAndSettle() {
    scheduler_.Stop();
    ASSERT_TRUE(scheduler_.Wait(Patience()));
  }
};

TEST_F(SchedulerTest, RunsAtTheTimesOfItsExpressionAsTheClockMoves) {
  MustAdd("*/10 * * * * *", job_.Action());
  MustAdd("@every 16s", probe_.Action());  // due at +16s, between the job's runs
  scheduler_.Start();
  clock_->Advance(1s);
  ASSERT_TRUE(Ran(job_, 1));
  clock_->Advance(10s);
  ASSERT_TRUE(Ran(job_, 2));
  clock_->Advance(5s);
  ASSERT_TRUE(Ran(probe_, 1));
  StopAndSettle();
  EXPECT_EQ(job_.Times(), (std::vector<Time>{At(1), At(11)}));
  EXPECT_EQ(probe_.Times(), (std::vector<Time>{At(16)}));
}

TEST_F(SchedulerTest, IntervalsCountFromTheAddAndMissedRunsAreNotMadeUp) {
  MustAdd("@every 10s", job_.Action());
  scheduler_.Start();
  clock_->Advance(25s);  // +10 and +20 pass unseen: one run now, then +30
  ASSERT_TRUE(Ran(job_, 1));
  clock_->Advance(5s);
  ASSERT_TRUE(Ran(job_, 2));
  StopAndSettle();
  EXPECT_EQ(job_.Times(), (std::vector<Time>{At(25), At(30)}));
}

TEST_F(SchedulerTest, TimesBeforeTheStartAreNotRun) {
  MustAdd("*/10 * * * * *", job_.Action());
  clock_->Advance(30s);
  scheduler_.Start();
  clock_->Advance(1s);  // +31 is 14:07:40
  ASSERT_TRUE(Ran(job_, 1));
  StopAndSettle();
  EXPECT_EQ(job_.Times(), (std::vector<Time>{At(31)}));
}

TEST_F(SchedulerTest, RemovedEntriesRunNoMore) {
  EntryId job = MustAdd("*/10 * * * * *", job_.Action());
  MustAdd("@every 21s", probe_.Action());
  scheduler_.Start();
  clock_->Advance(1s);
  ASSERT_TRUE(Ran(job_, 1));
  scheduler_.Remove(job);
  scheduler_.Remove(job);  // already gone: nothing happens
  scheduler_.Remove(12345);
  clock_->Advance(20s);  // the job would be due at +11 and +21
  ASSERT_TRUE(Ran(probe_, 1));
  StopAndSettle();
  EXPECT_EQ(job_.Times(), (std::vector<Time>{At(1)}));
}

TEST_F(SchedulerTest, EntriesAddedWhileStartedAreWaitedFor) {
  scheduler_.Start();  // nothing to wait for yet
  MustAdd("@every 5s", job_.Action());
  clock_->Advance(5s);
  ASSERT_TRUE(Ran(job_, 1));
  MustAdd("@every 3s", probe_.Action());  // from +5: due at +8, before the job's +10
  clock_->Advance(3s);
  ASSERT_TRUE(Ran(probe_, 1));
  StopAndSettle();
  EXPECT_EQ(job_.Times(), (std::vector<Time>{At(5)}));
  EXPECT_EQ(probe_.Times(), (std::vector<Time>{At(8)}));
}

TEST_F(SchedulerTest, StopStartsNoFurtherRun) {
  MustAdd("*/10 * * * * *", job_.Action());
  scheduler_.Start();
  clock_->Advance(1s);
  ASSERT_TRUE(Ran(job_, 1));
  scheduler_.Stop();
  clock_->Advance(10s);
  clock_->Advance(10s);
  scheduler_.Start();  // a stopped scheduler stays stopped
  clock_->Advance(10s);
  ASSERT_TRUE(scheduler_.Wait(Patience()));
  EXPECT_EQ(job_.Times(), (std::vector<Time>{At(1)}));
}

TEST_F(SchedulerTest, AnEntryStillRunningSkipsItsNextRunWithoutHoldingOthers) {
  Gate gate;
  Runs later(*clock_);
  MustAdd("@every 10s", [&] { gate.Pass(); });
  MustAdd("@every 10s", probe_.Action());
  MustAdd("@every 20s", later.Action());
  scheduler_.Start();
  clock_->Advance(10s);
  ASSERT_TRUE(gate.WaitForWaiting(1));
  ASSERT_TRUE(probe_.WaitFor(1));  // ran while the other entry is held
  clock_->Advance(10s);            // the held entry is due again
  ASSERT_TRUE(later.WaitFor(1));   // this pass of the due entries is over
  gate.Open();
  ASSERT_TRUE(scheduler_.Wait(Patience()));
  EXPECT_EQ(gate.Waiting(), 1);  // a second run would have passed the open gate by now
  clock_->Advance(10s);          // ended: it runs again at its next time
  ASSERT_TRUE(gate.WaitForWaiting(2));
  StopAndSettle();
}

TEST_F(SchedulerTest, StopLeavesRunsInProgressAndWaitReportsThem) {
  Gate gate;
  MustAdd("@every 10s", [&] { gate.Pass(); });
  scheduler_.Start();
  clock_->Advance(10s);
  ASSERT_TRUE(gate.WaitForWaiting(1));
  scheduler_.Stop();  // returns although the run goes on
  EXPECT_FALSE(scheduler_.Wait(std::chrono::steady_clock::now() + 50ms));
  gate.Open();
  EXPECT_TRUE(scheduler_.Wait(Patience()));
}

TEST_F(SchedulerTest, AnActionThatThrowsLeavesTheScheduleRunning) {
  MustAdd("@every 10s", [] { throw std::runtime_error("broken"); });
  MustAdd("@every 20s", probe_.Action());
  scheduler_.Start();
  clock_->Advance(10s);
  clock_->Advance(10s);
  ASSERT_TRUE(Ran(probe_, 1));
  StopAndSettle();
}

TEST_F(SchedulerTest, AddReturnsTheExpressionsError) {
  auto bad = scheduler_.Add("0 0 0 * * 7", "weekly", [] {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "schedule expression \"0 0 0 * * 7\": day-of-week field \"7\": 7 is out of range 0-6");
  auto never = scheduler_.Add("0 0 0 30 2 *", "never", [] {});
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Text(),
            "schedule expression \"0 0 0 30 2 *\": no time within five years matches it");
  auto first = scheduler_.Add("@every 1m", "one", [] {});
  auto second = scheduler_.Add("@every 1m", "two", [] {});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace quorvel::scheduler
