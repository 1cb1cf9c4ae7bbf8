/*
 * Collects the server's figures and writes them as Prometheus text. A background thread rereads
 * the licence documents into catalogue_, request threads add counts and durations to requests_
 * through ObserveRequest, and a scrape enters at Serve, which has Text combine both with figures
 * read on the spot from storage, the licensing service and /proc. The catalogue, the request
 * figures and the stop flag each have a mutex of their own, so a slow catalogue read does not hold
 * up the counting of requests.
 */
#include "http/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/log.h"
#include "core/seat_pool.h"
#include "core/version.h"
#include "storage/memory_only.h"

namespace quorvel::http {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// This is the pause between the end of one refresh and the start of the next, so the full cycle is
// longer by the time the refresh takes.
constexpr std::chrono::seconds kCatalogueEvery{30};

MetricFamily Family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

void AddGauge(MetricFamily& family, Labels labels, double value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
}

void AddCounter(MetricFamily& family, Labels labels, double value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  family.metric.push_back(std::move(metric));
}

// Prometheus buckets are cumulative, while figures.counts holds separate counts per bucket, so
// they are summed on the way. With two bounds and counts 3, 2, 1 the buckets become 3, 5 and, for
// +Inf, 6, which is also the sample count. counts must have one entry more than kBounds: the last
// one holds the durations above the highest bound.
void AddHistogram(MetricFamily& family, Labels labels, const DurationHistogram::Figures& figures) {
  ClientMetric metric;
  metric.label = std::move(labels);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
    cumulative += figures.counts[i];
    metric.histogram.bucket.push_back({cumulative, DurationHistogram::kBounds[i]});
  }
  cumulative += figures.counts.back();
  metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = figures.sum_seconds;
  family.metric.push_back(std::move(metric));
}

std::string Id(std::int64_t id) { return std::to_string(id); }

// The process's figures from /proc (Linux), as the Prometheus client libraries name them.
void AddProcessFigures(std::vector<MetricFamily>& out) {
  // The kernel gives CPU and start times in clock ticks and resident memory in pages; these two
  // values convert them to seconds and bytes.
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain blanks or ")", so the split
  // starts after the last ")". Adding 2 also skips the blank and lands on the state field.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // After the name: state is field 3, utime 14, stime 15, starttime 22, vsize 23, rss 24.
  auto field = [&](std::size_t n) -> double {
    // f[0] is field 3, so field(14) reads f[11]. A field beyond the end of the line counts as 0.
    return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0;
  };
  double boot = 0;
  std::ifstream proc_stat("/proc/stat");
  for (std::string line; std::getline(proc_stat, line);) {
    // btime is the moment the machine booted, in Unix seconds; the process's start time below is
    // counted from it.
    if (line.starts_with("btime ")) boot = std::stod(line.substr(6));
  }
  std::size_t fds = 0;
  std::error_code ignored;
  // The error_code forms do not throw on a filesystem error. They leave the end iterator instead,
  // so an unreadable directory counts as 0 descriptors. The count includes the ones this function
  // holds open itself: the two streams and the directory.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++fds;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);

  auto cpu = Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    MetricType::Counter);
  // User and system ticks are added before the division: 250 and 50 ticks at 100 per second give 3
  // seconds.
  AddCounter(cpu, {}, (field(14) + field(15)) / static_cast<double>(ticks));
  auto resident =
      Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge);
  AddGauge(resident, {}, field(24) * static_cast<double>(page));
  auto virtual_memory =
      Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge);
  AddGauge(virtual_memory, {}, field(23));
  auto open = Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
  AddGauge(open, {}, static_cast<double>(fds));
  auto max =
      Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
  // rlim_cur is the soft limit, the one at which opening another descriptor fails.
  AddGauge(max, {}, static_cast<double>(limit.rlim_cur));
  auto start = Family("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", MetricType::Gauge);
  // Field 22 counts ticks from boot: with a boot time of 1000 and 500 ticks at 100 per second, the
  // process started at 1005.
  AddGauge(start, {}, boot + field(22) / static_cast<double>(ticks));
  for (auto* family : {&cpu, &resident, &virtual_memory, &open, &max, &start}) {
    out.push_back(std::move(*family));
  }
}

}  // namespace

