/*
 * Parses six-field schedule expressions and "@every" intervals, and finds the next instant at
 * which one is due. Parse turns each field into a 64-bit mask with one bit per allowed value, and
 * notes which of the hour and day fields were a plain star. Next then takes one of three ways: it
 * adds the interval, steps through the coming seconds for an every-hour expression, or walks the
 * calendar and converts wall times with FirstInstantOf. Fields are matched against the host's
 * local time, so clock changes shape both searches.
 */
#include "scheduler/cron_expression.h"

#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/format.h"

namespace quorvel::scheduler {
namespace {

using namespace std::chrono;

// Both bounds are inclusive, and the name is what error messages call the field.
struct FieldSpec {
  const char* name;
  int min;
  int max;
};

// The order is that of the words in an expression and of the mask pointers in Parse; all three
// must change together. Day-of-week counts from Sunday as 0, so 7 is refused. No maximum may
// exceed 63, the last bit of a mask.
constexpr FieldSpec kFields[] = {
    {"second", 0, 59},       {"minute", 0, 59}, {"hour", 0, 23},
    {"day-of-month", 1, 31}, {"month", 1, 12},  {"day-of-week", 0, 6},
};

// How far an expression for every hour is searched instant by instant: its minute and second
// come round within an hour, and a clock change adds at most one more.
constexpr std::time_t kEveryHourWindow = 2 * 3600 + 60;
// How far Next looks before it decides that an expression never matches: past any leap day.
constexpr int kSearchDays = 5 * 366 + 1;

// Empty parts are kept: "1,,2" gives "1", "" and "2", and an empty text gives one empty part.
// ParseField relies on this to refuse stray commas.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Unlike Split, runs of spaces and tabs count as one separator and blanks at either end are
// ignored. The words are views into `text`, which must outlive them.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    auto end = text.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

Error FieldError(const FieldSpec& spec, std::string_view field, const std::string& detail) {
  return Error::Plain(Sprintf("%s field %q: %s", spec.name, field, detail));
}

Result<int> ParseNumber(const FieldSpec& spec, std::string_view field, std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return std::unexpected(FieldError(spec, field, Sprintf("%q is not a number", text)));
  }
  // from_chars moves its end past all the digits even when the value does not fit an int, so
  // 99999999999 passes the check above and is reported here as out of range.
  if (ec == std::errc::result_out_of_range || value < spec.min || value > spec.max) {
    return std::unexpected(
        FieldError(spec, field, Sprintf("%s is out of range %d-%d", text, spec.min, spec.max)));
  }
  return value;
}

// The values one field matches, bit v for the value v.
Result<std::uint64_t> ParseField(const FieldSpec& spec, std::string_view field) {
  std::uint64_t mask = 0;
  for (auto item : Split(field, ',')) {
    if (item.empty()) return std::unexpected(FieldError(spec, field, "empty list item"));
    auto slash = item.find('/');
    auto range = item.substr(0, slash);
    int step = 1;
    if (slash != std::string_view::npos) {
      auto step_text = item.substr(slash + 1);
      int value = 0;
      auto [end, ec] =
          std::from_chars(step_text.data(), step_text.data() + step_text.size(), value);
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size()) {
        return std::unexpected(
            FieldError(spec, field, Sprintf("step %q is not a number", step_text)));
      }
      if (value < 1) return std::unexpected(FieldError(spec, field, "step must be at least 1"));
      step = value;
      // A single number with a step, such as "5/10", is refused here, as is a step with nothing
      // before it.
      if (range != "*" && range.find('-') == std::string_view::npos) {
        return std::unexpected(FieldError(spec, field, "a step needs a star or a range before it"));
      }
    }
    int low = spec.min;
    int high = spec.max;
    if (range != "*") {
      auto dash = range.find('-');
      auto first = ParseNumber(spec, field, range.substr(0, dash));
      if (!first) return std::unexpected(first.error());
      // A lone number is a range of one value; `high` moves only when a dash follows.
      low = high = *first;
      if (dash != std::string_view::npos) {
        auto last = ParseNumber(spec, field, range.substr(dash + 1));
        if (!last) return std::unexpected(last.error());
        high = *last;
        if (low > high) {
          return std::unexpected(
              FieldError(spec, field, Sprintf("range start %d is after its end %d", low, high)));
        }
      }
    }
    // The shifted one has to be 64 bits wide, since v goes up to 59.
    for (int v = low; v <= high; v += step) mask |= std::uint64_t{1} << v;
  }
  return mask;
}

