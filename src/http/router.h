// The router: a middleware chain, one route tree per method (literal segments, `:name` segments
// and a final `*name` catch-all), trailing-slash redirects and a not-found handler.
#pragma once

#include <functional>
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
// workers that seat requests need), or inline on the transport's I/O thread (it answers from
// memory and cannot block).
enum class Runs { kOnWorker, kOnServicePool, kInline };

struct Route {
  std::string method;
  std::string path;  // without the prefix
  Role role = Role::kNone;
  Handler handler;
  Runs runs = Runs::kOnWorker;
};

// Runs `next` to go on with the request, or answers the request itself.
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;
// Decides whether a request may reach a route that requires `role`; answers it when not.
using RoleCheck = std::function<bool(Context&, Role role)>;

class Router {
 public:
  explicit Router(ServerSettings settings) : settings_(std::move(settings)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
  void SetNotFound(Handler handler) { not_found_ = std::move(handler); }
  void SetRoleCheck(RoleCheck check) { role_check_ = std::move(check); }

  // Adds a route at `path` exactly as given (the caller adds the prefix). Fails on a malformed
  // pattern, a path already taken, or a guarded route while no role check is set.
  Result<void> Add(Route route);

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string, std::less<>> params;
  };
  // The route a request reaches, looked up once for both the transport and the handling.
  struct Resolved {
    std::optional<Match> match;
    // True when the whole answer comes from memory: a route marked `Runs::kInline` without a
    // role check, a trailing-slash redirect, or the not-found handler.
    bool runs_inline = true;
    // True for a route marked `Runs::kOnServicePool`.
    bool on_service_pool = false;
  };

  Resolved Resolve(const Request& request) const;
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

  ServerSettings settings_;
  std::vector<Middleware> middleware_;
  Handler not_found_;
  RoleCheck role_check_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::map<std::string, Node, std::less<>> trees_;
};

}  // namespace quorvel::http
