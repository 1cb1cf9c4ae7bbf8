/*
 * Describes the server's HTTP interface as a table and loads it into a router. RouteTable pairs
 * each method and path with a role, a handler, a place to run and a body cap; RegisterRoutes
 * installs the role check and the metrics observer, adds the metrics route, applies the path
 * prefix and adds the rows one by one. The role check has to be in place before the rows, because
 * Router::Add refuses a guarded route without one. Ping and NotFound are the handlers defined
 * here.
 */
#include "http/routes.h"

#include "core/version.h"
#include "http/api_doc.h"
#include "http/auth.h"
#include "http/console.h"
#include "http/health.h"
#include "http/licensing.h"
#include "http/metrics.h"
#include "http/offline.h"
#include "http/seats.h"
#include "http/settings.h"
#include "http/usage.h"

namespace quorvel::http {

// Uses only a constant and no service, which is what lets its rows, `/ping` and `/health`, be
// marked kInline.
void Ping(Context& ctx) {
  ctx.response().Json(200, nlohmann::json{{"message", "pong"}, {"version", kVersion}});
}

// Chooses the answer by the start of the path. GET `/api/v5/nope` gets a JSON 404 with the message
// "Route GET /api/v5/nope not found", `/assets/gone.js` gets an empty 404, and `/users` gets the
// console's index page. The bare path `/api`, without the closing slash, counts as a page.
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
  // A script or style file that does not exist must not be answered with the index page, which a
  // browser would then try to read as that file.
  if (request.path.starts_with("/assets/")) {
    ctx.response().Empty(404);
    return;
  }
  Homepage(ctx);
}

namespace {

// Adapts a handler that takes the services to the one-argument form the router stores. The lambda
// keeps its own copies of the pointer and the function, so it does not depend on the variables of
// the caller once the table has been returned.
Handler Bind(const ServicesPtr& services, void (*handler)(Context&, const Services&)) {
  return [services, handler](Context& ctx) { handler(ctx, *services); };
}

}  // namespace

