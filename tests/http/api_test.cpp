// The HTTP stack over a real socket: routing, redirects, not-found rules, the cross-origin policy,
// the path identifier, error answers and the middleware.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "http/console.h"
#include "http/middleware.h"
#include "http/routes.h"
#include "http/server.h"
#include "support/api_server.h"

namespace quorvel::http {
namespace {

using ::testing::HasSubstr;

// A server on a free loopback port with a few extra routes that record what reached them.
class ApiServer {
 public:
  // The added handlers capture this object and run on the server's threads, so it must stay where
  // it is; its mutex and atomic already rule out copying and moving. The server is started in the
  // body, once the members those handlers write to are constructed.
  explicit ApiServer(ServerConfig config) {
    server_ = testing::TestServer::Start(testing::Backend::kSqlite, std::move(config),
                                         [this](Router& router) { Extend(router); });
    // Not an ASSERT, as the fatal macros cannot be used in a constructor.
    EXPECT_NE(server_, nullptr);
  }

  // The role check is set before any route is added because Add refuses a guarded route while the
  // router has none, which the RouterTable test below pins down.
  void Extend(Router& router) {
    // The role check stands in for the token check: a request passes with "X-Role: admin".
    router.SetRoleCheck([this](Context& ctx, Role role) {
      // Noted before the decision, so a test can ask which role was demanded even when the request
      // was refused.
      last_role_checked_ = role;
      if (ctx.request().Header("X-Role") == "admin") return true;
      // A check that refuses has to write the answer itself; returning false then keeps the
      // handler from running.
      RespondError(ctx, MissingToken("missing token"));
      return false;
    });
    const std::string& prefix = router.settings().prefix;
    // ASSERT_TRUE returns from this lambda only, so after a failed Add the remaining routes are
    // still added and the test is marked as failed. Paths get the server's normalised prefix,
    // which is empty for "/".
    auto add = [&](const char* method, const std::string& path, Role role, Handler handler) {
      ASSERT_TRUE(router.Add({method, prefix + path, role, std::move(handler)}).has_value())
          << path;
    };
    // The probe routes are chosen for their shapes: an identifier and the literal "offline" at the
    // same depth, a client route beside an admin one, and one path that ends in a slash for the
    // redirect tests.
    add("GET", "/api/v5/probe/:id", Role::kClient, [this](Context& ctx) { Reached(ctx, "get"); });
    add("POST", "/api/v5/probe/offline/update", Role::kNone,
        [this](Context& ctx) { Reached(ctx, "offline"); });
    add("POST", "/api/v5/probe/:id/user/register", Role::kClient,
        [this](Context& ctx) { Reached(ctx, "register"); });
    add("POST", "/api/v5/probe/:id/user/unregister_all", Role::kAdmin,
        [this](Context& ctx) { Reached(ctx, "unregister_all"); });
    add("GET", "/api/v5/probe/:id/user/", Role::kNone,
        [this](Context& ctx) { Reached(ctx, "users"); });
    add("GET", "/test/throw", Role::kNone,
        [](Context&) -> void { throw std::runtime_error("handler failed"); });
    add("GET", "/test/structured", Role::kNone, [](Context& ctx) {
      // The error carries 404 on purpose: the answer goes out with 400 while the log entry keeps
      // 404, so the test can tell the two apart.
      Error error(404, codes::kLicenseNotFound, "license not found");
      ctx.RecordError(error);
      RespondError(ctx, error);
    });
    add("GET", "/test/plain", Role::kNone, [](Context& ctx) {
      // "%w" is replaced by the inner error's text, giving "wrapped: inner". The outer error has
      // no code of its own, which makes the answer a general 500.
      Error error = Error::Wrap(Error(404, codes::kNotFound, "inner"), "wrapped: %w");
      ctx.RecordError(error);
      RespondError(ctx, error);
    });
    // Takes bodies up to the transport's cap, as the offline uploads do.
    ASSERT_TRUE(router
                    .Add({"POST", prefix + "/test/echo", Role::kNone,
                          [](Context& ctx) {
                            ctx.response().Content(200, ctx.request().body, "text/plain");
                          },
                          Runs::kOnWorker, kTransportMaxBodyBytes})
                    .has_value());
  }

