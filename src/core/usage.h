// The usage history as administrators read it: a licence's (or feature's) figures per hour, day,
// week or month with no gaps, as JSON or CSV; the recent denials; and each licence's seats in use
// now with its peak of the last seven days.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/db_storage.h"

namespace quorvel::core {

// Points a usage answer may hold.
inline constexpr std::size_t kMaxUsagePoints = 5000;
inline constexpr std::int64_t kMaxDenialsListed = 10000;

// The query's parameters as the request gave them (absent: the default).
struct UsageParams {
  std::optional<std::string> From;     // RFC 3339; default: `To` less seven days
  std::optional<std::string> To;       // RFC 3339; default: now
  std::optional<std::string> Step;     // 1h (default), 1d, 1w, 1mo
  std::optional<std::string> Feature;  // a feature code; default: the licence's seats
};

struct UsagePoint {
  Time Start;
  std::int64_t PeakInUse = 0;
  std::int64_t Grants = 0;
  std::int64_t Denials = 0;
  std::int64_t Consumption = 0;
};

struct UsageSeries {
  std::int64_t LicenseID = 0;
  std::string Feature;
  std::string Step;
  std::int64_t Cap = 0;
  std::vector<UsagePoint> Points;
};

// Days, weeks (from Monday) and months begin at midnight in the host's local zone, as the
// schedules do; hours are whole UTC hours. A bad parameter is a 400 naming it, and nothing is read
// for it.
Result<UsageSeries> LicenseUsage(const storage::DBStorage& storage, std::int64_t id,
                                 const UsageParams& params);
nlohmann::ordered_json ToJson(const UsageSeries& series);
// start,peak_in_use,cap,grants,denials,consumption and one line per point.
std::string ToCsv(const UsageSeries& series);

struct DenialParams {
  std::optional<std::string> From;
  std::optional<std::string> To;
  std::optional<std::string> LicenseID;
  std::optional<std::string> Limit;  // default 100, at most 10,000
};
// Newest first, as JSON: time, license_id, feature, user, reason.
Result<nlohmann::ordered_json> RecentDenials(const storage::DBStorage& storage,
                                             const DenialParams& params);

// Each stored licence: license_id, cap, in_use (live leases now), peak_7d.
Result<nlohmann::ordered_json> UsageSummary(const storage::DBStorage& storage);

// The start of the step that holds `time`, and the start of the next one (step 1h, 1d, 1w, 1mo).
Time StepStart(const Time& time, std::string_view step);
Time NextStepStart(const Time& start, std::string_view step);

}  // namespace quorvel::core
