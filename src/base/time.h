// Points in time that keep the zone offset they were written with, and their text forms: RFC 3339
// for JSON, and the SQL form that the SQLite-family files hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// A default-constructed Time is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  std::chrono::sys_seconds seconds{std::chrono::seconds(kZeroSeconds)};  // whole seconds, UTC
  std::int32_t nanos = 0;                                                // 0 .. 999'999'999
  std::int32_t offset_seconds = 0;  // east of UTC; only affects how the time is written

  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  static Time FromSys(std::chrono::system_clock::time_point point);  // UTC
  std::chrono::system_clock::time_point ToSys() const;
  Time In(std::int32_t offset) const;  // same instant, another written offset
  Time InLocalZone() const;            // same instant, written with the host zone's offset then
  Time Add(std::chrono::nanoseconds delta) const;

  bool IsZero() const { return seconds.time_since_epoch().count() == kZeroSeconds && nanos == 0; }
  // Compare instants; the written offset plays no part.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// `time` + `count` × `unit`, held within the years 1 to 9999 instead of overflowing: counts of
// minutes and hours come from licence documents, which a peer wrote.
Time AddClamped(const Time& time, std::int64_t count, std::chrono::seconds unit);

// 2024-03-05T14:07:09Z, 2024-03-05T14:07:09.12+01:00: fraction only when non-zero, trailing zeros
// removed; "Z" for a zero offset.
std::string FormatRFC3339(const Time& time);
// RFC 3339 with or without a fraction (nanosecond precision: digits past the ninth are dropped),
// "Z" or a "+hh:mm" offset. The error is plain, its text says what was wrong.
Result<Time> ParseRFC3339(std::string_view text);

// 2024-03-05 14:07:09.123456789+01:00 (fraction as above, always a numeric offset).
std::string FormatSqlTime(const Time& time);
// What databases hand back: a trailing "Z" is dropped, then date and time with a blank or "T",
// to the minute, second or fraction, with or without an offset (+hh:mm, +hhmm, +hh, or preceded by
// a blank); a form without an offset is UTC; the date alone is midnight UTC.
Result<Time> ParseSqlTime(std::string_view text);

}  // namespace quorvel