  httplib::Client Client() const { return server_->Client(); }
  int port() const { return server_->port(); }
  // Handlers write these fields on server threads, so the accessors return a copy taken under the
  // lock. They are not const because the mutex is not mutable.
  std::string last_handler() {
    std::lock_guard lock(mutex_);
    return last_handler_;
  }
  std::string last_id() {
    std::lock_guard lock(mutex_);
    return last_id_;
  }
  Role last_role_checked() const { return last_role_checked_; }

 private:
  // Stands in for the real handlers: it reads the identifier as they do, notes what arrived and
  // echoes it as JSON.
  void Reached(Context& ctx, const char* name) {
    // Routes without an ":id" keep this 0, which is why the offline route answers "id":0.
    std::optional<std::int64_t> id = 0;
    if (!ctx.Param("id").empty()) {
      id = GetIDParam(ctx);
      // GetIDParam has already answered with 400 here. The last handler and identifier stay as
      // they were, so a refused request leaves no trace in them.
      if (!id) return;
    }
    std::lock_guard lock(mutex_);
    last_handler_ = name;
    last_id_ = std::to_string(*id);
    ctx.response().Json(200, nlohmann::json{{"handler", name}, {"id", *id}});
  }

  std::unique_ptr<testing::TestServer> server_;
  std::mutex mutex_;
  std::string last_handler_;
  std::string last_id_;
  // Atomic, because the role check writes it on a server thread without taking the mutex.
  std::atomic<Role> last_role_checked_{Role::kNone};
};

ServerConfig WithBasePath(const char* base_path) {
  ServerConfig config;
  config.BasePath = base_path;
  return config;
}

// Both paths give the same body. The version is part of the expected text, so a new version number
// has to be entered here too.
TEST(Api, PingAndHealth) {
  ApiServer server(WithBasePath("/"));
  auto client = server.Client();
  for (const char* path : {"/api/v5/ping", "/api/v5/health"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"message":"pong","version":"v2.5.1"})");
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("application/json"));
  }
}

// An unmatched path gets one of three answers: below /api/ a JSON 404 naming method and path,
// below /assets/ an empty 404, and otherwise the index page with 200, so that the console can show
// its own page for an address such as /licenses/7.
TEST(Api, NotFoundRules) {
  ApiServer server(WithBasePath("/"));
  auto client = server.Client();

  auto api = client.Get("/api/v5/unknown?x=1");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  // The query is left out of the message: "?x=1" does not appear.
  EXPECT_EQ(api->body,
            R"({"code":"not_found","message":"Route GET /api/v5/unknown not found","status":404})");

  // A method mismatch is not found.
  auto post_ping = client.Post("/api/v5/ping");
  ASSERT_TRUE(post_ping);
  EXPECT_EQ(post_ping->status, 404);
  EXPECT_EQ(post_ping->body,
            R"({"code":"not_found","message":"Route POST /api/v5/ping not found","status":404})");

  for (const char* path : {"/assets/none.js", "/assets/"}) {
    auto asset = client.Get(path);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 404) << path;
    EXPECT_EQ(asset->body, "") << path;
  }

  for (const char* path : {"/", "/login", "/licenses/7", "/initialize", "/offline-licensing"}) {
    auto page = client.Get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << path;
    // Compared with the page rendered for this base path, since the page's links contain it.
    EXPECT_EQ(page->body, IndexPage("/")) << path;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html") << path;
  }
  EXPECT_THAT(IndexPage("/"), HasSubstr("href=\"/favicon.png\""));
}

