// A clock that tests move by hand: Now() stays where it was set until Set or Advance, and waiters
// wake when the time they wait for has been reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/time.h"

namespace quorvel::testing {

class FakeClock final : public Clock {
 public:
  // 2025-03-05T14:07:09Z unless told otherwise: a fixed, whole-second instant.
  explicit FakeClock(Time start = FromUnix(1741183629)) : now_(start) {}

  static Time FromUnix(std::int64_t seconds) {
    Time time;
    time.seconds = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    return time;
  }

  Time Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool WaitUntil(const Time& deadline, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    ++waits_begun_;
    waited_at_move_ = moves_;
    moved_.notify_all();
    return moved_.wait(lock, stop, [&] { return now_ >= deadline; });
  }

  // How many calls of WaitUntil have begun so far.
  std::uint64_t WaitsBegun() const {
    std::lock_guard lock(mutex_);
    return waits_begun_;
  }
  // Waits in real time, at most `patience`, until `count` calls of WaitUntil have begun: a thread
  // that waits on this clock has got as far as its wait.
  bool AwaitWaitsBegun(std::uint64_t count,
                       std::chrono::steady_clock::duration patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return moved_.wait_until(lock, std::chrono::steady_clock::now() + patience,
                             [&] { return waits_begun_ >= count; });
  }

  // A thread that waits on this clock has begun a wait since the clock last moved: a loop that
  // waits on it (the scheduler's) has seen the time as it stands. Waits in real time, at most
  // `patience`.
  bool AwaitWaitSinceMove(std::chrono::steady_clock::duration patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return moved_.wait_until(lock, std::chrono::steady_clock::now() + patience,
                             [&] { return waited_at_move_ == moves_; });
  }

  void Set(const Time& time) {
    {
      std::lock_guard lock(mutex_);
      now_ = time;
      ++moves_;
    }
    moved_.notify_all();
  }
  void Advance(std::chrono::nanoseconds delta) {
    {
      std::lock_guard lock(mutex_);
      now_ = now_.Add(delta);
      ++moves_;
    }
    moved_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  // Notified when the time moves and when a wait begins.
  mutable std::condition_variable_any moved_;
  Time now_;
  mutable std::uint64_t waits_begun_ = 0;
  std::uint64_t moves_ = 0;
  mutable std::uint64_t waited_at_move_ = 0;
};

inline std::shared_ptr<FakeClock> MakeFakeClock() { return std::make_shared<FakeClock>(); }

}  // namespace quorvel::testing
