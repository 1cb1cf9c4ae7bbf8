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

// The rows of the route table: method, path below the prefix, role, handler, where it runs, its
// body cap and, for the one row outside the prefix, where it is mounted. Every route the server
// serves is listed here, each with its handler: the REST API, the console and the API document.
std::vector<Route> RouteTable(const ServicesPtr& services);

// Sets the role check and adds every row of the route table under the router's prefix (a row
// mounted at the root at its own path).
Result<void> RegisterRoutes(Router& router, const ServicesPtr& services);

}  // namespace quorvel::http
