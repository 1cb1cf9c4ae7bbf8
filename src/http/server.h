// The HTTP server: the router built from the `server` section, and the transport that serves it.
//
// The transport runs one event loop per I/O thread; every connection belongs to one loop and is
// read and written there without blocking. Handlers that may block (database, bcrypt) run on a
// bounded pool of worker threads; routes marked to run inline (ping, static files) are answered on
// the I/O thread itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "http/router.h"
#include "http/services.h"

namespace quorvel::http {

// What one client may cost the server. Every limit answers with the JSON error envelope where an
// answer can still be written; a client that stalls is disconnected.
struct TransportLimits {
  // The largest request body of any route: the offline uploads take up to this (the largest
  // offline licence file is far below it). Every other route has a smaller cap of its own
  // (Route::max_body_bytes); the smaller of the two applies, and a body over it is answered 413
  // before it is read.
  std::size_t max_body_bytes = std::size_t{8} * 1024 * 1024;
  // The request line and headers together, and the number of header fields: above either, 431.
  std::size_t max_header_bytes = std::size_t{16} * 1024;
  std::size_t max_header_fields = 100;
  // The whole request line and headers must arrive within this time of their first byte.
  std::chrono::milliseconds header_deadline{10'000};
  // Each part of a body must arrive within this time of the previous one,
  std::chrono::milliseconds body_progress_deadline{10'000};
  // and the whole body within this time of the end of the headers; past it the request is
  // answered 408.
  std::chrono::milliseconds body_deadline{60'000};
  // A keep-alive connection with no request in flight is closed after this long.
  std::chrono::milliseconds idle_timeout{60'000};
  // An answer must be taken by the client within this time.
  std::chrono::milliseconds write_deadline{30'000};
  // Connections open at once; further ones are answered 503 and closed. Sized above the 10,000
  // clients one server is meant to hold, and below the usual hard limit on open files.
  std::size_t max_connections = 16'384;
  // Connections open at once from one client address (an IPv4-mapped address counts as its IPv4
  // address); further ones are answered 503 and closed. Behind a proxy every client shares the
  // proxy's address.
  std::size_t max_connections_per_address = 1'024;
  // 0: one per core.
  std::size_t io_threads = 0;
  // 0: four per core, at least 8. Handlers that wait on the database or on bcrypt run here.
  std::size_t worker_threads = 0;
};

// The limits of the `server` section: its keys that are 0 keep the defaults above; a negative
// value is refused.
Result<TransportLimits> LimitsFromConfig(const ServerConfig& config);

// What the `server` section holds that would stop the server from starting (a port it cannot
// read, limits it refuses, TLS files that do not load), each as the line start-up would write,
// and what start-up would warn about.
struct ConfigFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
ConfigFindings CheckServerConfig(const ServerConfig& config);

// Builds the router: recovery, error logging and the cross-origin policy in that order, the route
// prefix, the not-found handler and the route table (the API, the console and the API document),
// whose handlers use `services`.
Result<std::unique_ptr<Router>> BuildRouter(const ServerConfig& config,
                                            const ServicesPtr& services);

class Server {
 public:
  // The handlers call the core operations of `services`.
  static Result<std::unique_ptr<Server>> New(const ServerConfig& config,
                                             const ServicesPtr& services);
  static Result<std::unique_ptr<Server>> New(const ServerConfig& config,
                                             const ServicesPtr& services,
                                             const TransportLimits& limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return *router_; }

  // Binds the port text on all interfaces ("" lets the system choose) and gives the bound port.
  // A port that another socket holds is refused. Raises the process's open-file limit to what the
  // system allows and logs when that stays below the connection cap.
  Result<int> Listen(const std::string& port_text);
  // Serves until Shutdown; fails when serving ends for any other reason.
  Result<void> Serve();
  // Stops accepting, closes idle connections and waits for the requests in progress until the
  // deadline; fails when the deadline passes first.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections open right now (for diagnostics and tests).
  std::size_t OpenConnections() const;

  // Whether the port speaks TLS (server.TLSCertFile and TLSKeyFile).
  bool Secure() const;
  // Loads the certificate and key files again (SIGHUP): connections made from now on use them,
  // those already open keep theirs. On failure the old ones stay in use.
  Result<void> ReloadTls();

 private:
  struct Transport;
  Server(std::unique_ptr<Router> router, const TransportLimits& limits);

  std::unique_ptr<Router> router_;
  std::unique_ptr<Transport> transport_;
  ServerConfig config_;
};

}  // namespace quorvel::http
