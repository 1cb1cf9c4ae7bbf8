/*
 * Converts between instants, calendar fields and text with integer arithmetic. A Time holds UTC
 * seconds, nanoseconds and a written offset: formatting adds the offset, cut to whole minutes,
 * before CivilFromSeconds splits the sum into fields, and parsing subtracts it after
 * DaysFromCivil. Both parsers fill a Fields through a Scanner and hand it to Assemble for the
 * range checks, so shape errors are reported before range errors. ToSys and AddClamped hold
 * results at the ends of their ranges, while Add does not.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace quorvel {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Proleptic Gregorian calendar on 64-bit day numbers (days since 1970-01-01), so that no
// representable second, however far from now, overflows the conversion.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
  // falls in era -1, as year 399 of it.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // (153 * m + 2) / 5 gives the days before month m counted from March: 0, 31, 61 for March,
  // April, May.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 days make 400 years, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 the era is 4 and day_of_era 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146'097 + day_of_era - 719'468;
}

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
};

Civil CivilFromSeconds(std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // Makes the remainder non-negative for times before 1970: second -1 becomes day -1 and 86399,
  // that is 23:59:59 on 1969-12-31.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;
  // The corrections take leap days out before dividing by 365. On the era's last day, 146096, they
  // give 146096 - 100 + 4 - 1 = 145999, hence year 399 and not 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  Civil civil{};
  civil.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  // mp counts from March, so 10 and 11 are January and February, which also move the year on by
  // one below.
  civil.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  civil.year = year_of_era + era * 400 + (civil.month <= 2 ? 1 : 0);
  civil.hour = static_cast<int>(rest / 3600);
  civil.minute = static_cast<int>(rest / 60 % 60);
  civil.second = static_cast<int>(rest % 60);
  return civil;
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, since it indexes the table; Assemble checks that first.
int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Only whole minutes can be written as an offset; dropping the rest for both the clock and the
// written zone keeps the written text the same instant.
std::int32_t WrittenOffsetMinutes(const Time& time) { return time.offset_seconds / 60; }

void AppendDateTime(std::string& out, const Time& time, char separator) {
  const std::int64_t local =
      time.seconds.time_since_epoch().count() + std::int64_t{WrittenOffsetMinutes(time)} * 60;
  const Civil c = CivilFromSeconds(local);
  char buffer[96];
  // Years outside 0..9999 cannot be written in RFC 3339; they keep a sign and all their digits.
  const auto year = static_cast<long long>(c.year);
  // The sign is written apart because the width in %04lld would count it: year -5 becomes "-0005",
  // not "-005".
  int length = year < 0 ? std::snprintf(buffer, sizeof buffer, "-%04lld", -year)
                        : std::snprintf(buffer, sizeof buffer, "%04lld", year);
  out.append(buffer, static_cast<std::size_t>(length));
  length = std::snprintf(buffer, sizeof buffer, "-%02d-%02d%c%02d:%02d:%02d", c.month, c.day,
                         separator, c.hour, c.minute, c.second);
  out.append(buffer, static_cast<std::size_t>(length));
}

void AppendFraction(std::string& out, std::int32_t nanos) {
  if (nanos <= 0) return;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09d", static_cast<int>(nanos));
  // Nine padded digits keep the leading zeros: 5000000 becomes "005000000" and is cut to ".005".
  // The cut stops because a non-zero value has a non-zero digit.
  std::string_view fraction(digits, 9);
  while (fraction.back() == '0') fraction.remove_suffix(1);
  out += '.';
  out += fraction;
}

void AppendOffset(std::string& out, std::int32_t offset_minutes) {
  char buffer[32];
  // Sign and magnitude are split so that -30 minutes gives "-00:30"; the hour alone, 0, would lose
  // the sign.
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  const int length = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d",
                                   offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  out.append(buffer, static_cast<std::size_t>(length));
}

// A cursor over the text being parsed; every reader advances only on success.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return position_ == text_.size(); }
  bool Peek(char c) const { return position_ < text_.size() && text_[position_] == c; }
  bool PeekDigit() const {
    return position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9';
  }
  bool Accept(char c) {
    if (!Peek(c)) return false;
    ++position_;
    return true;
  }
  // Exactly `count` digits.
  bool Digits(int count, int& value) {
    // position_ never passes the end, so the subtraction cannot wrap.
    if (text_.size() - position_ < static_cast<std::size_t>(count)) return false;
    int result = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[position_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      result = result * 10 + (c - '0');
    }
    position_ += static_cast<std::size_t>(count);
    value = result;
    return true;
  }
  // One or more digits after the decimal point, as nanoseconds; digits past the ninth are dropped.
  bool Fraction(std::int32_t& nanos) {
    if (!PeekDigit()) return false;
    std::int32_t result = 0;
    int used = 0;
    while (PeekDigit()) {
      // Nine digits fit in 32 bits, so capping here also prevents overflow; later digits are still
      // consumed.
      if (used < 9) {
        result = result * 10 + (text_[position_] - '0');
        ++used;
      }
      ++position_;
    }
    // Pads a short fraction to nanoseconds: "5" ends as 500000000.
    for (; used < 9; ++used) result *= 10;
    nanos = result;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

struct Fields {
  // The defaults stand for what a text leaves out: a bare SQL date becomes midnight with offset
  // zero.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;
};

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::Plain(Sprintf("parsing time %q: %s", text, reason));
}

// Range checks shared by both parsers; the text is only used for the message.
Result<Time> Assemble(std::string_view text, const Fields& f) {
  if (f.month < 1 || f.month > 12) return Fail(ParseError(text, "month out of range"));
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month)) {
    return Fail(ParseError(text, "day out of range"));
  }
  if (f.hour > 23) return Fail(ParseError(text, "hour out of range"));
  if (f.minute > 59) return Fail(ParseError(text, "minute out of range"));
  // A leap second written as :60 is refused.
  if (f.second > 59) return Fail(ParseError(text, "second out of range"));
  const std::int64_t local = DaysFromCivil(f.year, f.month, f.day) * kSecondsPerDay +
                             std::int64_t{f.hour} * 3600 + std::int64_t{f.minute} * 60 + f.second;
  Time time;
  // Local clock to UTC: 15:07 at +01:00 is stored as 14:07.
  time.seconds = std::chrono::sys_seconds(std::chrono::seconds(local - f.offset_seconds));
  time.nanos = f.nanos;
  time.offset_seconds = f.offset_seconds;
  return time;
}

// A signed "hh:mm" offset; `lenient` also takes "hhmm" and "hh" alone, as databases write them.
bool ReadOffset(Scanner& scan, bool lenient, Fields& f, bool& in_range) {
  // On failure the scanner may already have moved; both callers then reject the whole text.
  const int sign = scan.Accept('-') ? -1 : (scan.Accept('+') ? 1 : 0);
  if (sign == 0) return false;
  int hours = 0, minutes = 0;
  if (!scan.Digits(2, hours)) return false;
  if (scan.Accept(':')) {
    if (!scan.Digits(2, minutes)) return false;
  } else if (!lenient || (scan.PeekDigit() && !scan.Digits(2, minutes))) {
    return false;
  }
  // Reported apart from the return value so that "+25:00" gets the range message rather than the
  // shape message.
  in_range = hours <= 23 && minutes <= 59;
  f.offset_seconds = sign * (hours * 3600 + minutes * 60);
  return true;
}

}  // namespace

Time Time::FromSys(std::chrono::system_clock::time_point point) {
  // floor, not truncation, keeps nanos non-negative before 1970: -0.25 s becomes second -1 and
  // 750000000.
  const auto whole = std::chrono::floor<std::chrono::seconds>(point);
  Time time;
  time.seconds = std::chrono::sys_seconds(whole.time_since_epoch());
  time.nanos = static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(point - whole).count());
  return time;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using Clock = std::chrono::system_clock;
  using Rep = Clock::duration::rep;
  constexpr Rep kPerSecond =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  const std::int64_t s = seconds.time_since_epoch().count();
  // The clock's range is far smaller than Time's (about 1678..2262 at nanoseconds): saturate
  // rather than overflow, so the zero time maps to the earliest point the clock has.
  if (s >= std::numeric_limits<Rep>::max() / kPerSecond) return Clock::time_point::max();
  if (s <= std::numeric_limits<Rep>::min() / kPerSecond) return Clock::time_point::min();
  // The checks above leave a full second free, so adding nanos cannot overflow.
  return Clock::time_point(Clock::duration(
      s * kPerSecond +
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos)).count()));
}

Time Time::In(std::int32_t offset) const {
  Time time = *this;
  time.offset_seconds = offset;
  return time;
}

// The zone's offset at that instant is used, so summer time follows the date; if the conversion
// fails the offset is zero.
Time Time::InLocalZone() const {
  std::time_t at = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) return In(0);
  return In(static_cast<std::int32_t>(local.tm_gmtoff));
}

Time AddClamped(const Time& time, std::int64_t count, std::chrono::seconds unit) {
  // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
  constexpr std::int64_t kFirst = Time::kZeroSeconds;
  constexpr std::int64_t kLast = 253402300799;
  // 128 bits hold the product of two 64-bit numbers plus the start, so the comparison sees the
  // true sum. The written offset is kept, and nanos too unless the result is clamped.
  __int128 seconds = static_cast<__int128>(time.seconds.time_since_epoch().count()) +
                     static_cast<__int128>(count) * unit.count();
  Time result = time;
  if (seconds < kFirst) {
    result.seconds = std::chrono::sys_seconds(std::chrono::seconds(kFirst));
    result.nanos = 0;
  } else if (seconds > kLast) {
    result.seconds = std::chrono::sys_seconds(std::chrono::seconds(kLast));
    result.nanos = 999999999;
  } else {
    result.seconds =
        std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  }
  return result;
}

Time Time::Add(std::chrono::nanoseconds delta) const {
  Time time = *this;
  // The remainder takes delta's sign, so the sum lies between -999999999 and 1999999998 and one
  // carry is enough. Adding -1 ns to nanos 0 gives -1, stored as 999999999 with carry -1.
  std::int64_t nanos_sum = std::int64_t{nanos} + delta.count() % kNanosPerSecond;
  std::int64_t carry = delta.count() / kNanosPerSecond;
  if (nanos_sum >= kNanosPerSecond) {
    nanos_sum -= kNanosPerSecond;
    ++carry;
  } else if (nanos_sum < 0) {
    nanos_sum += kNanosPerSecond;
    --carry;
  }
  time.seconds += std::chrono::seconds(carry);
  time.nanos = static_cast<std::int32_t>(nanos_sum);
  return time;
}

std::string FormatRFC3339(const Time& time) {
  std::string out;
  out.reserve(36);
  AppendDateTime(out, time, 'T');
  AppendFraction(out, time.nanos);
  // Tested in whole minutes: an offset of 30 seconds counts as zero and is written "Z".
  const std::int32_t offset = WrittenOffsetMinutes(time);
  if (offset == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  Scanner scan(text);
  Fields f;
  bool offset_in_range = true;
  // The && chain reads left to right and stops at the first mismatch. A '.' must be followed by a
  // digit, and AtEnd refuses trailing text.
  const bool shaped =
      scan.Digits(4, f.year) && scan.Accept('-') && scan.Digits(2, f.month) && scan.Accept('-') &&
      scan.Digits(2, f.day) && scan.Accept('T') && scan.Digits(2, f.hour) && scan.Accept(':') &&
      scan.Digits(2, f.minute) && scan.Accept(':') && scan.Digits(2, f.second) &&
      (!scan.Accept('.') || scan.Fraction(f.nanos)) &&
      (scan.Accept('Z') || ReadOffset(scan, false, f, offset_in_range)) && scan.AtEnd();
  if (!shaped) {
    return Fail(ParseError(text, "not an RFC 3339 date and time"));
  }
  if (!offset_in_range) return Fail(ParseError(text, "time zone offset out of range"));
  return Assemble(text, f);
}

std::string FormatSqlTime(const Time& time) {
  std::string out;
  out.reserve(36);
  AppendDateTime(out, time, ' ');
  AppendFraction(out, time.nanos);
  AppendOffset(out, WrittenOffsetMinutes(time));
  return out;
}

Result<Time> ParseSqlTime(std::string_view text) {
  std::string_view body = text;
  // Dropped before scanning, so a text ending in "+01:00Z" still has its numeric offset applied.
  // Messages quote the full text.
  if (!body.empty() && body.back() == 'Z') body.remove_suffix(1);
  Scanner scan(body);
  Fields f;
  bool offset_in_range = true;
  bool shaped = scan.Digits(4, f.year) && scan.Accept('-') && scan.Digits(2, f.month) &&
                scan.Accept('-') && scan.Digits(2, f.day);
  if (shaped && !scan.AtEnd()) {
    shaped = (scan.Accept(' ') || scan.Accept('T')) && scan.Digits(2, f.hour) && scan.Accept(':') &&
             scan.Digits(2, f.minute);
    if (shaped && scan.Accept(':')) {
      shaped = scan.Digits(2, f.second) && (!scan.Accept('.') || scan.Fraction(f.nanos));
    }
    if (shaped && !scan.AtEnd()) {
      // The blank is optional, but once anything follows the time an offset must: a trailing blank
      // alone is refused.
      scan.Accept(' ');
      shaped = ReadOffset(scan, true, f, offset_in_range);
    }
    shaped = shaped && scan.AtEnd();
  }
  if (!shaped) return Fail(ParseError(text, "not a date and time form of the database"));
  if (!offset_in_range) return Fail(ParseError(text, "time zone offset out of range"));
  return Assemble(text, f);
}

}  // namespace quorvel
