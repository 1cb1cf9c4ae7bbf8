// The synchronisation job's interval: its bounds, the 1-hour default of an interval never set, the
// schedule expression for each interval, and who stores the default (the caller that applies the
// schedule, never the check).
#include <gtest/gtest.h>

#include <optional>

#include "core/service_world.h"
#include "scheduler/cron_manager.h"

namespace quorvel::scheduler {
namespace {

// Validate changes the request in place: 0h0 counts as unset and becomes 1h0, while every other
// case here, accepted or refused, keeps the hours and minutes it came with.
TEST(SyncIntervalTest, ValidateChecksTheBoundsAndMakesAnUnsetIntervalOneHour) {
  constexpr const char* kNegative = "hours must be >= 0, minutes must be between 0 and 59";
  constexpr const char* kRange = "interval must be between 5 minutes and 24 hours";
  struct Case {
    std::int64_t hours;
    std::int64_t minutes;
    const char* error;  // null when accepted
    std::int64_t hours_after;
  };
  // 0h5 and 24h0 are the bounds themselves, and 0h4 and 24h1 lie one minute outside. The field
  // check comes before the range check: 1h60 would total 120 minutes, well in range, yet it fails
  // for its minutes, and -1h30 reports the sign and not the range.
  const Case cases[] = {
      {0, 0, nullptr, 1},    {0, 5, nullptr, 0},    {24, 0, nullptr, 24}, {2, 59, nullptr, 2},
      {0, 4, kRange, 0},     {24, 1, kRange, 24},   {25, 0, kRange, 25},  {-1, 30, kNegative, -1},
      {0, -5, kNegative, 0}, {1, 60, kNegative, 1},
  };
  for (const Case& c : cases) {
    SyncIntervalRequest request{.Hours = c.hours, .Minutes = c.minutes};
    auto valid = request.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(valid) << c.hours << "h" << c.minutes;
    } else {
      // Stops the test here, because the next line reads the error of a result that has to be a
      // failure.
      ASSERT_FALSE(valid) << c.hours << "h" << c.minutes;
      EXPECT_EQ(valid.error().Text(), c.error);
    }
    EXPECT_EQ(request.Hours, c.hours_after) << c.hours << "h" << c.minutes;
    EXPECT_EQ(request.Minutes, c.minutes);
  }
}

TEST(SyncIntervalTest, ClockAlignedWhenTheIntervalDividesAnHourOrIsWholeHours) {
  struct Case {
    std::int64_t minutes;
    const char* expression;
  };
  // Below an hour, a minute step keeps even gaps only when it divides 60: a step of 7 would run at
  // :56 and again at :00, so 7 and 45 become @every, as do 90 and 1439, which are not whole hours.
  // Whole hours become the step: 120 / 60 = 2 gives hours 1, 3 up to 23, and 1440 / 60 = 24 leaves
  // only hour 1. The range 1-23 keeps each aligned form out of hour 0.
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

// The stored settings of a fresh world whose synchronisation is on (`enabled`) with the interval
// `hours`:`minutes`.
void StoreInterval(testing::ServiceWorld& world, bool enabled, std::int64_t hours,
                   std::int64_t minutes) {
  // Loads before saving, so that only the three synchronisation fields change and the other
  // settings keep their stored values. The helper returns void because the ASSERT macros need
  // that.
  auto settings = world.Storage.LoadCloudConfig();
  ASSERT_TRUE(settings) << settings.error().Text();
  settings->DisableSync = !enabled;
  settings->SyncIntervalHours = hours;
  settings->SyncIntervalMinutes = minutes;
  ASSERT_TRUE(world.Storage.SaveCloudConfig(*settings));
}

TEST(SyncIntervalTest, TheDefaultHourIsStoredByWhatAppliesTheScheduleNotByTheCheck) {
  struct Case {
    const char* what;
    bool enabled;
    std::int64_t hours;
    std::int64_t minutes;
    // Empty in the rows that test start-up alone. Otherwise it holds the hours and minutes given
    // to EnableSync.
    std::optional<std::pair<std::int64_t, std::int64_t>> enable;  // EnableSync after start
    std::int64_t stored_hours;
    std::int64_t stored_minutes;
    bool stored_enabled;
  };
  // The third row shows that an unset interval stays 0:0 while synchronisation is off. The fourth
  // starts from the same settings, and EnableSync(0, 0) then stores 1:0 and turns synchronisation
  // on.
  const Case cases[] = {
      {"start-up with an unset interval", true, 0, 0, std::nullopt, 1, 0, true},
      {"start-up with an interval", true, 2, 30, std::nullopt, 2, 30, true},
      {"start-up with synchronisation off", false, 0, 0, std::nullopt, 0, 0, false},
      {"enabling with an unset interval", false, 0, 0, std::pair{0, 0}, 1, 0, true},
      {"enabling with an interval", false, 0, 0, std::pair{0, 10}, 0, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each row, so that a default stored by one row cannot pass for the result of
    // the next.
    auto world = testing::ServiceWorld::Make();
    ASSERT_NE(world, nullptr);
    StoreInterval(*world, c.enabled, c.hours, c.minutes);

    // The check and the expression alone leave the stored settings as they were.
    SyncIntervalRequest request{.Hours = c.hours, .Minutes = c.minutes};
    (void)Schedule(request);
    auto before = world->Storage.LoadCloudConfig();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->SyncIntervalHours, c.hours);
    EXPECT_EQ(before->SyncIntervalMinutes, c.minutes);
    EXPECT_EQ(before->DisableSync, !c.enabled);

    // Start-up has to follow StoreInterval, whose settings it applies. The manager is declared
    // after the world and so is destroyed before the storage and clock it was given.
    auto cron = CronManager::Initiate(world->Storage, world->Clock, *world->Licensing);
    ASSERT_TRUE(cron) << cron.error().Text();
    if (c.enable) {
      ASSERT_TRUE((*cron)->EnableSync(c.enable->first, c.enable->second));
    }
    auto stored = world->Storage.LoadCloudConfig();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->SyncIntervalHours, c.stored_hours);
    EXPECT_EQ(stored->SyncIntervalMinutes, c.stored_minutes);
    EXPECT_EQ(stored->DisableSync, !c.stored_enabled);
  }
}

}  // namespace
}  // namespace quorvel::scheduler
