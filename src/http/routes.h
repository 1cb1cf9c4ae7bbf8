// The route table and the handlers that belong to the HTTP layer itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "http/router.h"
#include "http/services.h"

namespace quorvel::http {

// GET /api/v5/ping and /api/v5/health.
void Ping(Context& ctx);

// Every request that matches no route: a JSON 404 under "/api/", an empty 404 under "/assets/",
// and otherwise the console's index page (the console's client-side paths).
void NotFound(Context& ctx);

// The rows of the route table: method, path below the prefix, role, handler, where it runs and its
// body cap. Every route the server serves is listed here, each with its handler.
std::vector<Route> RouteTable(const ServicesPtr& services);

// Sets the role check and adds every row of the route table under the router's prefix.
Result<void> RegisterRoutes(Router& router, const ServicesPtr& services);

}  // namespace quorvel::http
