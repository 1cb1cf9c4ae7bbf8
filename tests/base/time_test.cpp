/*
 * Pins down how times are read from text, written back and converted. A Time carries an instant,
 * down to the nanosecond, and separately the zone offset it is shown in. Equality looks at the
 * instant alone, so tests that care about the zone compare offset_seconds as well. The RFC 3339
 * parser is strict, while the SQL one takes the looser forms listed in its table, and both lead to
 * the same Time, which is why the RFC 3339 writer serves to check either.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace quorvel {
namespace {

using std::chrono::seconds;

TEST(RFC3339, ParsesAndWritesBackInTheSameZone) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {"2024-03-05T14:07:09.120+01:00", "2024-03-05T14:07:09.12+01:00"},
      {"2024-03-05T14:07:09.000Z", "2024-03-05T14:07:09Z"},
      {"2024-03-05T14:07:09.123456789-05:30", "2024-03-05T14:07:09.123456789-05:30"},
      {"2024-03-05T14:07:09.000000001+14:00", "2024-03-05T14:07:09.000000001+14:00"},
      {"2024-03-05T14:07:09.1234567899Z", "2024-03-05T14:07:09.123456789Z"},
      {"2024-03-05T14:07:09-00:00", "2024-03-05T14:07:09Z"},
      {"2024-02-29T23:59:59-23:59", "2024-02-29T23:59:59-23:59"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(FormatRFC3339(*parsed), c.written) << c.text;
    auto again = ParseRFC3339(FormatRFC3339(*parsed));
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(*again, *parsed) << c.text;
    // Needed besides the comparison above, which would also hold for the same instant in another
    // zone.
    EXPECT_EQ(again->offset_seconds, parsed->offset_seconds) << c.text;
  }
}

TEST(RFC3339, OffsetChangesTheInstantNotJustTheText) {
  auto utc = ParseRFC3339("2024-03-05T14:07:09Z");
  auto plus_one = ParseRFC3339("2024-03-05T15:07:09+01:00");
  auto minus = ParseRFC3339("2024-03-05T08:37:09-05:30");
  ASSERT_TRUE(utc && plus_one && minus);
  // Midnight of that day is 1709596800, and 14:07:09 adds 50829 seconds.
  EXPECT_EQ(utc->seconds.time_since_epoch().count(), 1709647629);
  EXPECT_EQ(*plus_one, *utc);
  // 08:37:09 at -05:30 is 08:37:09 plus 5:30, again 14:07:09 in UTC.
  EXPECT_EQ(*minus, *utc);
  EXPECT_EQ(plus_one->offset_seconds, 3600);
  EXPECT_EQ(minus->offset_seconds, -19800);
  // In() changes the offset the time is shown in and leaves the instant alone.
  EXPECT_EQ(FormatRFC3339(utc->In(3600)), "2024-03-05T15:07:09+01:00");
  EXPECT_EQ(FormatRFC3339(minus->In(0)), "2024-03-05T14:07:09Z");
}

TEST(RFC3339, ZeroTimeIsYearOne) {
  // A default Time is the first second of year 1, not the 1970 epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  // A single nanosecond is enough to be no longer zero, so the fraction counts too.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00.000000001Z")->IsZero());
}

TEST(RFC3339, OffsetsWithSecondsAreWrittenAsTheSameInstant) {
  // Only whole minutes fit an RFC 3339 offset; the written text must still be the same instant.
  Time time = ParseRFC3339("2024-03-05T14:07:09Z")->In(5400 + 30);
  // The offset of 5430 seconds is cut to 01:30. The clock reading must drop the same 30 seconds,
  // 15:37:09 instead of 15:37:39, or the text would name a later instant.
  EXPECT_EQ(FormatRFC3339(time), "2024-03-05T15:37:09+01:30");
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339(time)), time);
}

TEST(RFC3339, RejectsMalformedAndOutOfRangeTexts) {
  // Covers wrong shape (lower-case letters, missing seconds or zone, an offset without colon,
  // trailing blank) and values out of range. Second 60 is refused, so leap seconds are not
  // accepted, and neither is 24:00:00.
  for (const char* text : {
           "",
           "2024-03-05",
           "2024-03-05 14:07:09Z",
           "2024-03-05t14:07:09z",
           "2024-03-05T14:07Z",
           "2024-03-05T14:07:09",
           "2024-03-05T14:07:09.Z",
           "2024-03-05T14:07:09+0100",
           "2024-03-05T14:07:09+01",
           "2024-03-05T14:07:09Z ",
           "2024-3-05T14:07:09Z",
           "+2024-03-05T14:07:09Z",
           "2024-13-05T14:07:09Z",
           "2024-00-05T14:07:09Z",
           "2023-02-29T14:07:09Z",
           "2024-04-31T14:07:09Z",
           "2024-03-05T24:00:00Z",
           "2024-03-05T14:60:09Z",
           "2024-03-05T14:07:60Z",
           "2024-03-05T14:07:09+24:00",
           "2024-03-05T14:07:09+01:60",
       }) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
  // The message quotes the whole input and names the field at fault; the error itself is a plain
  // one, without code or status.
  EXPECT_EQ(ParseRFC3339("2024-13-05T14:07:09Z").error().Text(),
            R"(parsing time "2024-13-05T14:07:09Z": month out of range)");
  EXPECT_FALSE(ParseRFC3339("Tue Mar 05").error().IsStructured());
}

// Missing parts are filled in: no time means midnight, no seconds means zero, no zone means UTC.
// An offset may be +01, +0130 or +01:30, with at most one blank before it.
TEST(SqlTime, AcceptsEveryFormDatabasesHandBack) {
  struct Case {
    const char* text;
    const char* rfc3339;
  } cases[] = {
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"2024-03-05 14:07", "2024-03-05T14:07:00Z"},
      {"2024-03-05T14:07", "2024-03-05T14:07:00Z"},
      {"2024-03-05 14:07:09", "2024-03-05T14:07:09Z"},
      {"2024-03-05T14:07:09", "2024-03-05T14:07:09Z"},
      {"2024-03-05 14:07:09.123456", "2024-03-05T14:07:09.123456Z"},
      {"2024-03-05T14:07:09.5Z", "2024-03-05T14:07:09.5Z"},
      {"2024-03-05 14:07:09Z", "2024-03-05T14:07:09Z"},
      {"2024-03-05 14:07:09.123456789+01:00", "2024-03-05T14:07:09.123456789+01:00"},
      {"2024-03-05T14:07:09+01:00", "2024-03-05T14:07:09+01:00"},
      {"2024-03-05 14:07:09+0130", "2024-03-05T14:07:09+01:30"},
      {"2024-03-05 14:07:09.12+01", "2024-03-05T14:07:09.12+01:00"},
      {"2024-03-05 14:07:09-05", "2024-03-05T14:07:09-05:00"},
      {"2024-03-05 14:07:09.1230000 -05:30", "2024-03-05T14:07:09.123-05:30"},
      {"2024-03-05 14:07+02:00", "2024-03-05T14:07:00+02:00"},
      {"2024-03-05 14:07:09+00:00", "2024-03-05T14:07:09Z"},
      {"0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseSqlTime(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(FormatRFC3339(*parsed), c.rfc3339) << c.text;
  }
}

TEST(SqlTime, RejectsOtherTexts) {
  // The near misses mark the limits of that leniency: one-digit seconds or offset hours, two
  // blanks in a row, or a blank at the end are too much.
  for (const char* text : {
           "",
           "Z",
           "yesterday",
           "2024-03-05 14",
           "2024-03-05 14:07:9",
           "2024-03-05X14:07",
           "2024-03-05  14:07",
           "2024-03-05 14:07:09.",
           "2024-03-05 14:07:09 +1",
           "2024-03-05 14:07:09+01:0",
           "2024-03-05 14:07:09+01:00 ",
           "2024-03-05 14:07:09  +01:00",
           "2024-02-30",
           "2024-03-05 25:00",
           "2024-03-05 14:07:09+25:00",
       }) {
    EXPECT_FALSE(ParseSqlTime(text).has_value()) << text;
  }
}

// Unlike the RFC 3339 form, UTC is written as +00:00 instead of Z, and a blank separates date and
// time.
TEST(SqlTime, FormatsWithANumericOffsetAndReadsBack) {
  struct Case {
    const char* rfc3339;
    const char* sql;
  } cases[] = {
      {"2024-03-05T14:07:09.123456789+01:00", "2024-03-05 14:07:09.123456789+01:00"},
      {"2024-03-05T14:07:09Z", "2024-03-05 14:07:09+00:00"},
      {"2024-03-05T14:07:09.5-05:30", "2024-03-05 14:07:09.5-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    Time time = *ParseRFC3339(c.rfc3339);
    EXPECT_EQ(FormatSqlTime(time), c.sql);
    auto back = ParseSqlTime(FormatSqlTime(time));
    ASSERT_TRUE(back.has_value()) << c.sql;
    EXPECT_EQ(*back, time);
    EXPECT_EQ(back->offset_seconds, time.offset_seconds);
  }
}

TEST(TimeArithmetic, AddCarriesAcrossSecondsBothWays) {
  Time time = *ParseRFC3339("2024-03-05T14:07:09.9+01:00");
  // .9 and .2 make 1.1, so one second is carried; below, 9.9 less 1.95 is 7.95, which borrows one.
  EXPECT_EQ(FormatRFC3339(time.Add(std::chrono::milliseconds(200))), "2024-03-05T14:07:10.1+01:00");
  EXPECT_EQ(FormatRFC3339(time.Add(std::chrono::milliseconds(-1950))),
            "2024-03-05T14:07:07.95+01:00");
  // 365 days reach the same date in 2025 because the leap day of 2024 is already past.
  EXPECT_EQ(FormatRFC3339(time.Add(std::chrono::minutes(60 * 24 * 365))),
            "2025-03-05T14:07:09.9+01:00");
}

TEST(TimeArithmetic, SystemClockConversions) {
  using Clock = std::chrono::system_clock;
  // A quarter second before the epoch must split into second -1 and a fraction of .75, never into
  // a negative fraction.
  Time before_epoch = Time::FromSys(Clock::time_point(std::chrono::milliseconds(-250)));
  EXPECT_EQ(FormatRFC3339(before_epoch), "1969-12-31T23:59:59.75Z");
  EXPECT_EQ(before_epoch.ToSys(), Clock::time_point(std::chrono::milliseconds(-250)));
  // Outside the clock's range the conversion saturates instead of overflowing.
  EXPECT_EQ(Time{}.ToSys(), Clock::time_point::min());
  // Where the clock counts nanoseconds in 64 bits, as in libstdc++, it spans roughly the years
  // 1677 to 2262, so both year 1 and year 9999 lie outside.
  EXPECT_EQ(ParseRFC3339("9999-01-01T00:00:00Z")->ToSys(), Clock::time_point::max());
  Time now = SystemClock().Now();
  EXPECT_EQ(now.offset_seconds, 0);
  // Holds only if neither direction loses digits of the clock's resolution.
  EXPECT_EQ(Time::FromSys(now.ToSys()), now);
}

}  // namespace
}  // namespace quorvel