// `value` must be below 64. A leap second shown as 60 is within that and finds no bit set, as the
// second field ends at 59.
bool Has(std::uint64_t mask, unsigned value) { return (mask >> value) & 1U; }

// Only the seconds are filled in; the other members, offset_seconds among them, keep their
// defaults.
Time FromUnix(std::int64_t seconds) {
  Time time;
  time.seconds = sys_seconds(std::chrono::seconds(seconds));
  return time;
}

// The first instant at which the local wall clock shows this date and time; nothing when the
// local zone skips it.
std::optional<std::time_t> FirstInstantOf(year_month_day day, int hour, int minute, int second) {
  std::optional<std::time_t> first;
  // A wall time that an autumn change repeats exists once with each flag, so both are tried and
  // the earlier instant wins. If 02:30 comes round twice, the summer-time one is returned.
  for (int dst : {0, 1}) {
    std::tm wall{};
    wall.tm_year = static_cast<int>(day.year()) - 1900;
    wall.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
    wall.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
    wall.tm_hour = hour;
    wall.tm_min = minute;
    wall.tm_sec = second;
    wall.tm_isdst = dst;
    // mktime rewrites its argument, so the comparison below needs this copy of the date that was
    // asked for.
    std::tm asked = wall;
    std::time_t instant = std::mktime(&wall);
    if (instant == static_cast<std::time_t>(-1)) continue;
    std::tm shown{};
    if (localtime_r(&instant, &shown) == nullptr) continue;
    // mktime moves a time the zone skips, or a flag the zone does not use, to another wall time.
    if (shown.tm_year != asked.tm_year || shown.tm_mon != asked.tm_mon ||
        shown.tm_mday != asked.tm_mday || shown.tm_hour != hour || shown.tm_min != minute ||
        shown.tm_sec != second || (shown.tm_isdst > 0) != (dst > 0)) {
      continue;
    }
    if (!first || instant < *first) first = instant;
  }
  return first;
}

}  // namespace

Result<CronExpression> CronExpression::Parse(std::string_view text) {
  auto fail = [&](const Error& error) -> Result<CronExpression> {
    return std::unexpected(Error::Wrap(error, "schedule expression %q: %w", text));
  };
  CronExpression expression;
  auto words = Words(text);
  // An empty expression skips this branch and is refused below as having 0 fields.
  if (!words.empty() && words[0].starts_with('@')) {
    if (words[0] != "@every") {
      return fail(Error::Plain(
          Sprintf("unknown descriptor %q (only \"@every <duration>\" is supported)", words[0])));
    }
    if (words.size() != 2) return fail(Error::Plain("@every takes one duration, such as \"5m\""));
    auto duration = ParseDuration(words[1]);
    if (!duration) return fail(Error::Plain(Sprintf("%q is not a duration", words[1])));
    if (*duration <= nanoseconds::zero()) {
      return fail(Error::Plain(Sprintf("the interval %q must be positive", words[1])));
    }
    // Instants are whole seconds here, so "1500ms" is refused rather than rounded.
    if (*duration % std::chrono::seconds(1) != nanoseconds::zero()) {
      return fail(
          Error::Plain(Sprintf("the interval %q is not a whole number of seconds", words[1])));
    }
    expression.interval_ = duration_cast<std::chrono::seconds>(*duration);
    return expression;
  }
  if (words.size() != std::size(kFields)) {
    return fail(Error::Plain(
        Sprintf("expected 6 fields (second minute hour day-of-month month day-of-week), found %d",
                words.size())));
  }
  std::uint64_t* masks[] = {&expression.seconds_, &expression.minutes_,
                            &expression.hours_,   &expression.days_of_month_,
                            &expression.months_,  &expression.days_of_week_};
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto mask = ParseField(kFields[i], words[i]);
    if (!mask) return fail(mask.error());
    *masks[i] = *mask;
  }
  // The flags go by the text, not the mask: "0-23" sets the same bits as "*" but does not count as
  // any hour. Likewise "1-31" next to a weekday makes DayMatches accept every day of the month,
  // because the two day fields are then alternatives.
  expression.any_hour_ = words[2] == "*";
  expression.any_day_of_month_ = words[3] == "*";
  expression.any_day_of_week_ = words[5] == "*";
  return expression;
}

