/*
 * Checks that duration texts turn into exact nanosecond counts, and that malformed or oversized
 * ones give no value.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, AcceptsUnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"30s", 30'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"300ms", 300'000'000},
      {"2us", 2'000},
      {"2\xC2\xB5s", 2'000},
      {"7ns", 7},
      {"-1m", -60'000'000'000},
      {"+.5s", 500'000'000},
  };
  // The escaped bytes C2 B5 are the UTF-8 micro sign, so both spellings of microseconds give 2000.
  for (const auto& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->count(), c.ns) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedTexts) {
  // The last text is well formed but comes to about 3.6e22 nanoseconds, beyond a signed 64-bit
  // count.
  for (const char* text : {"", "10", "s", "1x", "1.s5", "--1s", "1s 2m", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quorvel
