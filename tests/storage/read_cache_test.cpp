// The read cache on its own: what it keeps, for how long, and which loads it refuses to keep.
#include "storage/read_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_clock.h"

namespace quorvel::storage {
namespace {

using namespace std::chrono_literals;
using Cache = ReadCache<int, std::string>;

const Time kStart = quorvel::testing::FakeClock::FromUnix(1741183629);

TEST(ReadCache, KeepsALoadOnlyWhenNothingItReadChangedMeanwhile) {
  struct Case {
    const char* name;
    int invalidated;  // 0: nothing
    bool everything;
    bool kept;
  };
  const Case cases[] = {
      {"nothing changed", 0, false, true},
      {"the entry itself changed", 1, false, false},
      {"a licence it depends on changed", 2, false, false},
      {"an unrelated licence changed", 3, false, true},
      {"everything changed", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(10, 1s);
    auto generation = cache.Generation();
    // ... the load runs here, and a writer commits meanwhile ...
    if (c.invalidated != 0) cache.Invalidate(c.invalidated);
    if (c.everything) cache.InvalidateAll();
    cache.Put(1, "loaded", {2}, generation, kStart);
    EXPECT_EQ(cache.Get(1, kStart).has_value(), c.kept);
  }
}

TEST(ReadCache, ALaterChangeDropsTheEntryAndWhatDependsOnIt) {
  Cache cache(10, 1s);
  cache.Put(1, "bundle", {2, 3}, cache.Generation(), kStart);
  cache.Put(2, "member", {}, cache.Generation(), kStart);
  cache.Put(4, "other", {}, cache.Generation(), kStart);
  cache.Invalidate(3);
  EXPECT_FALSE(cache.Get(1, kStart)) << "a member's change reaches its bundle";
  EXPECT_EQ(cache.Get(2, kStart), "member");
  cache.Invalidate(2);
  EXPECT_FALSE(cache.Get(2, kStart));
  EXPECT_EQ(cache.Get(4, kStart), "other");
  // A load begun after the change is kept.
  cache.Put(2, "member again", {}, cache.Generation(), kStart);
  EXPECT_EQ(cache.Get(2, kStart), "member again");
}

TEST(ReadCache, EntriesAreServedForLessThanTheirAgeAndNeverAfterTheClockWentBack) {
  Cache cache(10, 1s);
  cache.Put(1, "a", {}, cache.Generation(), kStart);
  EXPECT_EQ(cache.Get(1, kStart.Add(999ms)), "a");
  EXPECT_FALSE(cache.Get(1, kStart.Add(1s))) << "another instance's change is seen after 1 s";
  cache.Put(1, "b", {}, cache.Generation(), kStart);
  EXPECT_FALSE(cache.Get(1, kStart.Add(-1ms)));
}

TEST(ReadCache, HoldsAtMostItsCapacityDroppingTheLeastRecentlyRead) {
  Cache cache(2, 1s);
  cache.Put(1, "a", {}, cache.Generation(), kStart);
  cache.Put(2, "b", {}, cache.Generation(), kStart);
  ASSERT_TRUE(cache.Get(1, kStart));
  cache.Put(3, "c", {}, cache.Generation(), kStart);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.Get(1, kStart));
  EXPECT_FALSE(cache.Get(2, kStart));
  EXPECT_TRUE(cache.Get(3, kStart));

  Cache off(0, 1s);
  off.Put(1, "a", {}, off.Generation(), kStart);
  EXPECT_FALSE(off.Get(1, kStart));
}

// The record of recent changes is bounded; past its bound every load begun before is refused
// rather than one of them being kept over a change it missed.
TEST(ReadCache, ManyChangesDuringALoadStillRefuseIt) {
  Cache cache(2, 1s);
  auto generation = cache.Generation();
  cache.Invalidate(1);
  for (int key = 100; key < 200; ++key) cache.Invalidate(key);
  cache.Put(1, "stale", {}, generation, kStart);
  EXPECT_FALSE(cache.Get(1, kStart));
}

}  // namespace
}  // namespace quorvel::storage