// The month must always match. With both day fields restricted, either is enough: "0 0 0 13 * 5"
// is due on every 13th and on every Friday. With one a star, the other decides; with both, the
// weekday mask is full and every day passes.
bool CronExpression::DayMatches(year_month_day day) const {
  if (!Has(months_, static_cast<unsigned>(day.month()))) return false;
  bool by_month_day = Has(days_of_month_, static_cast<unsigned>(day.day()));
  bool by_week_day = Has(days_of_week_, weekday(sys_days(day)).c_encoding());
  if (any_day_of_month_) return by_week_day;
  if (any_day_of_week_) return by_month_day;
  return by_month_day || by_week_day;
}

std::optional<Time> CronExpression::Next(const Time& after) const {
  std::time_t start = after.seconds.time_since_epoch().count();
  // The interval counts from `after` and is not aligned to the clock: "@every 5m" after 10:00:07
  // gives 10:05:07.
  if (interval_) return FromUnix(start + interval_->count());

  std::tm wall{};
  if (localtime_r(&start, &wall) == nullptr) return std::nullopt;
  if (any_hour_) {
    // An expression for every hour (the lease expiry's "every 10 seconds", say) runs through an
    // hour that an autumn change repeats, both times: it is searched instant by instant over the
    // next two hours, which hold its next time whenever today's date matches.
    for (std::time_t instant = start + 1; instant <= start + kEveryHourWindow; ++instant) {
      std::tm shown{};
      if (localtime_r(&instant, &shown) == nullptr) break;
      if (!Has(seconds_, shown.tm_sec) || !Has(minutes_, shown.tm_min)) continue;
      year_month_day day(year(shown.tm_year + 1900), month(static_cast<unsigned>(shown.tm_mon + 1)),
                         std::chrono::day(static_cast<unsigned>(shown.tm_mday)));
      if (DayMatches(day)) return FromUnix(instant);
    }
  }
  // Days are counted as calendar dates, so a local day of 23 or 25 hours still moves the search on
  // by exactly one date.
  sys_days first_day = sys_days(
      year_month_day(year(wall.tm_year + 1900), month(static_cast<unsigned>(wall.tm_mon + 1)),
                     std::chrono::day(static_cast<unsigned>(wall.tm_mday))));
  // Times of the first day are only candidates after the wall time of `after`; later wall times
  // can still be earlier instants (an autumn change repeats an hour), which the check on the
  // instant below skips.
  int start_of_day = wall.tm_hour * 3600 + wall.tm_min * 60 + wall.tm_sec;
  for (int offset = 0; offset <= kSearchDays; ++offset) {
    year_month_day day(first_day + days(offset));
    if (!DayMatches(day)) continue;
    int earliest = offset == 0 ? start_of_day + 1 : 0;
    for (int hour = 0; hour < 24; ++hour) {
      // Hours and minutes that end before `earliest` are passed over whole. After 10:20:30,
      // `earliest` is 37231: hour 9 ends at 35999 and is skipped, minute 10:19 ends at 37199 and
      // is skipped, and 10:20:31 is the first second tried.
      if (!Has(hours_, hour) || hour * 3600 + 3599 < earliest) continue;
      for (int minute = 0; minute < 60; ++minute) {
        if (!Has(minutes_, minute) || hour * 3600 + minute * 60 + 59 < earliest) continue;
        for (int second = 0; second < 60; ++second) {
          if (!Has(seconds_, second) || hour * 3600 + minute * 60 + second < earliest) continue;
          auto instant = FirstInstantOf(day, hour, minute, second);
          // A time skipped in spring has no instant, and the loops go on to the next candidate. In
          // autumn, with `after` in the second 02:10, 02:30 maps to its first showing 40 minutes
          // earlier and is passed over, so it does not come due twice.
          if (instant && *instant > start) return FromUnix(*instant);
        }
      }
    }
  }
  // Reached, for example, by "0 0 0 30 2 *", since February has no 30th.
  return std::nullopt;
}

}  // namespace quorvel::scheduler
