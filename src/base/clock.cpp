#include "base/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

Time SystemClock::Now() const { return Time::FromSys(std::chrono::system_clock::now()); }

bool SystemClock::WaitUntil(const Time& deadline, std::stop_token stop) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Waits in short slices, so that a change of the system time is noticed within one slice.
  constexpr auto kSlice = std::chrono::seconds(1);
  while (!stop.stop_requested()) {
    auto now = std::chrono::system_clock::now();
    auto target = deadline.ToSys();
    if (now >= target) return true;
    woken.wait_until(lock, stop, std::min(target, now + kSlice), [] { return false; });
  }
  return false;
}

ClockPtr MakeSystemClock() { return std::make_shared<SystemClock>(); }

}  // namespace quorvel