// The base path is given untidily on purpose: "lic//srv/" has to become the prefix /lic/srv, with
// a leading slash added, the double one merged and the last one dropped.
TEST(Api, BasePathPrefixesTheRoutes) {
  ApiServer server(WithBasePath("lic//srv/"));
  auto client = server.Client();

  auto ping = client.Get("/lic/srv/api/v5/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);

  // Not found is decided on the raw path: without the prefix /api/ is the JSON 404 ...
  auto unprefixed = client.Get("/api/v5/ping");
  ASSERT_TRUE(unprefixed);
  EXPECT_EQ(unprefixed->status, 404);
  EXPECT_THAT(unprefixed->body, HasSubstr("Route GET /api/v5/ping not found"));

  // ... and an unknown path under the prefix is the index page.
  auto unknown = client.Get("/lic/srv/api/v5/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_THAT(unknown->body, HasSubstr("href=\"/lic/srv/favicon.png\""));

  auto home = client.Get("/");  // the one route that is never prefixed
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->body, IndexPage("/lic/srv/"));

  auto asset = client.Get("/lic/srv/assets/none.js");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 404);
}

// A path that differs from a route only by its last slash is redirected to the route's own form,
// in either direction. GET gets 301; POST gets 307, which obliges the client to repeat the method
// and the body, where after a 301 many clients would switch to GET.
TEST(Api, TrailingSlashRedirects) {
  ApiServer server(WithBasePath("/"));
  auto client = server.Client();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/api/v5/ping/", 301, "/api/v5/ping"},
      {"GET", "/api/v5/probe/7/user", 301, "/api/v5/probe/7/user/"},
      {"GET", "/api/v5/probe/7/user?a=b", 301, "/api/v5/probe/7/user/?a=b"},
      {"POST", "/api/v5/probe/7/user/register/", 307, "/api/v5/probe/7/user/register"},
      // Decoded CR and LF in the path go back encoded: no header can be smuggled into the answer.
      {"GET", "/api/v5/probe/7%0D%0ASet-Cookie:%20a=b/user", 301,
       "/api/v5/probe/7%0D%0ASet-Cookie:%20a%3Db/user/"},
      {"GET", "/api/v5/probe/caf%C3%A9/user?x=%0D", 301, "/api/v5/probe/caf%C3%A9/user/?x=%0D"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // The path is encoded afresh while the query is passed on as it came: the "=" in the path
    // returns as %3D, but the one in "?a=b" stays.
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << c.path;
  }
}

// A name or value with CR, LF or NUL is dropped without an error, and a refused value does not
// replace an earlier good one: X-Ok keeps "fine" after the second call. Five calls therefore leave
// one header.
TEST(Response, HeaderValuesWithLineBreaksAreRefused) {
  Response response;
  response.SetHeader("X-Ok", "fine");
  response.SetHeader("X-Bad", "a\r\nSet-Cookie: x=1");
  // The explicit length is needed, as a string built from the bare literal would end at the NUL
  // and hold just "a".
  response.SetHeader("X-Nul", std::string("a\0b", 3));
  response.SetHeader("X-Ok", "still\nfine?");
  response.SetHeader("Bad\r\nName", "v");
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers.find("X-Ok")->second, "fine");
}

TEST(Api, LiteralSegmentsAndIdentifiersShareADepth) {
  ApiServer server(WithBasePath("/"));
  auto client = server.Client();
  httplib::Headers admin = {{"X-Role", "admin"}};

  // "offline" matches the literal segment here, although other POST routes take an identifier in
  // the same place. The "id":0 in the answer shows that it was not read as one.
  auto offline = client.Post("/api/v5/probe/offline/update", admin, "", "text/plain");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->body, R"({"handler":"offline","id":0})");

  auto lease = client.Post("/api/v5/probe/12/user/register", admin, "", "text/plain");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->body, R"({"handler":"register","id":12})");

  // GET /api/v5/probe/offline falls back to the identifier route, which rejects the identifier.
  auto get_offline = client.Get("/api/v5/probe/offline", admin);
  ASSERT_TRUE(get_offline);
  EXPECT_EQ(get_offline->status, 400);
}