// Without services no thread is started, RefreshCatalogue does nothing and Text leaves out the
// licence, usage, synchronisation and database families. The thread starts in the constructor's
// body, when the mutex, the condition variable and stop_ it uses already exist.
Metrics::Metrics(ServicesPtr services, std::string token)
    : services_(std::move(services)), token_(std::move(token)) {
  if (!services_) return;
  refresher_ = std::thread([this] {
    std::unique_lock lock(refresher_mutex_);
    while (!stop_) {
      // The lock is released during the refresh so that the destructor can set stop_ without
      // waiting for the storage to be read.
      lock.unlock();
      RefreshCatalogue();
      lock.lock();
      // The predicate is checked before sleeping, so a stop requested during the refresh ends the
      // loop at once even though its notification found nobody waiting.
      wake_.wait_for(lock, kCatalogueEvery, [this] { return stop_; });
    }
  });
}

Metrics::~Metrics() {
  {
    // stop_ changes under the mutex, so the change cannot fall between the thread's check of the
    // predicate and its going to sleep, where the notification would be lost for up to 30 seconds.
    std::lock_guard lock(refresher_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The join waits for a refresh already under way, because that refresh still uses this object's
  // members. Without services there is no thread to join.
  if (refresher_.joinable()) refresher_.join();
}

namespace {

// Reduces a licence document to what the scrape reports. Without a validity period the expiry
// stays empty, and Text then writes no expiry sample for the licence. Only features with
// IsOfflineFloating set are kept, and null entries are skipped.
Metrics::Licence Catalogued(const license::LicenseData& data) {
  Metrics::Licence licence{.id = data.ID,
                           .product = data.ProductCode,
                           .seats = data.MaxFloatingUsers,
                           .expiry = std::nullopt,
                           .features = {}};
  if (data.ValidityPeriod) {
    licence.expiry = data.ValidityPeriod->seconds.time_since_epoch().count();
  }
  if (data.LicenseFeatures) {
    for (const auto& feature : *data.LicenseFeatures) {
      if (feature && feature->IsOfflineFloating) {
        licence.features.emplace_back(feature->Code, feature->FloatingUsers);
      }
    }
  }
  return licence;
}

}  // namespace

// Reads and converts everything into a local map first and takes catalogue_mutex_ only for the
// swap, so scrapes are not blocked while the documents are read. On failure the previous catalogue
// stays in use. A licence that a scrape added in the meantime may be dropped by the swap; the next
// scrape then loads it again by its id.
void Metrics::RefreshCatalogue() {
  if (!services_) return;
  auto licenses = core::FetchAllLicenses(services_->Storage);
  if (!licenses) {
    log::Error(licenses.error(), "Metrics catalogue");
    return;
  }
  std::map<std::int64_t, Licence> catalogue;
  for (const auto& data : *licenses) catalogue[data.ID] = Catalogued(data);
  std::lock_guard lock(catalogue_mutex_);
  catalogue_ = std::move(catalogue);
}

// The caller must have checked services_, which is dereferenced here without a test. The lock is
// held across the storage calls, so simultaneous scrapes take turns and the second finds new
// licences already loaded.
std::vector<Metrics::Licence> Metrics::CurrentCatalogue() {
  const storage::DBStorage& storage = services_->Storage;
  std::lock_guard lock(catalogue_mutex_);
  // One cheap query tells which licences came or went since the last refresh; only a licence not
  // seen before is decrypted here, once.
  if (auto ids = storage.LicenseIDs()) {
    std::map<std::int64_t, Licence> current;
    for (auto id : *ids) {
      if (auto known = catalogue_.find(id); known != catalogue_.end()) {
        // Moving out of the old map is fine because the whole map is replaced below. Licences
        // whose id is no longer listed are left behind and so disappear.
        current[id] = std::move(known->second);
      } else if (auto data = storage.LoadLicenseByID(id)) {
        current[id] = Catalogued(*data);
      }
    }
    catalogue_ = std::move(current);
  } else {
    // When the ids cannot be read, the catalogue is reported as last known.
    log::Error(ids.error(), "Metrics");
  }
  // The caller gets copies, so it can build its output without holding the lock.
  std::vector<Licence> list;
  list.reserve(catalogue_.size());
  for (const auto& [id, licence] : catalogue_) list.push_back(licence);
  return list;
}

void Metrics::ObserveRequest(const Route* route, const std::string& method, int status,
                             std::chrono::steady_clock::duration took) {
  // The first try of a memory-first request that needed the database is not an answer.
  if (storage::MemoryOnlyScope::Refused()) return;
  // Keyed by the route itself (the router keeps its routes as long as it tells this of requests):
  // no text is copied or compared per request.
  std::lock_guard lock(requests_mutex_);
  // A route's first request creates a null entry here, which the next line fills. Text
  // dereferences these pointers without a check, so no entry may be left null. Requests that
  // matched no route share the null key.
  auto& figures = requests_[route];
  if (!figures) figures = std::make_unique<RouteFigures>();
  // Counts are split by method and status, but durations are kept once per route: two GETs with
  // 200 and one with 404 give counts of 2 and 1 and a single histogram of three durations.
  ++figures->counts[{method, status}];
  figures->durations.Observe(took);
}

// Builds the whole exposition afresh on each call. Families are filled one by one and moved into
// the list, which is serialised at the end, when no lock of this class is held.
std::string Metrics::Text() {
  std::vector<MetricFamily> families;
  auto build =
      Family("quorvel_build_info", "The version of the running server.", MetricType::Gauge);
  // The value is constant; the information is in the version label.
  AddGauge(build, {{"version", std::string(kVersion)}}, 1);
  families.push_back(std::move(build));

  if (services_) {
    const storage::DBStorage& storage = services_->Storage;
    const std::vector<Licence> catalogue = CurrentCatalogue();
    // Live seats are counted once for all licences, and in_use then looks up each figure in that
    // result.
    auto live = storage.Usage().LiveCounts(storage, services_->TimeSource->Now());
    if (!live) log::Error(live.error(), "Metrics");
    // A licence or feature missing from the result has no live seats and shows 0. The same 0 is
    // shown throughout when the count failed, which has been logged above.
    auto in_use = [&](std::int64_t id, const std::string& feature) -> double {
      if (!live) return 0;
      auto found = live->find({id, feature});
      return found == live->end() ? 0 : static_cast<double>(found->second);
    };
    auto seats =
        Family("quorvel_license_seats", "Floating seats of the licence.", MetricType::Gauge);
    auto used = Family("quorvel_license_seats_used", "Seats of the licence held by live leases.",
                       MetricType::Gauge);
    auto feature_seats =
        Family("quorvel_feature_seats", "Floating seats of the feature.", MetricType::Gauge);
    auto feature_used = Family("quorvel_feature_seats_used",
                               "Seats of the feature held by live leases.", MetricType::Gauge);
    auto expiry = Family("quorvel_license_expiry_timestamp_seconds",
                         "When the licence expires, in Unix seconds.", MetricType::Gauge);
    for (const auto& licence : catalogue) {
      Labels labels{{"license_id", Id(licence.id)}, {"product", licence.product}};
      AddGauge(seats, labels, static_cast<double>(licence.seats));
      // The empty feature name stands for the licence's own seats.
      AddGauge(used, labels, in_use(licence.id, ""));
      if (licence.expiry) AddGauge(expiry, labels, static_cast<double>(*licence.expiry));
      for (const auto& [code, cap] : licence.features) {
        // Each feature extends a copy of the labels; adding to the shared ones would carry one
        // feature's label over to the next.
        Labels with_feature = labels;
        with_feature.push_back({"feature", code});
        AddGauge(feature_seats, with_feature, static_cast<double>(cap));
        AddGauge(feature_used, with_feature, in_use(licence.id, code));
      }
    }
    const storage::UsageTotals totals = storage.Usage().Totals();
    auto grants = Family("quorvel_seat_grants_total", "Seats granted since the server started.",
                         MetricType::Counter);
    for (const auto& [id, count] : totals.Grants) {
      AddCounter(grants, {{"license_id", Id(id)}}, static_cast<double>(count));
    }
    auto denials = Family("quorvel_seat_denials_total",
                          "Seat requests refused since the server started, by the refusal's code.",
                          MetricType::Counter);
    for (const auto& [key, count] : totals.SeatDenials) {
      AddCounter(denials, {{"license_id", Id(key.first)}, {"reason", key.second}},
                 static_cast<double>(count));
    }
    auto feature_denials =
        Family("quorvel_feature_denials_total",
               "Feature seat and feature consumption requests refused since the server started.",
               MetricType::Counter);
    for (const auto& [key, count] : totals.FeatureDenials) {
      const auto& [id, feature, reason] = key;
      AddCounter(feature_denials,
                 {{"license_id", Id(id)}, {"feature", feature}, {"reason", reason}},
                 static_cast<double>(count));
    }
    auto consumption = Family("quorvel_consumption_total",
                              "Consumption accepted since the server started (feature empty: the "
                              "licence's own).",
                              MetricType::Counter);
    for (const auto& [key, amount] : totals.Consumption) {
      AddCounter(consumption, {{"license_id", Id(key.first)}, {"feature", key.second}},
                 static_cast<double>(amount));
    }
    auto last_sync =
        Family("quorvel_sync_last_success_timestamp_seconds",
               "The end of the last synchronisation pass in which every licence was checked.",
               MetricType::Gauge);
    AddGauge(last_sync, {},
             static_cast<double>(services_->Licensing.Sync().LastSuccessUnix.load()));
    auto sync_failures =
        Family("quorvel_sync_failures_total",
               "Licence checks and synchronisation passes that failed.", MetricType::Counter);
    AddCounter(sync_failures, {}, static_cast<double>(services_->Licensing.Sync().Failures.load()));
    auto transactions =
        Family("quorvel_db_transaction_duration_seconds",
               "Database transactions, from begin to commit or rollback.", MetricType::Histogram);
    // Without a database the family is still listed, but holds no histogram.
    if (storage.DB) AddHistogram(transactions, {}, storage.DB->TransactionDurations().Read());
    // A family declared above reaches the output only if it is named here, and this order is the
    // order in the text. They are moved from, so they must not be used afterwards.
    for (auto* family :
         {&seats, &used, &feature_seats, &feature_used, &expiry, &grants, &denials,
          &feature_denials, &consumption, &last_sync, &sync_failures, &transactions}) {
      families.push_back(std::move(*family));
    }
  }

  auto requests =
      Family("quorvel_http_requests_total",
             "HTTP requests answered, by route pattern, method and status.", MetricType::Counter);
  auto durations = Family("quorvel_http_request_duration_seconds",
                          "Time to handle a request, by route pattern.", MetricType::Histogram);
  {
    // The lock covers only the copying of the request figures, so requests that finish meanwhile
    // wait for that and not for the serialising.
    std::lock_guard lock(requests_mutex_);
    for (const auto& [route_of, figures] : requests_) {
      // The label is the route's pattern, not the requested path, so the number of series does not
      // grow with the ids in the URLs.
      const std::string route = route_of != nullptr ? route_of->path : "unmatched";
      for (const auto& [key, count] : figures->counts) {
        AddCounter(requests,
                   {{"route", route}, {"method", key.first}, {"code", std::to_string(key.second)}},
                   static_cast<double>(count));
      }
      AddHistogram(durations, {{"route", route}}, figures->durations.Read());
    }
  }
  families.push_back(std::move(requests));
  families.push_back(std::move(durations));
  AddProcessFigures(families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// With an empty token the text is given to whoever asks. Otherwise the request must pass the check
// before Text does its work, so a refused scrape costs no storage queries.
void Metrics::Serve(Context& ctx) {
  if (!token_.empty()) {
    const std::string given = ctx.request().Header("Authorization");
    // The whole header value is compared, scheme included. With the token abc only "Bearer abc"
    // matches; "bearer abc" or a second blank is refused, as is a missing header, which reads as
    // an empty string.
    if (!crypto::ConstantTimeEqual(given, "Bearer " + token_)) {
      ctx.response().SetHeader("WWW-Authenticate", "Bearer");
      ctx.response().Json(401, nlohmann::json{{"code", codes::kInvalidCredentials},
                                              {"message", "the metrics token is missing or wrong"},
                                              {"status", 401}});
      return;
    }
  }
  // The content type names the version of the Prometheus text format, from which a scraper knows
  // how to parse the body.
  ctx.response().Content(200, Text(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace quorvel::http
