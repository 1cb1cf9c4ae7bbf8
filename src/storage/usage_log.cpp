#include "storage/usage_log.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "storage/db_storage.h"
#include "storage/repository_rows.h"
#include "storage/schema.h"
#include "storage/statement_log.h"
#include "storage/storage_error.h"

namespace quorvel::storage {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::chrono::seconds kFlushEvery{1};
constexpr std::chrono::hours kPruneEvery{24};
// Rows of one insert statement (SQL Server takes at most 2,100 parameters).
constexpr std::size_t kEventsPerInsert = 100;
// One pruning transaction deletes the events of at most this long a stretch of history.
constexpr std::int64_t kPruneWindowMicros = 60LL * 1'000'000;
constexpr std::int64_t kPruneHourWindow = 24 * kHour;

std::int64_t MicrosOf(const Time& time) {
  return time.seconds.time_since_epoch().count() * 1'000'000 + time.nanos / 1000;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string EventColumns() {
  return "at_us, license_id, feature, kind, username, reason, amount, in_use";
}

// Adds `figures` to the stored hour, or stores it; the peak takes the larger.
Result<void> AddHour(Session& session, const Dialect& dialect,
                     const std::tuple<std::int64_t, std::string, std::int64_t>& key,
                     std::int64_t peak, std::int64_t grants, std::int64_t denials,
                     std::int64_t consumption) {
  const auto& [license, feature, hour] = key;
  const std::string table = dialect.Quote(tables::UsageHours().name);
  std::vector<Value> update{peak, peak, grants, denials, consumption, license, feature, hour};
  auto changed = LoggedExec(
      session,
      "UPDATE " + table +
          " SET peak_in_use = CASE WHEN peak_in_use < ? THEN ? ELSE peak_in_use END, grants = "
          "grants + ?, denials = denials + ?, consumption = consumption + ? WHERE license_id = ? "
          "AND feature = ? AND hour_start = ?",
      update);
  if (!changed) return Fail(changed.error());
  if (*changed > 0) return {};
  std::vector<Value> insert{license, feature, hour, peak, grants, denials, consumption};
  auto inserted = LoggedExec(session, InsertRowSql(dialect, tables::UsageHours()), insert);
  if (!inserted) return Fail(inserted.error());
  return {};
}

}  // namespace

std::int64_t HourOf(const Time& time) {
  return FloorDiv(time.seconds.time_since_epoch().count(), kHour) * kHour;
}

UsageLog::UsageLog(UsageSettings settings) : settings_(std::move(settings)) {
  // A key of its own for the names, derived from the installation's secret.
  if (auto derived =
          crypto::Hmac(crypto::HmacHash::kSha256, settings_.NameKey, "usage user names")) {
    settings_.NameKey = std::move(*derived);
  }
}

UsageLog::~UsageLog() { StopFlushing(); }

std::string UsageLog::StoredName(const std::string& user) const {
  if (!settings_.HideUserNames) return user;
  auto mac = crypto::Hmac(crypto::HmacHash::kSha256, settings_.NameKey, user);
  if (!mac) return "h:?";
  return "h:" + HexEncode(std::string_view(*mac).substr(0, 8));
}

void UsageLog::Record(UsageEvent event) {
  UsageEventRow row;
  row.AtMicros = MicrosOf(event.At);
  row.LicenseID = event.LicenseID;
  row.Feature = std::move(event.Feature);
  row.Kind = std::string(event.Kind);
  row.Username = StoredName(event.User);
  row.Reason = std::move(event.Reason);
  row.Amount = event.Amount;
  row.InUse = std::max<std::int64_t>(event.InUse, 0);
  const HourKey key{row.LicenseID, row.Feature, HourOf(event.At)};

  std::lock_guard lock(mutex_);
  // Renewals and releases change no hourly figure.
  auto figures = [&]() -> HourFigures& { return pending_.hours[key]; };
  if (event.Kind == usage_kinds::kGrant || event.Kind == usage_kinds::kBorrow) {
    HourFigures& hour = figures();
    if (event.Kind == usage_kinds::kGrant) ++hour.grants;
    if (event.Kind == usage_kinds::kGrant && row.Feature.empty()) ++totals_.Grants[row.LicenseID];
    hour.peak = std::max(hour.peak, row.InUse);
  } else if (event.Kind == usage_kinds::kDenial) {
    ++figures().denials;
    if (row.Feature.empty()) {
      ++totals_.SeatDenials[{row.LicenseID, row.Reason}];
    } else {
      ++totals_.FeatureDenials[{row.LicenseID, row.Feature, row.Reason}];
    }
  } else if (event.Kind == usage_kinds::kConsumption) {
    figures().consumption += row.Amount;
    totals_.Consumption[{row.LicenseID, row.Feature}] += row.Amount;
  }
  if (pending_.events.size() >= settings_.MaxPendingEvents) {
    ++totals_.DroppedEvents;
    return;
  }
  pending_.events.push_back(std::move(row));
}

UsageTotals UsageLog::Totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

void UsageLog::Restore(Pending pending) {
  std::lock_guard lock(mutex_);
  for (auto& [key, figures] : pending.hours) {
    HourFigures& hour = pending_.hours[key];
    hour.peak = std::max(hour.peak, figures.peak);
    hour.grants += figures.grants;
    hour.denials += figures.denials;
    hour.consumption += figures.consumption;
  }
  const std::size_t room = settings_.MaxPendingEvents > pending_.events.size()
                               ? settings_.MaxPendingEvents - pending_.events.size()
                               : 0;
  if (pending.events.size() > room) {
    totals_.DroppedEvents += static_cast<std::int64_t>(pending.events.size() - room);
    pending.events.resize(room);
  }
  pending_.events.insert(pending_.events.begin(), std::make_move_iterator(pending.events.begin()),
                         std::make_move_iterator(pending.events.end()));
}

Result<void> UsageLog::Flush(const DBStorage& storage) {
  const std::int64_t hour = HourOf(storage.clock().Now());
  Pending pending;
  std::optional<std::int64_t> seed;
  {
    std::lock_guard lock(mutex_);
    std::swap(pending, pending_);
    if (hour > seeded_hour_) seed = hour;
  }
  if (pending.events.empty() && pending.hours.empty() && !seed) return {};
  auto written = Write(storage, pending, seed);
  if (!written) {
    Restore(std::move(pending));
    return Fail(DbError("could not write the usage history", written.error()));
  }
  if (seed) {
    std::lock_guard lock(mutex_);
    seeded_hour_ = std::max(seeded_hour_, *seed);
  }
  return {};
}

Result<void> UsageLog::Write(const DBStorage& storage, const Pending& pending,
                             std::optional<std::int64_t> seed_hour) const {
  // In the seat writers' queue (on SQLite a write outside it would wait for the file's lock).
  return storage.WithLicenseLocks({}, [&](DBStorage& tx) -> Result<void> {
    Session& session = tx.session();
    const Dialect& dialect = tx.dialect();
    const std::string insert_head = "INSERT INTO " + dialect.Quote(tables::UsageEvents().name) +
                                    " (" + EventColumns() + ") VALUES ";
    for (std::size_t first = 0; first < pending.events.size(); first += kEventsPerInsert) {
      const std::size_t last = std::min(pending.events.size(), first + kEventsPerInsert);
      std::string sql = insert_head;
      std::vector<Value> values;
      values.reserve((last - first) * 8);
      for (std::size_t i = first; i < last; ++i) {
        const UsageEventRow& e = pending.events[i];
        sql += i == first ? "(?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?)";
        values.insert(values.end(), {e.AtMicros, e.LicenseID, e.Feature, e.Kind, e.Username,
                                     e.Reason, e.Amount, e.InUse});
      }
      if (auto inserted = LoggedExec(session, sql, values); !inserted)
        return Fail(inserted.error());
    }
    for (const auto& [key, f] : pending.hours) {
      if (auto added = AddHour(session, dialect, key, f.peak, f.grants, f.denials, f.consumption);
          !added)
        return added;
    }
    if (!seed_hour) return {};
    // The leases live at the start of the hour count toward its peak, so an hour in which nothing
    // happened still shows the seats that stayed taken.
    const Time start =
        Time::FromSys(std::chrono::system_clock::time_point(std::chrono::seconds(*seed_hour)));
    auto live = LiveCounts(tx, start);
    if (!live) return Fail(live.error());
    for (const auto& [key, count] : *live) {
      if (auto added =
              AddHour(session, dialect, {key.first, key.second, *seed_hour}, count, 0, 0, 0);
          !added)
        return added;
    }
    return {};
  });
}

Result<std::int64_t> UsageLog::Prune(const DBStorage& storage) {
  const Time now = storage.clock().Now();
  const std::int64_t event_cutoff =
      MicrosOf(now) - static_cast<std::int64_t>(settings_.EventRetention.count()) * 1'000'000;
  const std::int64_t hour_cutoff =
      now.seconds.time_since_epoch().count() - settings_.HourlyRetention.count();
  std::int64_t deleted = 0;
  // One transaction per stretch of history, from the oldest, so that neither a long lock nor a
  // huge transaction comes of a first pruning after months.
  struct Target {
    const TableDef& table;
    std::string column;
    std::int64_t cutoff;
    std::int64_t window;
  };
  for (const Target& target :
       {Target{tables::UsageEvents(), "at_us", event_cutoff, kPruneWindowMicros},
        Target{tables::UsageHours(), "hour_start", hour_cutoff, kPruneHourWindow}}) {
    const std::string table = storage.dialect().Quote(target.table.name);
    for (;;) {
      std::vector<Value> below{target.cutoff};
      auto oldest = QueryInt(
          storage.session(),
          "SELECT min(" + target.column + ") FROM " + table + " WHERE " + target.column + " < ?",
          below);
      if (!oldest) return Fail(oldest.error());
      auto has =
          QueryInt(storage.session(),
                   "SELECT count(*) FROM " + table + " WHERE " + target.column + " < ?", below);
      if (!has) return Fail(has.error());
      if (*has == 0) break;
      const std::int64_t until = std::min(target.cutoff, *oldest + target.window);
      std::int64_t removed = 0;
      auto pruned = storage.WithLicenseLocks({}, [&](DBStorage& tx) -> Result<void> {
        std::vector<Value> upto{until};
        auto gone = LoggedExec(tx.session(),
                               "DELETE FROM " + table + " WHERE " + target.column + " < ?", upto);
        if (!gone) return Fail(gone.error());
        removed = *gone;
        return {};
      });
      if (!pruned) return Fail(pruned.error());
      deleted += removed;
    }
  }
  return deleted;
}

void UsageLog::StartFlushing(const DBStorage& storage) {
  StopFlushing();
  {
    std::lock_guard lock(flusher_mutex_);
    stop_ = false;
  }
  flusher_ = std::thread([this, storage] {
    auto next_prune = std::chrono::steady_clock::now();
    bool failing = false;
    std::unique_lock lock(flusher_mutex_);
    while (!stop_) {
      wake_.wait_for(lock, kFlushEvery, [this] { return stop_; });
      lock.unlock();
      auto flushed = Flush(storage);
      if (!flushed && !failing) log::Error(flushed.error(), "Usage history");
      if (flushed && failing) log::Info("usage", "the usage history is written again");
      failing = !flushed;
      if (std::chrono::steady_clock::now() >= next_prune) {
        next_prune = std::chrono::steady_clock::now() + kPruneEvery;
        auto pruned = Prune(storage);
        if (!pruned) {
          log::Error(pruned.error(), "Usage history pruning");
        } else if (*pruned > 0) {
          log::Info("usage", "pruned %d rows of usage history past their retention", *pruned);
        }
      }
      lock.lock();
    }
    lock.unlock();
    if (auto flushed = Flush(storage); !flushed) log::Error(flushed.error(), "Usage history");
  });
}

void UsageLog::StopFlushing() {
  {
    std::lock_guard lock(flusher_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

Result<std::vector<UsageHourRow>> UsageLog::Hours(const DBStorage& storage, std::int64_t license_id,
                                                  const std::string& feature,
                                                  std::int64_t from_hour,
                                                  std::int64_t to_hour) const {
  std::vector<Value> params{license_id, feature, from_hour, to_hour};
  return QueryAll<UsageHourRow>(
      storage.session(),
      SelectAll(storage.dialect(), tables::UsageHours()) +
          " WHERE license_id = ? AND feature = ? AND hour_start >= ? AND hour_start < ? ORDER BY "
          "hour_start",
      params, "could not read the usage history");
}

Result<std::vector<UsageEventRow>> UsageLog::Denials(const DBStorage& storage,
                                                     const DenialFilter& filter) const {
  std::vector<Value> params{std::string(usage_kinds::kDenial), MicrosOf(filter.From),
                            MicrosOf(filter.To)};
  std::string sql = SelectAll(storage.dialect(), tables::UsageEvents()) +
                    " WHERE kind = ? AND at_us >= ? AND at_us < ?";
  if (filter.LicenseID) {
    sql += " AND license_id = ?";
    params.emplace_back(*filter.LicenseID);
  }
  sql += " ORDER BY at_us DESC, id DESC";
  return QueryAll<UsageEventRow>(storage.session(), storage.dialect().Limit(sql, filter.Limit),
                                 params, "could not read the denials");
}

Result<std::map<std::pair<std::int64_t, std::string>, std::int64_t>> UsageLog::LiveCounts(
    const DBStorage& storage, const Time& at) const {
  const Dialect& dialect = storage.dialect();
  const std::string live = dialect.Instant("floating_end_time") + " > " + dialect.Instant("?");
  std::vector<Value> params{at};
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> counts;
  // The licence's own seats (feature ''), then each feature's.
  const std::string seats = "SELECT license_id, '', count(*) FROM " +
                            dialect.Quote(tables::FloatingUsers().name) + " WHERE " + live +
                            " GROUP BY license_id";
  const std::string features = "SELECT license_id, feature_code, count(*) FROM " +
                               dialect.Quote(tables::FloatingFeatureUsers().name) + " WHERE " +
                               live + " GROUP BY license_id, feature_code";
  for (const std::string* sql : {&seats, &features}) {
    auto rows = LoggedQuery(storage.session(), *sql, params);
    if (!rows) return Fail(DbError("could not count the live leases", rows.error()));
    for (const Row& row : rows->rows) {
      auto license = row.Int(0);
      auto count = row.Int(2);
      if (!license || !count) return Fail(DbError("unreadable lease count"));
      counts[{*license, row.Text(1)}] = *count;
    }
  }
  return counts;
}

Result<std::map<std::int64_t, std::int64_t>> UsageLog::PeaksSince(const DBStorage& storage,
                                                                  std::int64_t from_hour) const {
  std::vector<Value> params{from_hour};
  auto rows = LoggedQuery(storage.session(),
                          "SELECT license_id, max(peak_in_use) FROM " +
                              storage.dialect().Quote(tables::UsageHours().name) +
                              " WHERE feature = '' AND hour_start >= ? GROUP BY license_id",
                          params);
  if (!rows) return Fail(DbError("could not read the usage peaks", rows.error()));
  std::map<std::int64_t, std::int64_t> peaks;
  for (const Row& row : rows->rows) {
    auto license = row.Int(0);
    auto peak = row.Int(1);
    if (!license || !peak) return Fail(DbError("unreadable usage peak"));
    peaks[*license] = *peak;
  }
  return peaks;
}

}  // namespace quorvel::storage
