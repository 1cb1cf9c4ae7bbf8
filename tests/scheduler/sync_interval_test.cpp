// The synchronisation job's schedule expression for each interval.
#include <gtest/gtest.h>

#include "scheduler/cron_manager.h"

namespace quorvel::scheduler {
namespace {

TEST(SyncIntervalTest, ClockAlignedWhenTheIntervalDividesAnHourOrIsWholeHours) {
  struct Case {
    std::int64_t minutes;
    const char* expression;
  };
  const Case cases[] = {
      {5, "0 */5 1-23 * * *"},   {6, "0 */6 1-23 * * *"},
      {30, "0 */30 1-23 * * *"}, {7, "@every 7m"},
      {45, "@every 45m"},        {90, "@every 90m"},
      {1439, "@every 1439m"},    {60, "0 0 1-23/1 * * *"},
      {120, "0 0 1-23/2 * * *"}, {1440, "0 0 1-23/24 * * *"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntervalExceptMidnightUTC(c.minutes), c.expression) << c.minutes;
    // Every expression made is one the scheduler accepts.
    EXPECT_TRUE(CronExpression::Parse(IntervalExceptMidnightUTC(c.minutes)).has_value());
  }
}

}  // namespace
}  // namespace quorvel::scheduler