// The identifier is a whole decimal int64 with an optional sign. Both ends of the range are
// accepted, and one past the maximum is refused rather than wrapped or clamped. Text after the
// digits refuses it as well: "1%202" arrives decoded as "1 2".
TEST(Api, PathIdentifierParsing) {
  ApiServer server(WithBasePath("/"));
  auto client = server.Client();
  httplib::Headers admin = {{"X-Role", "admin"}};
  struct Case {
    const char* segment;
    const char* id;  // nullptr: refused
  } cases[] = {
      {"7", "7"},
      {"-3", "-3"},
      {"+5", "5"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", nullptr},
      {"abc", nullptr},
      {"1%202", nullptr},
      {"0x10", nullptr},
      {"-", nullptr},
      {"1.0", nullptr},
  };
  for (const auto& c : cases) {
    auto res = client.Get(std::string("/api/v5/probe/") + c.segment, admin);
    ASSERT_TRUE(res) << c.segment;
    if (c.id == nullptr) {
      EXPECT_EQ(res->status, 400) << c.segment;
      EXPECT_EQ(res->body, R"({"message":"invalid product/bundle license ID","status":"error"})")
          << c.segment;
    } else {
      EXPECT_EQ(res->status, 200) << c.segment;
      // last_id is the parsed number printed again, so "+5" is expected as "5" and "007" as "7".
      EXPECT_EQ(server.last_id(), c.id) << c.segment;
    }
  }
}

// A kClient route asks for kUser while user checks are on and for nothing once DisableUserAuth is
// set. An admin route is checked in both cases.
TEST(Api, UserChecksAreLiftedOnlyForClientRoutes) {
  {
    // The inner block ends the first server before the second one, with the other setting, starts.
    ApiServer server(WithBasePath("/"));
    auto res = server.Client().Post("/api/v5/probe/1/user/register");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(server.last_role_checked(), Role::kUser);
  }
  ServerConfig config = WithBasePath("/");
  config.DisableUserAuth = true;
  ApiServer server(config);
  auto client = server.Client();
  auto registered = client.Post("/api/v5/probe/1/user/register");
  ASSERT_TRUE(registered);
  // No X-Role header was sent, so reaching the handler shows that the role check was skipped.
  EXPECT_EQ(registered->status, 200);
  EXPECT_EQ(server.last_handler(), "register");

  auto unregister_all = client.Post("/api/v5/probe/1/user/unregister_all");
  ASSERT_TRUE(unregister_all);
  EXPECT_EQ(unregister_all->status, 400);
  EXPECT_EQ(unregister_all->body,
            R"({"code":"missing_headers","message":"missing token","status":400})");
  // The admin role shows that the check really ran for this route, and that the 400 is its
  // refusal.
  EXPECT_EQ(server.last_role_checked(), Role::kAdmin);
}

// Without `server.CORSOrigins` no foreign origin is allowed, the console's development origin
// included: a page elsewhere cannot have a token refreshed from the cookie and read it.
TEST(Api, CrossOriginIsClosedUnlessConfigured) {
  ApiServer server(WithBasePath("/"));
  auto client = server.Client();
  for (const char* origin : {"http://localhost:5173", "http://evil.example"}) {
    httplib::Request preflight;
    preflight.method = "OPTIONS";
    preflight.path = "/api/v5/auth/refresh";
    preflight.headers = {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}};
    auto refused = client.send(preflight);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << origin;
    EXPECT_EQ(refused->body, "");
    EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));

    // A browser sends a plain-text POST like this one without a preflight. Leaving out the CORS
    // headers would only hide the answer from the page while the refresh still ran, so the request
    // itself has to be refused.
    auto refresh = client.Post("/api/v5/auth/refresh", {{"Origin", origin}}, "", "text/plain");
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->status, 403) << origin;
    EXPECT_FALSE(refresh->has_header("Access-Control-Allow-Origin"));
  }

  // A browser on the server's own origin passes untouched, by either scheme.
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  // An origin counts as the server's own when its host and port equal the Host header; the scheme
  // is not compared. No CORS headers are needed then.
  for (const std::string& origin : {"http://" + host, "https://" + host}) {
    auto same = client.Get("/api/v5/ping", {{"Origin", origin}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200) << origin;
    EXPECT_FALSE(same->has_header("Access-Control-Allow-Origin")) << origin;
  }
}

