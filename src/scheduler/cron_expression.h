// Schedule expressions: six cron fields (second minute hour day-of-month month day-of-week) or the
// interval descriptor "@every <duration>", and the next time each one is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace quorvel::scheduler {

class CronExpression {
 public:
  // Each cron field is "*", a number, a range "a-b", a step "*/n" or "a-b/n", or a comma list of
  // these; day of week 0 is Sunday. When both day fields are restricted, a day matches when either
  // does. "@every" takes a positive whole number of seconds written as a duration ("7m", "90s",
  // "1h30m"). Errors are plain and name the field and the value that is wrong.
  static Result<CronExpression> Parse(std::string_view text);

  // The first due time strictly after `after`, in whole seconds. Cron fields are read in the host's
  // local time zone: a local time that a spring clock change skips does not run that day, and a
  // local time that an autumn change repeats runs once, at its first occurrence, unless the hour
  // field is "*": such an expression runs through the repeated hour both times. Nothing when no
  // time within five years matches (such as 30 February). "@every N" is `after` + N.
  std::optional<Time> Next(const Time& after) const;

  // The interval of an "@every" expression; nothing for cron fields.
  std::optional<std::chrono::seconds> Interval() const { return interval_; }

 private:
  CronExpression() = default;

  bool DayMatches(std::chrono::year_month_day day) const;

  // Bit v is set when the value v matches.
  std::uint64_t seconds_ = 0;
  std::uint64_t minutes_ = 0;
  std::uint64_t hours_ = 0;
  std::uint64_t days_of_month_ = 0;  // 1..31
  std::uint64_t months_ = 0;         // 1..12
  std::uint64_t days_of_week_ = 0;   // 0 = Sunday
  bool any_hour_ = false;            // the field was "*"
  bool any_day_of_month_ = false;    // the field was "*"
  bool any_day_of_week_ = false;
  std::optional<std::chrono::seconds> interval_;
};

}  // namespace quorvel::scheduler
