// A clock that tests move by hand: Now() stays where it was set until Set or Advance, and waiters
// wake when the time they wait for has been reached.
#pragma once

#include <chrono>
#include <condition_variable>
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
    return moved_.wait(lock, stop, [&] { return now_ >= deadline; });
  }

  void Set(const Time& time) {
    {
      std::lock_guard lock(mutex_);
      now_ = time;
    }
    moved_.notify_all();
  }
  void Advance(std::chrono::nanoseconds delta) {
    {
      std::lock_guard lock(mutex_);
      now_ = now_.Add(delta);
    }
    moved_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any moved_;
  Time now_;
};

inline std::shared_ptr<FakeClock> MakeFakeClock() { return std::make_shared<FakeClock>(); }

}  // namespace quorvel::testing
