/*
 * Turns the licensing service's date strings into Time values and writes them back as RFC 3339.
 * The Take helpers each cut what they matched off the front of one string_view and leave it alone
 * on failure, so ParseServiceTime is a chain of them in the order of the format. The fields it
 * collects are put together again as RFC 3339 text, and ParseRFC3339 builds the Time from that.
 * Both reading functions end in this one path, and nothing is kept between calls.
 */
#include "license/service_time.h"

#include <array>
#include <cstdio>

#include "base/json_fields.h"

namespace quorvel::license {
namespace {

// "Tue Mar 05 2024 14:07:09 GMT+0100".

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Or-ing 0x20 folds the case of ASCII letters, so "TUE" and "tue" both equal "Tue". The names
// compared with hold letters only, and no other character folds onto a letter.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Returns the index of the name at the front of `text` and consumes it, or -1.
template <std::size_t N>
int TakeName(std::string_view& text, const std::array<std::string_view, N>& names) {
  if (text.size() < 3) return -1;
  for (std::size_t i = 0; i < N; ++i) {
    // Exactly three characters are taken: "Tuesday" leaves "sday" and fails at the space the
    // caller expects next.
    if (SameLetters(text.substr(0, 3), names[i])) {
      text.remove_prefix(3);
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Between `min_digits` and `max_digits` digits.
bool TakeNumber(std::string_view& text, std::size_t min_digits, std::size_t max_digits,
                int& value) {
  std::size_t count = 0;
  int result = 0;
  while (count < max_digits && count < text.size() && IsDigit(text[count])) {
    result = result * 10 + (text[count] - '0');
    ++count;
  }
  // Surplus digits stay in the text: with a maximum of 2, "123" gives 12 and leaves "3", which the
  // caller's next check refuses. Callers ask for at most four digits, so `result` cannot overflow.
  if (count < min_digits) return false;
  text.remove_prefix(count);
  value = result;
  return true;
}

Result<Time> ParseServiceTime(std::string_view original, bool two_digit_day) {
  auto fail = [original](std::string_view reason) {
    return Fail(Error::Plain(Sprintf("parsing time %q: %s", original, reason)));
  };
  std::string_view text = original;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, offset = 0;
  // The weekday only has to be a known name; its index is dropped and not compared with the date.
  if (TakeName(text, kWeekdays) < 0 || !TakeLiteral(text, " ")) {
    return fail("expected a weekday such as \"Tue\"");
  }
  // Adding 1 turns the index into the month number and the -1 of a failed match into 0.
  const int month = TakeName(text, kMonths) + 1;
  if (month == 0 || !TakeLiteral(text, " ")) return fail("expected a month such as \"Mar\"");
  if (!TakeNumber(text, two_digit_day ? 2 : 1, 2, day) || !TakeLiteral(text, " ")) {
    return fail(two_digit_day ? "expected a two-digit day of the month"
                              : "expected a one- or two-digit day of the month");
  }
  if (!TakeNumber(text, 4, 4, year) || !TakeLiteral(text, " ")) {
    return fail("expected a four-digit year");
  }
  if (!TakeNumber(text, 2, 2, hour) || !TakeLiteral(text, ":") || !TakeNumber(text, 2, 2, minute) ||
      !TakeLiteral(text, ":") || !TakeNumber(text, 2, 2, second) || !TakeLiteral(text, " ")) {
    return fail("expected a time such as \"14:07:09\"");
  }
  const int sign = TakeLiteral(text, "GMT+") ? 1 : (TakeLiteral(text, "GMT-") ? -1 : 0);
  if (sign == 0 || !TakeNumber(text, 4, 4, offset)) {
    return fail("expected GMT and a signed four-digit offset such as \"GMT+0100\"");
  }
  if (!text.empty()) return fail("unexpected text after the offset");
  if (offset / 100 > 23 || offset % 100 > 59) return fail("time zone offset out of range");
  // The four digits were read as one number: "+0130" is 130, split into 1 hour and 30 minutes,
  // which makes 5400 seconds.
  const int offset_seconds = sign * (offset / 100 * 3600 + offset % 100 * 60);
  const char sign_char = sign < 0 ? '-' : '+';
  // The calendar checks (day within the month, hour below 24, ...) are the RFC 3339 parser's.
  char rfc3339[96];
  std::snprintf(rfc3339, sizeof rfc3339, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month,
                day, hour, minute, second, sign_char, offset / 100, offset % 100);
  auto parsed = ParseRFC3339(rfc3339);
  if (!parsed) {
    std::string_view reason = parsed.error().Text();
    // Keeps only the reason after the last ": ", so that the message quotes the service's text and
    // not the RFC 3339 string built here.
    reason.remove_prefix(reason.rfind(": ") + 2);
    return fail(reason);
  }
  parsed->offset_seconds = offset_seconds;
  return parsed;
}

}  // namespace

Result<CustomTime> UnmarshalCustomTime(std::string_view raw_json) {
  // The raw value without its first and last character (the quotes of a JSON string); whatever
  // else it is fails the form check below with the same error.
  const std::string_view text =
      raw_json.size() >= 2 ? raw_json.substr(1, raw_json.size() - 2) : std::string_view();
  auto parsed = ParseServiceTime(text, true);
  // This pass takes days of one or two digits; when both passes fail, its error is the one
  // reported.
  if (!parsed) parsed = ParseServiceTime(text, false);
  if (!parsed) return Fail(Error::Plain(Sprintf("failed to parse time: %v", parsed.error())));
  return CustomTime{*parsed};
}

Result<CustomTime> CustomTimeFromJson(const nlohmann::json& value) {
  // Going through the JSON text gives values of other types the same error: null becomes "ul" once
  // its ends are cut, and fails at the weekday.
  return UnmarshalCustomTime(json_fields::Dump(nlohmann::ordered_json(value)));
}

// The text written here cannot be read by UnmarshalCustomTime, because RFC 3339 begins with the
// year and not with a weekday.
std::string MarshalCustomTime(const CustomTime& time) {
  return json_fields::Dump(CustomTimeToJson(time));
}

nlohmann::json CustomTimeToJson(const CustomTime& time) { return FormatRFC3339(time); }

}  // namespace quorvel::license
