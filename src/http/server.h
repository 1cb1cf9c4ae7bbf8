// The HTTP server: the router built from the `server` section, and the transport that serves it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "http/router.h"
#include "http/services.h"

namespace quorvel::http {

// Each keep-alive connection holds a worker while it is open, so the pool is sized for many
// concurrent clients rather than for the number of cores.
inline constexpr std::size_t kWorkerThreads = 256;

// Builds the router: recovery, error logging and the cross-origin policy in that order, the route
// prefix, the console routes, the not-found handler and the route table, whose handlers use
// `services`.
Result<std::unique_ptr<Router>> BuildRouter(const ServerConfig& config,
                                            const ServicesPtr& services);

class Server {
 public:
  // The handlers call the core operations of `services`.
  static Result<std::unique_ptr<Server>> New(const ServerConfig& config, ServicesPtr services);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return *router_; }

  // Binds the port text on all interfaces ("" lets the system choose) and gives the bound port.
  Result<int> Listen(const std::string& port_text);
  // Serves until Shutdown; fails when serving ends for any other reason.
  Result<void> Serve();
  // Stops accepting, closes idle connections and waits for the requests in progress until the
  // deadline; fails when the deadline passes first.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Transport;
  explicit Server(std::unique_ptr<Router> router);

  std::unique_ptr<Router> router_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace quorvel::http
