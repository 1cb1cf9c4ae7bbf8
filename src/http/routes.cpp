#include "http/routes.h"

#include "base/text.h"
#include "core/version.h"
#include "http/console.h"

namespace quorvel::http {

std::string NormalizeBasePath(std::string_view base_path) {
  std::string_view trimmed = TrimSpace(base_path);
  if (trimmed.empty() || trimmed == "/") return {};
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string prefix(trimmed);
  if (!prefix.starts_with('/')) prefix.insert(0, "/");
  return prefix;
}

void Ping(Context& ctx) {
  ctx.response().Json(200, nlohmann::json{{"message", "pong"}, {"version", Version}});
}

void NotFound(Context& ctx) {
  const Request& request = ctx.request();
  if (request.path.starts_with("/api/")) {
    ctx.response().Json(
        404, nlohmann::json{
                 {"code", "not_found"},
                 {"message", "Route " + request.method + " " + request.path + " not found"},
                 {"status", 404},
             });
    return;
  }
  if (request.path.starts_with("/assets/")) {
    ctx.response().Empty(404);
    return;
  }
  Homepage(ctx);
}

std::vector<Route> RouteTable() {
  return {
      {"GET", "/api/v5/ping", Role::kNone, Ping},
      {"GET", "/api/v5/health", Role::kNone, Ping},
  };
}

Result<void> RegisterRoutes(Router& router) {
  for (Route& route : RouteTable()) {
    route.path = router.settings().prefix + route.path;
    if (auto added = router.Add(std::move(route)); !added) return added;
  }
  return {};
}

}  // namespace quorvel::http
