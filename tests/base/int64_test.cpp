// Negating 64-bit whole numbers at the ends of the range: what consumption reports subtract and
// what the configuration reads after a minus sign.
#include "base/int64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace quorvel {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(SaturatingNegate, NegatesAndGivesTheMaximumForTheMinimum) {
  struct Case {
    std::int64_t value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {0, 0}, {7, -7}, {-7, 7}, {kMax, kMin + 1}, {kMin + 1, kMax}, {kMin, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(SaturatingNegate(c.value), c.expected) << c.value;
}

TEST(NegativeOfMagnitude, ReachesTheMinimumAndNothingBeyond) {
  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(kMax);
  struct Case {
    std::uint64_t magnitude;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {0, 0},
      {1, -1},
      {kMaxMagnitude, kMin + 1},
      {kMaxMagnitude + 1, kMin},
      {kMaxMagnitude + 2, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NegativeOfMagnitude(c.magnitude), c.expected) << c.magnitude;
}

}  // namespace
}  // namespace quorvel