// A configured origin reaches the running server's policy.
TEST(Api, ConfiguredOriginsReachTheServer) {
  // Only the way from the configuration to the running server is tested here; the rules themselves
  // are in the table of the next test.
  ServerConfig config = WithBasePath("/");
  config.CORSOrigins = {"http://localhost:5173"};
  ApiServer server(config);
  auto client = server.Client();
  auto allowed = client.Get("/api/v5/ping", {{"Origin", "http://localhost:5173"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
  auto other = client.Get("/api/v5/ping", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
}

// The policy for configured origins, through the router's middleware chain.
TEST(Api, CrossOriginPolicyForConfiguredOrigins) {
  // Requests are handed straight to a Router, without a socket, so that each row can set Host and
  // Origin freely. Configured origins are compared as exact strings: a trailing slash, capitals,
  // another scheme or another port each lead to 403.
  const std::string dev = "http://localhost:5173";
  const std::string site = "https://console.example.com";
  struct Case {
    std::vector<std::string> configured;
    std::string origin;  // "" sends no Origin header
    std::string method;
    int status;
    bool cors_headers;  // Access-Control-Allow-Origin (the origin) and credentials
    bool reached;       // the handler ran
  } cases[] = {
      {{}, dev, "GET", 403, false, false},
      {{}, dev, "OPTIONS", 403, false, false},
      {{}, "", "POST", 200, false, true},
      {{}, "http://srv:8080", "POST", 200, false, true},
      {{}, "https://srv:8080", "GET", 200, false, true},
      {{}, "null", "GET", 403, false, false},
      {{dev}, dev, "OPTIONS", 204, true, false},
      {{dev}, dev, "GET", 200, true, true},
      {{dev}, dev, "POST", 200, true, true},
      {{dev, site}, site, "OPTIONS", 204, true, false},
      {{dev, site}, site, "POST", 200, true, true},
      {{dev}, "http://srv:8080", "POST", 200, false, true},
      {{dev}, "", "GET", 200, false, true},
      {{dev}, site, "GET", 403, false, false},
      {{dev}, dev + "/", "GET", 403, false, false},
      {{dev}, "http://LOCALHOST:5173", "GET", 403, false, false},
      {{dev}, "https://localhost:5173", "OPTIONS", 403, false, false},
      {{dev}, "http://localhost:5174", "POST", 403, false, false},
      {{dev}, "http://localhost", "GET", 403, false, false},
      {{dev}, "null", "POST", 403, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.configured) + " " + c.origin + " " + c.method);
    // Every row gets its own settings and router, so no policy carries over from the row before.
    ServerSettings settings;
    settings.cors_origins = c.configured;
    Router router(settings);
    router.Use(Cors);
    bool reached = false;
    // No OPTIONS route is added. A preflight that the middleware let through would end in the
    // not-found handler, which also sets "reached", so a row expecting false proves that the
    // middleware answered by itself.
    for (const char* method : {"GET", "POST"}) {
      ASSERT_TRUE(router
                      .Add({method, "/api/v5/probe", Role::kNone,
                            [&](Context& ctx) {
                              reached = true;
                              ctx.response().Empty(200);
                            }})
                      .has_value());
    }
    router.SetNotFound([&](Context& ctx) {
      reached = true;
      ctx.response().Empty(404);
    });
    Request request;
    request.method = c.method;
    request.path = "/api/v5/probe";
    // This makes srv:8080 the server's own host, the one the same-origin rows use.
    request.headers.emplace("Host", "srv:8080");
    if (!c.origin.empty()) request.headers.emplace("Origin", c.origin);
    if (c.method == "OPTIONS") {
      request.headers.emplace("Access-Control-Request-Method", "POST");
      request.headers.emplace("Access-Control-Request-Headers", "authorization,content-type");
    }
    Response response;
    router.Handle(request, response);

    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(reached, c.reached);
    // "(none)" keeps a header that is absent apart from one that is present but empty.
    auto header = [&](const char* name) {
      auto it = response.headers.find(name);
      return it == response.headers.end() ? std::string("(none)") : it->second;
    };
    std::vector<std::string> vary;
    // Vary may be set several times, so all its values are collected; find() would show just one.
    for (auto [it, last] = response.headers.equal_range("Vary"); it != last; ++it) {
      vary.push_back(it->second);
    }
    // Covers refusals as well as requests that need no CORS, from the same origin or without an
    // Origin header: neither kind may carry any of these headers.
    if (!c.cors_headers) {
      EXPECT_EQ(header("Access-Control-Allow-Origin"), "(none)");
      EXPECT_EQ(header("Access-Control-Allow-Credentials"), "(none)");
      EXPECT_EQ(header("Access-Control-Allow-Methods"), "(none)");
      EXPECT_TRUE(vary.empty());
      if (c.status == 403) {
        EXPECT_EQ(response.body, "");
      }
      continue;
    }
    EXPECT_EQ(header("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(header("Access-Control-Allow-Credentials"), "true");
    // Without Max-Age the browser falls back on its own short default for remembering a preflight.
    EXPECT_EQ(header("Access-Control-Max-Age"), "(none)");
    // The two kinds of answer carry different headers: allowed methods and request headers belong
    // to the preflight, exposed response headers to the actual request. Vary lists what each
    // answer depends on, so that a cache does not hand one origin's answer to another.
    if (c.method == "OPTIONS") {
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS,PATCH");
      EXPECT_EQ(header("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");
      EXPECT_EQ(header("Access-Control-Expose-Headers"), "(none)");
      EXPECT_EQ(vary, (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                "Access-Control-Request-Headers"}));
    } else {
      EXPECT_EQ(header("Access-Control-Expose-Headers"), "Content-Length");
      EXPECT_EQ(header("Access-Control-Allow-Methods"), "(none)");
      EXPECT_EQ(vary, (std::vector<std::string>{"Origin"}));
    }
  }
}

TEST(Api, ErrorAnswersAndTheirLogEntries) {
  // The process id in the name keeps test processes running side by side from writing to the same
  // file.
  auto log_file = std::filesystem::temp_directory_path() /
                  ("quorvel-api-test-" + std::to_string(::getpid()) + ".log");
  ASSERT_TRUE(log::Setup(log::kNormal, "", log_file.string()).has_value());
  {
    // The inner block shuts the server down before the log file is read.
    ApiServer server(WithBasePath("/"));
    auto client = server.Client();

    auto structured = client.Get("/test/structured");
    ASSERT_TRUE(structured);
    // The handler's error says 404 but the client gets 400; the log check at the end of the test
    // expects the original 404.
    EXPECT_EQ(structured->status, 400);
    EXPECT_EQ(structured->body,
              R"({"code":"license_not_found","message":"license not found","status":400})");

    // An error that only wraps a structured one is answered as an internal error.
    auto plain = client.Get("/test/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 500);
    // The wrapped text stays out of the answer and is found only in the log.
    EXPECT_EQ(plain->body, R"({"message":"internal server error","status":500})");

    // A failure escaping a handler is a 500 with an empty body; the server carries on.
    auto thrown = client.Get("/test/throw");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    EXPECT_EQ(thrown->body, "");
    auto after = client.Get("/api/v5/ping");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
  std::ifstream in(log_file);
  std::stringstream content;
  content << in.rdbuf();
  std::filesystem::remove(log_file);
  // The line break is part of the expected text, so nothing may follow the error on its line.
  EXPECT_THAT(content.str(), HasSubstr("[ERROR] [GET /test/structured] license not found (code: "
                                       "license_not_found, status: 404)\n"));
  EXPECT_THAT(content.str(), HasSubstr("[ERROR] [GET /test/plain] wrapped: inner\n"));
}

TEST(Api, BodiesReachHandlersWholeWithOrWithoutLength) {
  ApiServer server(WithBasePath("/"));
  auto client = server.Client();
  // 1 << 20 is 1,048,576 bytes. The echo route was added with the transport's own cap as its body
  // limit, so a body of this size may pass.
  std::string big(1 << 20, 'q');
  auto res = client.Post("/test/echo", big, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), big.size());

  // A POST without a body or a length is answered at once, not after waiting for more bytes.
  httplib::Request bare;
  bare.method = "POST";
  bare.path = "/test/echo";
  auto empty = client.send(bare);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");
}

TEST(Api, ManyConcurrentKeepAliveClients) {
  ApiServer server(WithBasePath("/"));
  constexpr int kClients = 64;
  // The threads only count successes and the single check comes after the joins: 64 clients with
  // 20 requests each make 1280. A failed or missing answer shows up as a lower count.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own client, and with it its own connection that stays open between
      // requests, so up to 64 connections are held at once.
      auto client = server.Client();
      client.set_keep_alive(true);
      for (int j = 0; j < 20; ++j) {
        auto res = client.Get("/api/v5/ping");
        if (res && res->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients * 20);
}

// Sockets numbered past 1024 must be served like any other (select() could not watch them).
TEST(Api, ServesSocketsWithHighDescriptorNumbers) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unprivileged process cannot raise its hard limit, so the test is skipped where 2048
  // descriptors are out of reach.
  if (limit.rlim_max < 2048) GTEST_SKIP() << "the hard limit on open files is below 2048";
  rlimit raised = limit;
  // The larger of the two values is taken, so a soft limit that is already higher is not lowered.
  // The original is kept in "limit" and put back at the end.
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  // dup() returns the lowest free number, so copying descriptor 0 until 1100 is reached fills the
  // gaps below, and the sockets opened afterwards get numbers above 1024.
  std::vector<int> fillers;
  while (fillers.empty() || fillers.back() < 1100) fillers.push_back(::dup(0));
  {
    // The block closes the server's sockets before the fillers are closed and the old limit
    // returns.
    ApiServer server(WithBasePath("/"));
    auto res = server.Client().Get("/api/v5/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(RouterTable, RefusesGuardedRoutesWithoutARoleCheckAndDuplicates) {
  Router router(ServerSettings{});
  // A guarded route without a role check would be open to everyone, so it is refused when added.
  // The refusal leaves nothing behind: the same method and path can be added as an open route on
  // the next line.
  EXPECT_FALSE(router.Add({"GET", "/a", Role::kAdmin, [](Context&) {}}).has_value());
  EXPECT_TRUE(router.Add({"GET", "/a", Role::kNone, [](Context&) {}}).has_value());
  // A second route for the same method and path is an error; it does not replace the first.
  EXPECT_FALSE(router.Add({"GET", "/a", Role::kNone, [](Context&) {}}).has_value());
  // A "*" segment takes the rest of the path, so nothing may follow it.
  EXPECT_FALSE(router.Add({"GET", "/s/*x/y", Role::kNone, [](Context&) {}}).has_value());
  EXPECT_FALSE(router.Add({"GET", "no-slash", Role::kNone, [](Context&) {}}).has_value());
}

}  // namespace
}  // namespace quorvel::http
