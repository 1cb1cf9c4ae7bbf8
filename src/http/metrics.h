// The Prometheus text exposition at <prefix>metrics: the build, each licence's seats and feature
// seats (caps from a catalogue of the licence documents refreshed every 30 s off the scrape's path,
// to which a scrape adds only licences it has not seen; use from one count of the live leases),
// grants, denials and consumption since start, the synchronisation passes, the HTTP requests by
// route pattern, the database transactions, and the process's own figures. With
// `server.MetricsToken` set, a scrape must carry it as a bearer token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/context.h"
#include "http/router.h"
#include "http/services.h"

namespace quorvel::http {

class Metrics {
 public:
  // Starts the catalogue's refreshing thread when `services` is given.
  Metrics(ServicesPtr services, std::string token);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request: `route` is the table's pattern (null: none matched).
  void ObserveRequest(const Route* route, const std::string& method, int status,
                      std::chrono::steady_clock::duration took);
  // The handler of GET <prefix>metrics.
  void Serve(Context& ctx);
  // The exposition text.
  std::string Text();
  // Reads the licence documents into the catalogue now.
  void RefreshCatalogue();

 public:
  // What the metrics report of one licence, read from its document.
  struct Licence {
    std::int64_t id = 0;
    std::string product;
    std::int64_t seats = 0;
    std::optional<std::int64_t> expiry;                          // Unix seconds
    std::vector<std::pair<std::string, std::int64_t>> features;  // floating feature, its seats
  };

 private:
  // The catalogue with the licences added or removed since its refresh taken into account.
  std::vector<Licence> CurrentCatalogue();

  struct RouteFigures {
    std::map<std::pair<std::string, int>, std::uint64_t> counts;  // (method, status)
    DurationHistogram durations;
  };

  ServicesPtr services_;
  std::string token_;
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();

  std::mutex catalogue_mutex_;
  std::map<std::int64_t, Licence> catalogue_;

  std::mutex requests_mutex_;
  std::map<const Route*, std::unique_ptr<RouteFigures>> requests_;  // null: no route matched

  std::mutex refresher_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread refresher_;
};

}  // namespace quorvel::http
