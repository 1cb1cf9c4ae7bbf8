/*
 * Answers the administrators' questions about usage from what the storage layer has recorded.
 * LicenseUsage checks the parameters, lays out one empty point per step with StepStart and
 * NextStepStart, and only then reads the hourly rows and folds each into its point; ToJson and
 * ToCsv render the result. RecentDenials and UsageSummary read their own figures and build JSON
 * directly. All three readers flush pending events first and ignore the flush's result, so a
 * failed flush does not refuse the answer. Bad parameters become 400 errors through BadParameter,
 * while storage errors pass through unchanged.
 */
#include "core/usage.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/format.h"
#include "core/seat_pool.h"

namespace quorvel::core {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::chrono::hours kDefaultRange{24 * 7};

std::int64_t UnixSeconds(const Time& time) { return time.seconds.time_since_epoch().count(); }

Time FromUnix(std::int64_t seconds) {
  return Time::FromSys(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// Splits microseconds so that the fraction is never negative, as C++ division rounds toward zero.
// For -1 the division gives 0 seconds and rest -1, which is corrected to second -1 and 999,999
// microseconds, that is 999,999,000 nanoseconds.
Time FromMicros(std::int64_t micros) {
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  Time time = FromUnix(seconds);
  time.nanos = static_cast<std::int32_t>(rest * 1000);
  return time;
}

Error BadParameter(std::string_view name, const std::string& message) {
  return Error(400, codes::kInvalidParameter, Sprintf("%s: %s", name, message));
}

Result<Time> TimeParameter(std::string_view name, const std::optional<std::string>& text,
                           const Time& fallback) {
  // Only an absent parameter takes the fallback; a text that was given but does not parse is
  // refused, never replaced by the default.
  if (!text) return fallback;
  auto parsed = ParseRFC3339(*text);
  if (!parsed) {
    return Fail(BadParameter(name, Sprintf("%q is not an RFC 3339 time", *text)));
  }
  return *parsed;
}

// The range asked for (`from` left out: `span` before `to`, or the beginning of time); `from`
// after `to` is refused.
Result<std::pair<Time, Time>> Range(const std::optional<std::string>& from_text,
                                    const std::optional<std::string>& to_text,
                                    const Time& default_to,
                                    std::optional<std::chrono::hours> span) {
  // `to` is settled first because the default of `from` is counted back from it: with only `to`
  // given, the range is the `span` that ends there.
  auto to = TimeParameter("to", to_text, default_to);
  if (!to) return Fail(to.error());
  auto from = TimeParameter("from", from_text, span ? to->Add(-*span) : Time{});
  if (!from) return Fail(from.error());
  // Equal bounds pass. In hourly steps, 10:30 to 10:30 still yields the 10:00 point, while 10:00
  // to 10:00 yields none.
  if (*from > *to) {
    return Fail(BadParameter(
        "from", Sprintf("%s is after to (%s)", FormatRFC3339(*from), FormatRFC3339(*to))));
  }
  return std::pair{*from, *to};
}

Result<std::int64_t> IntegerParameter(std::string_view name, const std::string& text) {
  std::int64_t value = 0;
  // from_chars skips no spaces, accepts no plus sign and reports overflow as an error. It stops
  // quietly at the first foreign character, so the end is compared too: "12x" parses as 12 but is
  // refused.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(BadParameter(name, Sprintf("%q is not an integer", text)));
  }
  return value;
}

// An unknown licence is the client's mistake here: a 400 naming the parameter.
Result<license::LicenseData> KnownLicense(const storage::DBStorage& storage, std::int64_t id) {
  auto data = storage.LoadLicenseByID(id);
  if (!data) {
    // Only a structured 404 is turned into the client's 400. Any other storage failure keeps its
    // own status, so a server fault is not blamed on the parameter.
    if (data.error().IsStructured() && data.error().Status() == 404) {
      return Fail(BadParameter("license_id", Sprintf("no licence %d is stored", id)));
    }
    return Fail(data.error());
  }
  return data;
}

std::tm LocalTime(const Time& time) {
  const std::time_t seconds = static_cast<std::time_t>(UnixSeconds(time));
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Relies on mktime to carry fields that are out of range, which lets callers do plain arithmetic
// on days and months: 32 January becomes 1 February, and month index 12 becomes January of the
// next year.
Time FromLocal(std::tm local) {
  local.tm_isdst = -1;  // the zone's rule for that date decides
  return FromUnix(static_cast<std::int64_t>(std::mktime(&local)));
}

}  // namespace

Time StepStart(const Time& time, std::string_view step) {
  if (step == "1h") {
    const std::int64_t s = UnixSeconds(time);
    // The double remainder rounds down for times before 1970 as well: for s = -1 the inner
    // remainder is -1, the outer one 3599, and the result is -3600 rather than 0.
    return FromUnix(s - (((s % kHour) + kHour) % kHour));
  }
  std::tm local = LocalTime(time);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // tm_wday counts from Sunday as 0, so Monday goes back 0 days and Sunday 6. The day may drop
  // below 1: Wednesday the 2nd gives day 0, which FromLocal turns into the last day of the
  // previous month.
  if (step == "1w") local.tm_mday -= (local.tm_wday + 6) % 7;  // back to Monday
  if (step == "1mo") local.tm_mday = 1;
  return FromLocal(local);
}

// Steps longer than an hour advance by calendar fields, not by a fixed number of seconds, so a day
// of 23 or 25 hours at a clock change still ends at local midnight. A step name outside the four
// would leave the date where it is, which is why LicenseUsage checks the name before it loops.
Time NextStepStart(const Time& start, std::string_view step) {
  if (step == "1h") return FromUnix(UnixSeconds(start) + kHour);
  std::tm local = LocalTime(start);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  if (step == "1d") local.tm_mday += 1;
  if (step == "1w") local.tm_mday += 7;
  if (step == "1mo") {
    // The day is reset before the month advances: 31 January plus one month would otherwise be 31
    // February, which mktime carries into March.
    local.tm_mday = 1;
    local.tm_mon += 1;
  }
  return FromLocal(local);
}

Result<UsageSeries> LicenseUsage(const storage::DBStorage& storage, std::int64_t id,
                                 const UsageParams& params) {
  UsageSeries series;
  series.LicenseID = id;
  series.Step = params.Step.value_or("1h");
  if (series.Step != "1h" && series.Step != "1d" && series.Step != "1w" && series.Step != "1mo") {
    return Fail(BadParameter("step", Sprintf("%q is not one of 1h, 1d, 1w, 1mo", series.Step)));
  }
  const Time now = storage.clock().Now().In(0);
  auto range = Range(params.From, params.To, now, kDefaultRange);
  if (!range) return Fail(range.error());
  auto [from, to] = *range;

  // The points first: a range too long is refused before anything is read.
  for (Time start = StepStart(from, series.Step); start < to;
       start = NextStepStart(start, series.Step)) {
    // Checked before each push, so exactly 5000 points are accepted and the need for one more is
    // refused. In hourly steps that is a little over 208 days.
    if (series.Points.size() == kMaxUsagePoints) {
      return Fail(BadParameter(
          "step", Sprintf("the range holds more than %d points of %s: choose a longer step or a "
                          "shorter range",
                          kMaxUsagePoints, series.Step)));
    }
    series.Points.push_back(UsagePoint{.Start = start});
  }

  auto data = KnownLicense(storage, id);
  if (!data) return Fail(data.error());
  series.Cap = data->MaxFloatingUsers;
  // An empty feature text counts as none: the series keeps its empty Feature and the licence's own
  // cap. A named feature replaces both.
  if (params.Feature && !params.Feature->empty()) {
    auto feature = data->GetFeature(*params.Feature);
    if (!feature) {
      return Fail(
          BadParameter("feature", Sprintf("licence %d has no feature %q", id, *params.Feature)));
    }
    series.Feature = *params.Feature;
    series.Cap = (*feature)->FloatingUsers;
  }
  // Placed after the licence and feature checks, so an empty range still reports an unknown
  // licence. front() and back() below need at least one point.
  if (series.Points.empty()) return series;

  // What was recorded a moment ago is part of the answer.
  (void)storage.Usage().Flush(storage);
  // The hours are asked for whole steps, not for the exact range, so the edge points are complete.
  // A range from 10:30 to 12:15 in hourly steps has points at 10:00, 11:00 and 12:00, and the
  // bounds passed are 10:00 and 13:00.
  const std::int64_t first = UnixSeconds(series.Points.front().Start);
  const std::int64_t last = UnixSeconds(NextStepStart(series.Points.back().Start, series.Step));
  auto hours = storage.Usage().Hours(storage, id, series.Feature, first, last);
  if (!hours) return Fail(hours.error());
  for (const auto& hour : *hours) {
    // The point whose step holds the hour's start.
    auto point = std::upper_bound(
        series.Points.begin(), series.Points.end(), hour.HourStart,
        [](std::int64_t at, const UsagePoint& p) { return at < UnixSeconds(p.Start); });
    // upper_bound finds the first point that starts after the hour, so the one before it holds the
    // hour; at begin() there is none and the row is skipped. An hour that straddles two steps
    // counts wholly where it starts: with midnight at 18:30 UTC, the 18:00 hour belongs to the day
    // before.
    if (point == series.Points.begin()) continue;
    --point;
    // Peaks of different hours do not add up, so the step keeps the highest, while the other
    // figures are sums. Hours with peaks 3, 7 and 5 give 7.
    point->PeakInUse = std::max(point->PeakInUse, hour.PeakInUse);
    point->Grants += hour.Grants;
    point->Denials += hour.Denials;
    point->Consumption += hour.Consumption;
  }
  return series;
}

nlohmann::ordered_json ToJson(const UsageSeries& series) {
  nlohmann::ordered_json json;
  json["license_id"] = series.LicenseID;
  json["feature"] = series.Feature;
  json["step"] = series.Step;
  json["cap"] = series.Cap;
  json["points"] = nlohmann::ordered_json::array();
  for (const auto& p : series.Points) {
    json["points"].push_back({{"start", FormatRFC3339(p.Start.In(0))},
                              {"peak_in_use", p.PeakInUse},
                              {"grants", p.Grants},
                              {"denials", p.Denials},
                              {"consumption", p.Consumption}});
  }
  return json;
}

// Each row repeats the cap so that it can be plotted beside the peak. The fields are times and
// integers, so none needs quoting, and a series without points gives the header line alone.
std::string ToCsv(const UsageSeries& series) {
  std::string csv = "start,peak_in_use,cap,grants,denials,consumption\r\n";
  for (const auto& p : series.Points) {
    csv += Sprintf("%s,%d,%d,%d,%d,%d\r\n", FormatRFC3339(p.Start.In(0)), p.PeakInUse, series.Cap,
                   p.Grants, p.Denials, p.Consumption);
  }
  return csv;
}

Result<nlohmann::ordered_json> RecentDenials(const storage::DBStorage& storage,
                                             const DenialParams& params) {
  const Time now = storage.clock().Now().In(0);
  // Without bounds: everything kept, up to a moment from now (recorded times may be a little
  // ahead of the clock this request read).
  auto range = Range(params.From, params.To, now.Add(std::chrono::hours(24)), std::nullopt);
  if (!range) return Fail(range.error());
  storage::DenialFilter filter;
  filter.From = range->first;
  filter.To = range->second;
  if (params.LicenseID) {
    auto id = IntegerParameter("license_id", *params.LicenseID);
    if (!id) return Fail(id.error());
    // An unknown licence is refused here, so it cannot be mistaken for a licence without denials.
    if (auto known = KnownLicense(storage, *id); !known) return Fail(known.error());
    filter.LicenseID = *id;
  }
  if (params.Limit) {
    auto limit = IntegerParameter("limit", *params.Limit);
    if (!limit) return Fail(limit.error());
    // A limit out of range is refused rather than clamped, so the caller is never given a shorter
    // list than asked for without being told.
    if (*limit < 1 || *limit > kMaxDenialsListed) {
      return Fail(
          BadParameter("limit", Sprintf("%d is not between 1 and %d", *limit, kMaxDenialsListed)));
    }
    filter.Limit = *limit;
  }
  (void)storage.Usage().Flush(storage);
  auto denials = storage.Usage().Denials(storage, filter);
  if (!denials) return Fail(denials.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : *denials) {
    list.push_back({{"time", FormatRFC3339(FromMicros(d.AtMicros))},
                    {"license_id", d.LicenseID},
                    {"feature", d.Feature},
                    {"user", d.Username},
                    {"reason", d.Reason}});
  }
  return list;
}

// Joins three separate reads by licence ID, all judged against one `now`. The list of licences
// decides the rows: one without live leases or recorded peaks still appears, with zeros, and
// counts for an ID not in the list are dropped.
Result<nlohmann::ordered_json> UsageSummary(const storage::DBStorage& storage) {
  auto licenses = FetchAllLicenses(storage);
  if (!licenses) return Fail(licenses.error());
  const Time now = storage.clock().Now();
  (void)storage.Usage().Flush(storage);
  auto live = storage.Usage().LiveCounts(storage, now);
  if (!live) return Fail(live.error());
  auto peaks = storage.Usage().PeaksSince(storage, storage::HourOf(now.Add(-kDefaultRange)));
  if (!peaks) return Fail(peaks.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& data : *licenses) {
    // Live counts are keyed by licence and feature. The empty feature selects the licence's own
    // seats, so feature seats are not mixed in.
    auto in_use = live->find({data.ID, ""});
    auto peak = peaks->find(data.ID);
    list.push_back({{"license_id", data.ID},
                    {"cap", data.MaxFloatingUsers},
                    {"in_use", in_use == live->end() ? 0 : in_use->second},
                    {"peak_7d", peak == peaks->end() ? 0 : peak->second}});
  }
  return list;
}

}  // namespace quorvel::core
