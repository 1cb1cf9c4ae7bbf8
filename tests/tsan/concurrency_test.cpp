// What the password throttle and the read cache promise when many request threads call them at
// once: parallel attempts cannot outrun a block, and a load that raced a write is never kept.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/attempt_throttle.h"
#include "storage/read_cache.h"
#include "support/fake_clock.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Starts `count` threads that run `body(i)` together, and waits for them.
template <typename Body>
void Together(int count, const Body& body) {
  std::latch start(count);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

// Attempts begun at the same moment count as failures to come: a pair admits no more of them than
// the failures it has left, and once they have failed it is blocked.
TEST(AttemptThrottleUnderThreads, ParallelAttemptsCannotOutrunABlock) {
  struct Case {
    const char* name;
    int failures_before;  // of the pair, one at a time, before the parallel attempts
    int admitted;
  };
  const Case cases[] = {
      {"a fresh pair", 0, 5},
      {"a pair with one failure left", 4, 1},
  };
  constexpr int kThreads = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = testing::MakeFakeClock();
    core::AttemptThrottle throttle(clock);
    for (int i = 0; i < c.failures_before; ++i) {
      auto attempt = throttle.Begin("ann", "192.0.2.1");
      ASSERT_TRUE(attempt);
      attempt->Failed();
    }
    std::mutex mutex;
    std::vector<core::AttemptThrottle::Attempt> held;
    Together(kThreads, [&](int) {
      auto attempt = throttle.Begin("ann", "192.0.2.1");
      if (!attempt) return;
      std::lock_guard lock(mutex);
      held.push_back(std::move(*attempt));
    });
    EXPECT_EQ(held.size(), static_cast<std::size_t>(c.admitted));
    // The admitted attempts fail on their threads; the pair has then used all its failures.
    Together(static_cast<int>(held.size()), [&](int i) { held[i].Failed(); });
    auto after = throttle.Begin("ann", "192.0.2.1");
    ASSERT_FALSE(after) << "admitted after " << c.failures_before + held.size() << " failures";
    EXPECT_EQ(after.error().RetryAfter, 1s);
    EXPECT_TRUE(throttle.Begin("ann", "192.0.2.2")) << "another address is not held back";
  }
}

// Readers load a value and offer it to the cache while writers change it and then invalidate it,
// over more keys than the cache holds. Whatever the interleaving, once the writers are done the
// cache holds no value older than the one written last.
TEST(ReadCacheUnderThreads, ALoadThatRacedAWriteIsNeverKept) {
  constexpr int kKeys = 24;
  constexpr int kRounds = 1500;
  const Time now = testing::FakeClock::FromUnix(1741183629);
  storage::ReadCache<int, int> cache(8, 1h);
  // What the database holds: each key's version, and a version the key's entry depends on.
  std::array<std::atomic<int>, kKeys> stored{};
  Together(4, [&](int thread) {
    const bool writer = thread % 2 == 0;
    for (int round = 0; round < kRounds; ++round) {
      int key = (round * 7 + thread) % kKeys;
      int dependency = (key + 1) % kKeys;
      if (writer) {
        int changed = round % 3 == 0 ? dependency : key;
        stored[changed].fetch_add(1);
        cache.Invalidate(changed);
        continue;
      }
      if (cache.Get(key, now)) continue;
      std::uint64_t generation = cache.Generation();
      int value = stored[key].load() * 1000 + stored[dependency].load();
      cache.Put(key, value, {dependency}, generation, now);
    }
  });
  for (int key = 0; key < kKeys; ++key) {
    SCOPED_TRACE("key " + std::to_string(key));
    std::optional<int> cached = cache.Get(key, now);
    if (cached) {
      EXPECT_EQ(*cached, stored[key].load() * 1000 + stored[(key + 1) % kKeys].load());
    }
  }
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace
}  // namespace quorvel
