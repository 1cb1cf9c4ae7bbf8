#include "scheduler/cron_expression.h"

#include <gtest/gtest.h>

#include "support/local_zone.h"

namespace quorvel::scheduler {
namespace {

Time At(const char* rfc3339) {
  auto time = ParseRFC3339(rfc3339);
  EXPECT_TRUE(time.has_value()) << rfc3339;
  return time.value_or(Time{});
}

struct NextCase {
  const char* expression;
  const char* after;
  const char* next;  // nullptr: never
};

void ExpectNext(const NextCase& c) {
  auto expression = CronExpression::Parse(c.expression);
  ASSERT_TRUE(expression.has_value()) << c.expression << ": " << expression.error().Text();
  auto next = expression->Next(At(c.after));
  if (c.next == nullptr) {
    EXPECT_FALSE(next.has_value())
        << c.expression << " after " << c.after << " gave " << FormatRFC3339(next.value_or(Time{}));
    return;
  }
  ASSERT_TRUE(next.has_value()) << c.expression << " after " << c.after;
  EXPECT_EQ(FormatRFC3339(*next), FormatRFC3339(At(c.next)))
      << c.expression << " after " << c.after;
}

TEST(CronExpressionNext, FindsTheFirstMatchingTimeStrictlyAfter) {
  testing::LocalZone utc("UTC");
  // 2025-03-05 is a Wednesday.
  const NextCase cases[] = {
      {"*/10 * * * * *", "2025-03-05T14:07:09Z", "2025-03-05T14:07:10Z"},
      {"*/10 * * * * *", "2025-03-05T14:07:10Z", "2025-03-05T14:07:20Z"},
      {"*/10 * * * * *", "2025-12-31T23:59:50Z", "2026-01-01T00:00:00Z"},
      {"* * * * * *", "2025-03-05T14:07:09.5Z", "2025-03-05T14:07:10Z"},
      {"0 0 0 * * *", "2025-03-05T14:07:09Z", "2025-03-06T00:00:00Z"},
      {"0 0 0 * * *", "2025-03-06T00:00:00Z", "2025-03-07T00:00:00Z"},
      {"0 0 0 * * 0", "2025-03-05T14:07:09Z", "2025-03-09T00:00:00Z"},
      {"0 0 0 * * 0", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z"},
      {"0 0 0 1 * *", "2025-03-05T14:07:09Z", "2025-04-01T00:00:00Z"},
      {"0 0 0 1 * *", "2025-12-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"0 0 0 1 1 *", "2025-03-05T14:07:09Z", "2026-01-01T00:00:00Z"},
      {"0 */5 1-23 * * *", "2025-03-05T14:07:09Z", "2025-03-05T14:10:00Z"},
      {"0 */5 1-23 * * *", "2025-03-05T23:55:00Z", "2025-03-06T01:00:00Z"},
      {"0 */5 1-23 * * *", "2025-03-05T00:30:00Z", "2025-03-05T01:00:00Z"},
      {"0 0 1-23/2 * * *", "2025-03-05T14:07:09Z", "2025-03-05T15:00:00Z"},
      {"0 0 1-23/2 * * *", "2025-03-05T15:00:00Z", "2025-03-05T17:00:00Z"},
      {"0 0 1-23/2 * * *", "2025-03-05T23:00:00Z", "2025-03-06T01:00:00Z"},
      {"0 0 1-23/24 * * *", "2025-03-05T01:00:00Z", "2025-03-06T01:00:00Z"},
      {"@every 7m", "2025-03-05T14:07:09Z", "2025-03-05T14:14:09Z"},
      {"@every 90s", "2025-03-05T14:07:09Z", "2025-03-05T14:08:39Z"},
      {"@every 1h30m", "2025-03-05T23:50:00Z", "2025-03-06T01:20:00Z"},
      // Lists, ranges and steps on ranges.
      {"5,35 10-12 9 * * 1-5", "2025-03-05T09:12:35Z", "2025-03-06T09:10:05Z"},
      {"10-50/20 * * * * *", "2025-03-05T14:07:30Z", "2025-03-05T14:07:50Z"},
      {"10-50/20 * * * * *", "2025-03-05T14:07:50Z", "2025-03-05T14:08:10Z"},
      // Month ends and leap days.
      {"0 0 0 31 * *", "2025-03-31T00:00:00Z", "2025-05-31T00:00:00Z"},
      {"0 0 12 29 2 *", "2025-03-05T14:07:09Z", "2028-02-29T12:00:00Z"},
      {"59 59 23 28-29 2 *", "2024-02-28T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"59 59 23 28-29 2 *", "2025-02-28T23:59:59Z", "2026-02-28T23:59:59Z"},
      // Both day fields restricted: either matches (the 13th, or a Friday).
      {"0 0 0 13 * 5", "2025-03-05T14:07:09Z", "2025-03-07T00:00:00Z"},
      {"0 0 0 13 * 5", "2025-03-08T00:00:00Z", "2025-03-13T00:00:00Z"},
      {"0 0 0 13 * 5", "2025-03-13T00:00:00Z", "2025-03-14T00:00:00Z"},
      // One day field a star: only the other restricts.
      {"0 0 0 13 * *", "2025-03-05T14:07:09Z", "2025-03-13T00:00:00Z"},
      {"0 0 0 * * 5", "2025-03-08T00:00:00Z", "2025-03-14T00:00:00Z"},
      // Never: the search gives up.
      {"0 0 0 30 2 *", "2025-03-05T14:07:09Z", nullptr},
      {"0 0 0 31 4,6,9,11 *", "2025-03-05T14:07:09Z", nullptr},
  };
  for (const auto& c : cases) ExpectNext(c);
}

TEST(CronExpressionNext, FollowsTheLocalZoneAcrossClockChanges) {
  // Berlin: 2025-03-30 02:00 CET becomes 03:00 CEST (01:00Z); 2025-10-26 03:00 CEST becomes
  // 02:00 CET (01:00Z), so 02:00-02:59 happens twice.
  testing::LocalZone berlin("Europe/Berlin");
  const NextCase cases[] = {
      {"0 0 0 * * *", "2025-03-05T14:07:09Z", "2025-03-05T23:00:00Z"},
      {"0 0 0 * * *", "2025-03-29T23:30:00Z", "2025-03-30T22:00:00Z"},
      // The skipped 02:30 does not run that day.
      {"0 30 2 * * *", "2025-03-29T11:00:00Z", "2025-03-31T00:30:00Z"},
      {"0 0 * * * *", "2025-03-30T00:30:00Z", "2025-03-30T01:00:00Z"},
      {"0 */30 2 * * *", "2025-03-29T12:00:00Z", "2025-03-31T00:00:00Z"},
      // The repeated 02:30 runs once, at its first occurrence (CEST).
      {"0 30 2 * * *", "2025-10-25T12:00:00Z", "2025-10-26T00:30:00Z"},
      {"0 30 2 * * *", "2025-10-26T00:30:00Z", "2025-10-27T01:30:00Z"},
      // Expressions for every hour run through the repeated hour both times: the expiry job
      // never pauses for an hour.
      {"0 */30 * * * *", "2025-10-26T00:30:00Z", "2025-10-26T01:00:00Z"},
      {"0 */30 * * * *", "2025-10-26T01:10:00Z", "2025-10-26T01:30:00Z"},
      {"0 */30 * * * *", "2025-10-26T00:10:00Z", "2025-10-26T00:30:00Z"},
      {"*/10 * * * * *", "2025-10-26T00:59:55Z", "2025-10-26T01:00:00Z"},
      {"*/10 * * * * *", "2025-10-26T01:59:55Z", "2025-10-26T02:00:00Z"},
      // ... and skip nothing in spring.
      {"*/10 * * * * *", "2025-03-30T00:59:55Z", "2025-03-30T01:00:00Z"},
      // Intervals count elapsed time, whatever the wall clock does.
      {"@every 30m", "2025-03-30T00:45:00Z", "2025-03-30T01:15:00Z"},
  };
  for (const auto& c : cases) ExpectNext(c);
}

TEST(CronExpressionParse, RefusesMalformedExpressionsNamingFieldAndValue) {
  struct Case {
    const char* expression;
    const char* message;
  } cases[] = {
      {"",
       "schedule expression \"\": expected 6 fields (second minute hour day-of-month month "
       "day-of-week), found 0"},
      {"* * * * *",
       "schedule expression \"* * * * *\": expected 6 fields (second minute hour "
       "day-of-month month day-of-week), found 5"},
      {"0 0 0 * * * *",
       "schedule expression \"0 0 0 * * * *\": expected 6 fields (second minute "
       "hour day-of-month month day-of-week), found 7"},
      {"61 * * * * *",
       "schedule expression \"61 * * * * *\": second field \"61\": 61 is out of "
       "range 0-59"},
      {"0 60 * * * *",
       "schedule expression \"0 60 * * * *\": minute field \"60\": 60 is out of "
       "range 0-59"},
      {"0 0 1-24 * * *",
       "schedule expression \"0 0 1-24 * * *\": hour field \"1-24\": 24 is out "
       "of range 0-23"},
      {"0 0 0 0 * *",
       "schedule expression \"0 0 0 0 * *\": day-of-month field \"0\": 0 is out of "
       "range 1-31"},
      {"0 0 0 * 13 *",
       "schedule expression \"0 0 0 * 13 *\": month field \"13\": 13 is out of "
       "range 1-12"},
      {"0 0 0 * * 7",
       "schedule expression \"0 0 0 * * 7\": day-of-week field \"7\": 7 is out of "
       "range 0-6"},
      {"99999999999 * * * * *",
       "schedule expression \"99999999999 * * * * *\": second field "
       "\"99999999999\": 99999999999 is out of range 0-59"},
      {"0 0 5-3 * * *",
       "schedule expression \"0 0 5-3 * * *\": hour field \"5-3\": range start 5 "
       "is after its end 3"},
      {"*/0 * * * * *",
       "schedule expression \"*/0 * * * * *\": second field \"*/0\": step must "
       "be at least 1"},
      {"5/10 * * * * *",
       "schedule expression \"5/10 * * * * *\": second field \"5/10\": a step "
       "needs a star or a range before it"},
      {"*/x * * * * *",
       "schedule expression \"*/x * * * * *\": second field \"*/x\": step \"x\" "
       "is not a number"},
      {"0 x * * * *",
       "schedule expression \"0 x * * * *\": minute field \"x\": \"x\" is not a "
       "number"},
      {"0 0 -1 * * *",
       "schedule expression \"0 0 -1 * * *\": hour field \"-1\": \"\" is not a "
       "number"},
      {"1,,2 * * * * *",
       "schedule expression \"1,,2 * * * * *\": second field \"1,,2\": empty "
       "list item"},
      {"@every", "schedule expression \"@every\": @every takes one duration, such as \"5m\""},
      {"@every 0m", "schedule expression \"@every 0m\": the interval \"0m\" must be positive"},
      {"@every -5m", "schedule expression \"@every -5m\": the interval \"-5m\" must be positive"},
      {"@every 1.5s",
       "schedule expression \"@every 1.5s\": the interval \"1.5s\" is not a whole "
       "number of seconds"},
      {"@every soon", "schedule expression \"@every soon\": \"soon\" is not a duration"},
      {"@daily",
       "schedule expression \"@daily\": unknown descriptor \"@daily\" (only \"@every "
       "<duration>\" is supported)"},
  };
  for (const auto& c : cases) {
    auto parsed = CronExpression::Parse(c.expression);
    ASSERT_FALSE(parsed.has_value()) << c.expression;
    EXPECT_FALSE(parsed.error().IsStructured()) << c.expression;
    EXPECT_EQ(parsed.error().Text(), c.message) << c.expression;
  }
}

}  // namespace
}  // namespace quorvel::scheduler
