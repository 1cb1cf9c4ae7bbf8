// The router: a middleware chain, one route tree per method (literal segments, `:name` segments
// and a final `*name` catch-all), trailing-slash redirects and a not-found handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/context.h"

namespace quorvel::http {

// The role a route requires. `kClient` is `kUser` unless the server lifts user checks.
enum class Role { kNone, kClient, kUser, kAdmin };

// Where a route's handler runs: on the worker pool (it may wait on the database or bcrypt), on a
// pool of its own when it waits on the licensing service (so that a slow service never holds the
// workers that seat requests need), on the writers' pool when it changes seats or meters (its
// thread mostly waits for the commit it shares with the writers beside it, so that pool is large
// while the worker pool stays small enough not to thrash), or inline on the transport's I/O thread
// (it answers from memory and cannot block). A `kMemoryFirst` route is tried on the I/O thread
// first with the database out of reach (storage::MemoryOnlyScope): answered there when the read
// caches hold what it needs, and run again on the worker pool when it needed the database.
enum class Runs { kOnWorker, kOnServicePool, kOnWriterPool, kInline, kMemoryFirst };

// The request body a route accepts by default, and what a request that reaches no route may send:
// JSON bodies of a few fields need kilobytes. Bodies over a route's cap are answered 413 before
// they are read.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} * 1024;
// The cap of a route that takes files (the offline uploads): only the transport's own cap
// (`server.MaxRequestBodyBytes`) bounds it.
inline constexpr std::size_t kTransportMaxBodyBytes = std::numeric_limits<std::size_t>::max();

// Where a row of the route table is registered: below the route prefix of `server.BasePath`, or
// at its path as written whatever the base path (the console's index page at "/").
enum class Mount { kBelowPrefix, kAtRoot };

struct Route {
  std::string method;
  std::string path;  // without the prefix
  Role role = Role::kNone;
  Handler handler;
  Runs runs = Runs::kOnWorker;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  Mount mount = Mount::kBelowPrefix;
};

// Runs `next` to go on with the request, or answers the request itself.
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;
// Decides whether a request may reach a route that requires `role`; answers it when not.
using RoleCheck = std::function<bool(Context&, Role role)>;

class Router {
 public:
  explicit Router(ServerSettings settings) : settings_(std::move(settings)) {}
  ~Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
  void SetNotFound(Handler handler) { not_found_ = std::move(handler); }
  void SetRoleCheck(RoleCheck check) { role_check_ = std::move(check); }
  // Told of every request handled: its route (null when none matched), method, status and time.
  using Observer = std::function<void(const Route* route, const std::string& method, int status,
                                      std::chrono::steady_clock::duration took)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  // Adds a route at `path` exactly as given (the caller adds the prefix). Fails on a malformed
  // pattern, a path already taken, or a guarded route while no role check is set.
  Result<void> Add(Route route);

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string, std::less<>> params;
  };
  // The route a request reaches, looked up once for both the transport (from the request line,
  // before the body is read) and the handling.
  //
  // A HEAD request without a HEAD route of its own is resolved and handled as GET, so that it gets
  // the status and headers GET would get; the transport leaves the body out.
  struct Resolved {
    std::optional<Match> match;
    // The largest body the request may carry: its route's cap, kDefaultMaxBodyBytes without one.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    // True for a HEAD request handled as GET.
    bool head_as_get = false;
    // True when the whole answer comes from memory: a route marked `Runs::kInline` without a
    // role check, a trailing-slash redirect, or the not-found handler.
    bool runs_inline = true;
    // The pool a handler that does not run inline runs on: `Runs::kOnWorker`,
    // `Runs::kOnServicePool` or `Runs::kOnWriterPool`.
    Runs pool = Runs::kOnWorker;
    // True for a route marked `Runs::kMemoryFirst`.
    bool memory_first = false;
  };

  // Reads the request's method and path only.
  Resolved Resolve(const Request& request) const;
  // For a HEAD request resolved as GET, sets the request's method to GET.
  void Handle(Request& request, Response& response, Resolved resolved) const;
  void Handle(Request& request, Response& response) const {
    Handle(request, response, Resolve(request));
  }

  const ServerSettings& settings() const { return settings_; }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::string catch_all_name;
    const Route* catch_all = nullptr;
    const Route* route = nullptr;
  };
  std::optional<Match> Find(std::string_view method, std::string_view path) const;
  static bool MatchNode(const Node& node, const std::vector<std::string_view>& segments,
                        std::size_t index, Match& match);
  void RunChain(Context& ctx, std::size_t index, const Handler& last) const;
  // Handle without telling the observer.
  void Dispatch(Request& request, Response& response, Resolved resolved) const;

  ServerSettings settings_;
  std::vector<Middleware> middleware_;
  Handler not_found_;
  RoleCheck role_check_;
  Observer observer_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::map<std::string, Node, std::less<>> trees_;
};

}  // namespace quorvel::http
