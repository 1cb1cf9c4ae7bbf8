// The usage history: seat and metering events recorded in memory as they happen and written to the
// database in one transaction a second (raw events, and figures per licence, feature and hour), the
// counts since start that the metrics report, and the pruning of old history.
//
// A crash loses what was recorded since the last write: at most about one second of events and
// counts. Each server instance sharing a database writes its own; hourly figures add up across
// instances (peaks take the largest).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/models.h"

namespace quorvel::storage {

class DBStorage;

struct UsageSettings {
  // How long raw events and hourly figures are kept.
  std::chrono::seconds EventRetention = std::chrono::hours(24 * 30);
  std::chrono::seconds HourlyRetention = std::chrono::hours(24 * 400);
  // Events carry a keyed hash of the user name ("h:" and 16 hex digits) instead of the name.
  bool HideUserNames = false;
  std::string NameKey;  // the hash's key
  // Raw events held in memory at most while the database falls behind; past it events are
  // dropped (and counted) while the hourly figures and counts still add up.
  std::size_t MaxPendingEvents = 100'000;
};

// The kinds of event, as stored.
namespace usage_kinds {
inline constexpr std::string_view kGrant = "grant";
inline constexpr std::string_view kRenewal = "renewal";
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kBorrow = "borrow";
inline constexpr std::string_view kDenial = "denial";
inline constexpr std::string_view kConsumption = "consumption";
}  // namespace usage_kinds

// What caused a release, as stored in its `reason`.
namespace release_causes {
inline constexpr std::string_view kUnregister = "unregister";
inline constexpr std::string_view kReleaseAll = "release_all";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kBorrowEnd = "borrow_end";
}  // namespace release_causes

struct UsageEvent {
  Time At;
  std::int64_t LicenseID = 0;
  std::string Feature;
  std::string_view Kind;
  std::string User;
  std::string Reason;
  std::int64_t Amount = 0;
  std::int64_t InUse = -1;  // after a grant: the seats in use, as admission counted them
};

// Counts since the process started, for the metrics.
struct UsageTotals {
  std::map<std::int64_t, std::int64_t> Grants;  // licence -> seat grants
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> SeatDenials;  // (licence, reason)
  // (licence, feature, reason)
  std::map<std::tuple<std::int64_t, std::string, std::string>, std::int64_t> FeatureDenials;
  // (licence, feature; "" for the licence's own) -> amount accepted
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> Consumption;
  std::int64_t DroppedEvents = 0;
};

// A denial listed by the API.
struct DenialFilter {
  Time From;
  Time To;
  std::optional<std::int64_t> LicenseID;
  std::int64_t Limit = 100;
};

class UsageLog {
 public:
  explicit UsageLog(UsageSettings settings = {});
  ~UsageLog();
  UsageLog(const UsageLog&) = delete;
  UsageLog& operator=(const UsageLog&) = delete;

  const UsageSettings& settings() const { return settings_; }

  // Records one event in memory (the user name hashed when the settings ask for it). Cheap: no
  // database work.
  void Record(UsageEvent event);

  // Writes what was recorded since the last write, and, once per hour, seeds the new hour's peaks
  // with the leases still live at its start. On failure what was recorded stays pending for the
  // next write.
  Result<void> Flush(const DBStorage& storage);
  // Deletes events and hourly figures older than their retention, one transaction per minute of
  // events (per day of hourly figures) from the oldest; gives the rows deleted.
  Result<std::int64_t> Prune(const DBStorage& storage);

  // Writes every second (and prunes once a day) on a thread of its own until StopFlushing, which
  // writes once more.
  void StartFlushing(const DBStorage& storage);
  void StopFlushing();

  UsageTotals Totals() const;

  // Reads (after a Flush, to include what was just recorded).
  Result<std::vector<UsageHourRow>> Hours(const DBStorage& storage, std::int64_t license_id,
                                          const std::string& feature, std::int64_t from_hour,
                                          std::int64_t to_hour) const;
  Result<std::vector<UsageEventRow>> Denials(const DBStorage& storage,
                                             const DenialFilter& filter) const;
  // The largest hourly peak of each licence's seats since `from_hour`.
  Result<std::map<std::int64_t, std::int64_t>> PeaksSince(const DBStorage& storage,
                                                          std::int64_t from_hour) const;

  // The leases live at `at`, by (licence, feature; "" for the licence's own seats).
  Result<std::map<std::pair<std::int64_t, std::string>, std::int64_t>> LiveCounts(
      const DBStorage& storage, const Time& at) const;

  // The user name as events store it.
  std::string StoredName(const std::string& user) const;

 private:
  using HourKey = std::tuple<std::int64_t, std::string, std::int64_t>;
  struct HourFigures {
    std::int64_t peak = 0;
    std::int64_t grants = 0;
    std::int64_t denials = 0;
    std::int64_t consumption = 0;
  };
  struct Pending {
    std::vector<UsageEventRow> events;
    std::map<HourKey, HourFigures> hours;
  };
  Result<void> Write(const DBStorage& storage, const Pending& pending,
                     std::optional<std::int64_t> seed_hour) const;
  void Restore(Pending pending);

  UsageSettings settings_;
  mutable std::mutex mutex_;
  Pending pending_;
  UsageTotals totals_;
  std::int64_t seeded_hour_ = 0;  // the last hour whose live leases were counted into its peak

  std::mutex flusher_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread flusher_;
};

// The whole UTC hour that holds `time`, in Unix seconds.
std::int64_t HourOf(const Time& time);

}  // namespace quorvel::storage