// Each row fills the members of Route by position, and what it leaves out takes Route's default:
// the worker pool, the 64 KiB cap and the prefix. To set a cap, a row must therefore also name
// where it runs. The order of rows does not decide a match, since literals win over parameters:
// `/usage/denials` reaches GetDenials although `/usage/:id` fits it too. Rows of one method that
// share a path up to a parameter must give it the same name, here `:id`, or Add fails.
std::vector<Route> RouteTable(const ServicesPtr& s) {
  // Every body but the offline files is a small JSON object: those routes keep the
  // default cap (kDefaultMaxBodyBytes); the uploads take up to the transport's cap.
  return {
      // The console: its index page (also every unknown path outside "/api/" and "/assets/", by
      // the not-found handler), its files and the icon the page links. The files run on the worker
      // pool: the first answer for an origin compresses the script bundle.
      {"GET", "/", Role::kNone, Homepage, Runs::kInline, kDefaultMaxBodyBytes, Mount::kAtRoot},
      {"GET", "/assets/*filepath", Role::kNone, ServeAsset},
      {"GET", "/favicon.png", Role::kNone, ServeFavicon},
      {"GET", "/swagger/*any", Role::kNone, ServeApiDoc},
      {"GET", "/api/v5/ping", Role::kNone, Ping, Runs::kInline},
      {"GET", "/api/v5/health", Role::kNone, Ping, Runs::kInline},
      // Monitoring: liveness answers on the I/O thread (it cannot block), readiness on the
      // worker pool (it asks the database).
      {"GET", "/healthz", Role::kNone, Healthz, Runs::kInline},
      {"GET", "/readyz", Role::kNone, Bind(s, Readyz)},
      {"GET", "/api/v5/auth/me", Role::kNone, Bind(s, Me)},
      {"POST", "/api/v5/auth/login", Role::kNone, Bind(s, Login)},
      {"POST", "/api/v5/auth/refresh", Role::kNone, Bind(s, Refresh)},
      {"POST", "/api/v5/auth/change-password", Role::kNone, Bind(s, ChangePassword)},
      {"POST", "/api/v5/auth/initial-password", Role::kNone, Bind(s, SetInitialPassword)},
      {"POST", "/api/v5/auth/logout", Role::kNone, Bind(s, Logout)},
      {"GET", "/api/v5/auth/users", Role::kAdmin, Bind(s, ListUsers), Runs::kMemoryFirst},
      {"POST", "/api/v5/auth/users", Role::kAdmin, Bind(s, CreateUser)},
      {"DELETE", "/api/v5/auth/users/:id", Role::kAdmin, Bind(s, DeleteUser)},
      {"GET", "/api/v5/license/:id", Role::kClient, Bind(s, GetLicense), Runs::kMemoryFirst},
      {"GET", "/api/v5/license", Role::kClient, Bind(s, ListLicenses)},
      {"POST", "/api/v5/license", Role::kAdmin, Bind(s, AddLicense), Runs::kOnServicePool},
      {"DELETE", "/api/v5/license/:id", Role::kAdmin, Bind(s, RemoveLicense), Runs::kOnServicePool},
      {"POST", "/api/v5/license/offline/update", Role::kAdmin, Bind(s, UploadOfflineUpdate),
       Runs::kOnWorker, kTransportMaxBodyBytes},
      {"POST", "/api/v5/license/:id/user/register", Role::kClient, Bind(s, RegisterUser),
       Runs::kOnWriterPool},
      {"POST", "/api/v5/license/:id/user/borrow", Role::kClient, Bind(s, BorrowUser),
       Runs::kOnWriterPool},
      {"POST", "/api/v5/license/:id/user/unregister", Role::kClient, Bind(s, UnregisterUser)},
      {"POST", "/api/v5/license/:id/user/unregister_all", Role::kAdmin,
       Bind(s, UnregisterAllUsers)},
      // The lease listings name users and their e-mail addresses: client routes like the others.
      {"GET", "/api/v5/license/:id/user/", Role::kClient, Bind(s, ListUsersOfLicense)},
      {"POST", "/api/v5/license/offline/activation/upload", Role::kAdmin,
       Bind(s, UploadOfflineActivation), Runs::kOnWorker, kTransportMaxBodyBytes},
      {"POST", "/api/v5/license/offline/activation/generate", Role::kAdmin,
       Bind(s, GenerateOfflineActivation)},
      {"POST", "/api/v5/license/offline/deactivation/generate", Role::kAdmin,
       Bind(s, GenerateOfflineDeactivation)},
      {"POST", "/api/v5/license/:id/feature/register", Role::kClient, Bind(s, RegisterFeature),
       Runs::kOnWriterPool},
      {"POST", "/api/v5/license/:id/feature/release", Role::kClient, Bind(s, ReleaseFeature),
       Runs::kOnWriterPool},
      {"POST", "/api/v5/license/:id/feature/release_all", Role::kAdmin, Bind(s, ReleaseAllFeature)},
      {"GET", "/api/v5/license/:id/feature/", Role::kClient, Bind(s, ListFeatureUsers)},
      {"POST", "/api/v5/bundle", Role::kAdmin, Bind(s, AddBundle), Runs::kOnServicePool},
      {"DELETE", "/api/v5/bundle/:id", Role::kAdmin, Bind(s, RemoveBundle), Runs::kOnServicePool},
      {"POST", "/api/v5/bundle/offline/activation/upload", Role::kAdmin,
       Bind(s, UploadOfflineBundleActivation), Runs::kOnWorker, kTransportMaxBodyBytes},
      {"POST", "/api/v5/bundle/offline/activation/generate", Role::kAdmin,
       Bind(s, GenerateOfflineBundleActivation)},
      {"POST", "/api/v5/bundle/offline/deactivation/generate", Role::kAdmin,
       Bind(s, GenerateOfflineBundleDeactivation)},
      {"POST", "/api/v5/bundle/offline/update", Role::kAdmin, Bind(s, UploadOfflineBundleUpdate),
       Runs::kOnWorker, kTransportMaxBodyBytes},
      {"GET", "/api/v5/config", Role::kAdmin, Bind(s, GetConfig)},
      {"PATCH", "/api/v5/config", Role::kAdmin, Bind(s, UpdateConfig)},
      {"POST", "/api/v5/license/:id/consumption/add", Role::kClient, Bind(s, AddConsumption),
       Runs::kOnWriterPool},
      {"POST", "/api/v5/license/:id/consumption/feature/add", Role::kClient,
       Bind(s, AddFeatureConsumption), Runs::kOnWriterPool},
      {"POST", "/api/v5/sync", Role::kAdmin, Bind(s, SetSync)},
      {"GET", "/api/v5/sync", Role::kClient, Bind(s, GetSync)},
      {"GET", "/api/v5/usage", Role::kAdmin, Bind(s, GetUsageSummary)},
      {"GET", "/api/v5/usage/denials", Role::kAdmin, Bind(s, GetDenials)},
      {"GET", "/api/v5/usage/:id", Role::kAdmin, Bind(s, GetLicenseUsage)},
      {"POST", "/api/v5/sync/trigger", Role::kAdmin, Bind(s, TriggerSync), Runs::kOnServicePool},
  };
}

Result<void> RegisterRoutes(Router& router, const ServicesPtr& services) {
  // Must precede the loop below, where Add rejects a row with a role as long as no check is set.
  // The lambda holds its own copy of the services pointer.
  router.SetRoleCheck(
      [services](Context& ctx, Role role) { return RequireRole(ctx, *services, role); });
  std::vector<Route> routes = RouteTable(services);
  // The metrics live as long as the router that tells them of each request.
  auto metrics = std::make_shared<Metrics>(services, router.settings().metrics_token);
  // The observer and the `/metrics` handler share one Metrics object, so what is counted here is
  // what that route serves. `route` is null for a redirect or an unknown path, and ObserveRequest
  // receives it unchanged.
  router.SetObserver([metrics](const Route* route, const std::string& method, int status,
                               std::chrono::steady_clock::duration took) {
    metrics->ObserveRequest(route, method, status, took);
  });
  // Added here and not in RouteTable because its handler needs the Metrics object created above.
  // It runs on the worker pool and below the prefix by Route's defaults.
  routes.push_back(
      {"GET", "/metrics", Role::kNone, [metrics](Context& ctx) { metrics->Serve(ctx); }});
  for (Route& route : routes) {
    // With the prefix `/lic`, `/api/v5/ping` becomes `/lic/api/v5/ping`, while the index page,
    // mounted at the root, stays at `/`. Router::Add takes the path as given, so the prefix has to
    // be applied before the call.
    if (route.mount == Mount::kBelowPrefix) route.path = router.settings().prefix + route.path;
    // Stops at the first row the router refuses and returns that error; the rows before it are
    // already in the router.
    if (auto added = router.Add(std::move(route)); !added) return added;
  }
  return {};
}

}  // namespace quorvel::http
