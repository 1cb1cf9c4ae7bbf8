// A clock that never moves, so that every run of an input takes the same path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "base/time.h"

namespace quorvel::fuzz {

// 2025-03-05T14:07:09Z, the instant the tests' fake clock starts at.
inline constexpr std::int64_t kNowSeconds = 1741183629;

inline Time FixedTime() {
  Time time;
  time.seconds = std::chrono::sys_seconds(std::chrono::seconds(kNowSeconds));
  return time;
}

class FixedClock final : public Clock {
 public:
  Time Now() const override { return FixedTime(); }
  // Nothing the harnesses call waits; a wait would never end, so it reports a stop instead.
  bool WaitUntil(const Time& deadline, std::stop_token /*stop*/) const override {
    return deadline <= FixedTime();
  }
};

inline ClockPtr MakeFixedClock() { return std::make_shared<const FixedClock>(); }

}  // namespace quorvel::fuzz
