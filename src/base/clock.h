// Where the server reads the time. Everything below main takes the clock it is given, so tests move
// time by hand (tests/support/fake_clock.h) instead of sleeping.
#pragma once

#include <memory>
#include <stop_token>

#include "base/time.h"

namespace quorvel {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant, UTC.
  virtual Time Now() const = 0;
  // Blocks until Now() has reached `deadline` (true) or `stop` is requested (false), whichever
  // comes first.
  virtual bool WaitUntil(const Time& deadline, std::stop_token stop) const = 0;
};

using ClockPtr = std::shared_ptr<const Clock>;

// The host's real-time clock.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
  bool WaitUntil(const Time& deadline, std::stop_token stop) const override;
};

// One shared system clock, for main to hand down.
ClockPtr MakeSystemClock();

}  // namespace quorvel
