// The transport under the router, over raw sockets: what a client may send (pipelined requests,
// HTTP/1.0, chunked bodies, Expect: 100-continue, HEAD), what it may not (oversized or malformed
// requests, bodies over their route's cap, slow or stalled clients, too many connections in all or
// from one address), and that one client's misbehaviour never holds up another's ping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/routes.h"
#include "http/server.h"
#include "support/api_server.h"
#include "support/certificates.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace quorvel::http {
namespace {

using ::testing::HasSubstr;
using testing::RawConnection;
using testing::RawResponse;
using namespace std::chrono_literals;

// Small limits, so that a test can cross each of them cheaply.
TransportLimits SmallLimits() {
  TransportLimits limits;
  limits.max_body_bytes = 4096;
  limits.max_header_bytes = 2048;
  limits.max_header_fields = 20;
  limits.header_deadline = 400ms;
  limits.body_progress_deadline = 400ms;
  limits.idle_timeout = 400ms;
  limits.max_connections = 64;
  return limits;
}

class Transport {
 public:
  explicit Transport(TransportLimits limits = SmallLimits(), ServerConfig config = {}) {
    config.JWTSigningKey = "transport-test-signing-key-of-32-bytes!";
    server_ = testing::TestServer::Start(
        testing::Backend::kSqlite, config,
        [](Router& router) {
          auto added = router.Add({"POST", "/test/echo", Role::kNone, [](Context& ctx) {
                                     ctx.response().Content(200, ctx.request().body, "text/plain");
                                   }});
          EXPECT_TRUE(added.has_value());
          added = router.Add({"GET", "/test/item/:id", Role::kNone, [](Context& ctx) {
                                ctx.response().Content(200, ctx.Param("id"), "text/plain");
                              }});
          EXPECT_TRUE(added.has_value());
          // A route that takes files, as the offline uploads do: only the transport caps it.
          added = router.Add({"POST", "/test/upload", Role::kNone,
                              [](Context& ctx) {
                                ctx.response().Content(
                                    200, std::to_string(ctx.request().body.size()), "text/plain");
                              },
                              Runs::kOnWorker, kTransportMaxBodyBytes});
          EXPECT_TRUE(added.has_value());
        },
        limits);
    EXPECT_NE(server_, nullptr);
  }

  int port() const { return server_->port(); }
  Server& server() { return server_->server(); }

  // A ping over a fresh connection, from `source` when one is given.
  RawResponse Ping(const char* source = nullptr) {
    RawConnection connection(port(), source);
    connection.Send("GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n");
    return connection.Read(5s);
  }

 private:
  std::unique_ptr<testing::TestServer> server_;
};

nlohmann::json Json(const RawResponse& response) {
  return nlohmann::json::parse(response.body, nullptr, false);
}

std::string Post(std::string_view path, std::string_view body,
                 std::string_view extra_headers = "") {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Requests the transport or the router refuses: each gets the JSON envelope with a fitting status,
// and the server goes on answering others.
TEST(TransportLimits, RefusedRequestsGetTheEnvelope) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* code;  // "" where the answer is the handler's own shape
    const char* message_part;
  };
  std::string many_fields;
  for (int i = 0; i < 25; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  std::string deep = std::string(40, '[') + std::string(40, ']');
  const Case cases[] = {
      {"declared body over the cap", Post("/test/echo", std::string(5000, 'b')), 413,
       "request_too_large", "4096 bytes"},
      {"chunked body over the cap",
       "POST /test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("1000\r\n") + std::string(4096, 'c') + "\r\n10\r\n" + std::string(16, 'c') +
           "\r\n0\r\n\r\n",
       413, "request_too_large", "4096 bytes"},
      {"headers over the size cap",
       "GET /api/v5/ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(3000, 'h') + "\r\n\r\n", 431,
       "request_header_fields_too_large", "bytes"},
      {"too many header fields", "GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n" + many_fields + "\r\n",
       431, "request_header_fields_too_large", "20 header fields"},
      {"not HTTP at all", "HELLO THERE\r\n\r\n", 400, "bad_request", "could not be read"},
      {"invalid UTF-8 in the path", "GET /api/v5/%FF%FE HTTP/1.1\r\nHost: t\r\n\r\n", 404,
       "not_found", "Route GET /api/v5/"},
      {"a method the transport does not know", "PROPFIND /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n",
       404, "not_found", "Route PROPFIND /api/v5/ping not found"},
      {"JSON nested absurdly deep", Post("/api/v5/auth/login", deep), 400, "", "Invalid input"},
  };
  Transport transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(transport.port());
    ASSERT_TRUE(connection.Send(c.request));
    RawResponse response = connection.Read(5s);
    EXPECT_EQ(response.status, c.status);
    EXPECT_THAT(response.Header("Content-Type"), HasSubstr("application/json"));
    nlohmann::json body = Json(response);
    ASSERT_TRUE(body.is_object()) << response.body;
    if (*c.code != '\0') {
      EXPECT_EQ(body.value("code", ""), c.code);
      EXPECT_EQ(body.value("status", 0), c.status);
      EXPECT_THAT(body.value("message", ""), HasSubstr(c.message_part));
    } else {
      EXPECT_EQ(body.value("error", ""), c.message_part);
    }
    EXPECT_EQ(transport.Ping().status, 200);
  }
}

// A redirect built from a path with an encoded CR/LF stays one header: the Location is encoded and
// no header of the attacker's making appears.
TEST(TransportLimits, EncodedLineBreaksInARedirectStayInsideLocation) {
  Transport transport;
  RawConnection connection(transport.port());
  connection.Send(
      "GET /test/item/%0d%0aSet-Cookie:%20owned=1/?q=%0d%0aX:%20y HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse response = connection.Read(5s);
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.Header("Set-Cookie"), "");
  EXPECT_EQ(response.Header("X"), "");
  EXPECT_EQ(response.Header("Location"), "/test/item/%0D%0ASet-Cookie:%20owned%3D1?q=%0d%0aX:%20y");
}

TEST(TransportLimits, NegativeConfigurationValuesAreRefused) {
  struct Case {
    const char* name;
    ServerConfig config;
    const char* message;
  };
  const Case cases[] = {
      {"body cap", {.MaxRequestBodyBytes = -1}, "server.MaxRequestBodyBytes must not be negative"},
      {"connection cap", {.MaxConnections = -5}, "server.MaxConnections must not be negative"},
      {"connection cap per address",
       {.MaxConnectionsPerAddress = -1},
       "server.MaxConnectionsPerAddress must not be negative"},
      {"idle time-out",
       {.IdleTimeout = std::chrono::seconds(-1)},
       "server.IdleTimeout must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = LimitsFromConfig(c.config);
    ASSERT_FALSE(limits.has_value());
    EXPECT_EQ(limits.error().Text(), c.message);
  }
  auto limits = LimitsFromConfig({.MaxRequestBodyBytes = 100,
                                  .MaxConnections = 7,
                                  .IdleTimeout = std::chrono::seconds(3),
                                  .MaxConnectionsPerAddress = 5});
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->max_body_bytes, 100u);
  EXPECT_EQ(limits->max_connections, 7u);
  EXPECT_EQ(limits->idle_timeout, 3s);
  EXPECT_EQ(limits->max_connections_per_address, 5u);
  auto defaults = LimitsFromConfig({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->max_body_bytes, 8u * 1024 * 1024);
  EXPECT_EQ(defaults->max_connections_per_address, 1024u);
  EXPECT_EQ(defaults->body_deadline, 60s);
}

// Each route has its body cap: JSON routes (and requests that reach no route) take 64 KiB, a route
// that takes files takes up to the transport's cap. A body over its cap is answered 413 from the
// headers alone, before any of it is read.
TEST(TransportLimits, BodiesAreCappedByTheirRoute) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* answer_part;
  };
  auto declared = [](std::string_view path, std::size_t length) {
    return std::string("POST ") + std::string(path) +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::size_t small = kDefaultMaxBodyBytes;
  const Case cases[] = {
      {"a JSON route at its cap", Post("/test/echo", std::string(small, 'e')), 200, "eee"},
      {"a JSON route over its cap", declared("/test/echo", small + 1), 413, "65536 bytes"},
      {"login over its cap", declared("/api/v5/auth/login", small + 1), 413, "65536 bytes"},
      {"seat registration over its cap", declared("/api/v5/license/1/user/register", small + 1),
       413, "65536 bytes"},
      {"no route, over the default cap", declared("/api/v5/nothing/here", small + 1), 413,
       "65536 bytes"},
      {"a chunked body over a JSON route's cap",
       "POST /test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("10000\r\n") + std::string(small, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n",
       413, "65536 bytes"},
      {"an upload route above the JSON cap", Post("/test/upload", std::string(200'000, 'u')), 200,
       "200000"},
      {"an upload route over the transport's cap", declared("/test/upload", 256 * 1024 + 1), 413,
       "262144 bytes"},
  };
  TransportLimits limits = SmallLimits();
  limits.max_body_bytes = 256 * 1024;
  Transport transport(limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(transport.port());
    ASSERT_TRUE(connection.Send(c.request));
    RawResponse response = connection.Read(5s);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 413) {
      EXPECT_THAT(response.Header("Content-Type"), HasSubstr("application/json"));
      nlohmann::json body = Json(response);
      EXPECT_EQ(body.value("code", ""), "request_too_large");
      EXPECT_EQ(body.value("status", 0), 413);
      EXPECT_THAT(body.value("message", ""), HasSubstr(c.answer_part));
      EXPECT_TRUE(connection.ClosedWithin(5s));
    } else {
      EXPECT_THAT(response.body, HasSubstr(c.answer_part));
    }
  }
}

// The route table gives megabytes only to the offline uploads (multipart files); every other route
// keeps the default cap.
TEST(TransportLimits, OnlyTheOfflineUploadsTakeLargeBodies) {
  for (const Route& route : RouteTable(nullptr)) {
    SCOPED_TRACE(route.method + " " + route.path);
    bool upload = route.path.find("/offline/") != std::string::npos &&
                  (route.path.ends_with("/upload") || route.path.ends_with("/update"));
    EXPECT_EQ(route.max_body_bytes, upload ? kTransportMaxBodyBytes : kDefaultMaxBodyBytes);
  }
}

// A body of many small values is refused as unreadable before it becomes a tree of them.
TEST(TransportLimits, JsonBodiesHoldAtMostTenThousandValues) {
  TransportLimits limits = SmallLimits();
  limits.max_body_bytes = 256 * 1024;
  Transport transport(limits);
  auto login = [&](std::size_t zeros) {
    std::string list = "[";
    for (std::size_t i = 0; i < zeros; ++i) list += i == 0 ? "0" : ",0";
    list += "]";
    RawConnection connection(transport.port());
    connection.Send(Post("/api/v5/auth/login",
                         R"({"username":"nobody","password":"x","padding":)" + list + "}"));
    return connection.Read(5s);
  };
  // The object, two texts and the list are four values.
  RawResponse within = login(10'000 - 4);
  EXPECT_EQ(within.status, 401) << within.body;
  RawResponse over = login(10'000 - 3);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(Json(over).value("error", ""), "Invalid input");
}

// Clients that stall are disconnected once their deadline passes, and while they stall everyone
// else is served.
TEST(TransportLimits, StalledClientsAreDisconnected) {
  Transport transport;
  RawConnection slow_headers(transport.port());
  slow_headers.Send("GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n");
  RawConnection slow_body(transport.port());
  slow_body.Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  RawConnection idle(transport.port());
  idle.Send("GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.Read(5s).status, 200);

  EXPECT_EQ(transport.Ping().status, 200);
  EXPECT_TRUE(slow_headers.ClosedWithin(5s));
  EXPECT_TRUE(slow_body.ClosedWithin(5s));
  EXPECT_TRUE(idle.ClosedWithin(5s));
}

// Over TLS the deadlines hold from the first byte: a client that stalls in its handshake (sending
// nothing, or half a ClientHello) is cut at the header deadline even though its idle time-out is
// far off; one that speaks plain HTTP to the TLS port is closed without an answer.
TEST(TransportLimits, StalledTlsHandshakesAreCutAtTheHeaderDeadline) {
  testing::TempDir dir("transport-tls");
  testing::CertificateFiles files = testing::MakeCertificate(dir.path(), "server");
  ASSERT_FALSE(files.cert.empty());
  TransportLimits limits = SmallLimits();
  limits.idle_timeout = 60s;
  ServerConfig config;
  config.TLSCertFile = files.cert.string();
  config.TLSKeyFile = files.key.string();
  Transport transport(limits, config);
  ASSERT_TRUE(transport.server().Secure());
  RawConnection silent(transport.port());
  RawConnection half_hello(transport.port());
  half_hello.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  RawConnection plain(transport.port());
  plain.Send("GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_TRUE(half_hello.ClosedWithin(5s));
  RawResponse answer = plain.Read(5s);
  EXPECT_EQ(answer.status, 0) << "a plain answer on the TLS port";
  EXPECT_TRUE(plain.ClosedWithin(5s));
  // The server has let go of all three (it counts a connection until its coroutine ends).
  for (int i = 0; i < 100 && transport.server().OpenConnections() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(transport.server().OpenConnections(), 0u);
}

// Hundreds of clients that trickle their headers do not hold up a ping (each connection used to
// hold a worker thread).
TEST(TransportLimits, ManySlowClientsDoNotHoldUpOthers) {
  TransportLimits limits = SmallLimits();
  limits.header_deadline = 30s;
  limits.max_connections = 1000;
  Transport transport(limits);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConnection>(transport.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->Send("GET /api/v5/ping HTTP/1.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(transport.Ping().status, 200);
}

TEST(TransportLimits, ConnectionsOverTheCapAreTurnedAway) {
  TransportLimits limits = SmallLimits();
  limits.max_connections = 3;
  limits.idle_timeout = 30s;
  Transport transport(limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(transport.port()));
    held.back()->Send("GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(held.back()->Read(5s).status, 200);
  }
  RawConnection extra(transport.port());
  RawResponse refused = extra.Read(5s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(Json(refused).value("code", ""), "too_many_connections");
  EXPECT_TRUE(extra.ClosedWithin(5s));

  held.pop_back();  // one closes: a place is free again
  for (int attempt = 0; attempt < 100 && transport.server().OpenConnections() >= 3; ++attempt) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(transport.Ping().status, 200);
}

// One address cannot take every place: past its own cap it is answered like a client past the
// global cap, while other addresses are still served.
TEST(TransportLimits, ConnectionsOverTheCapOfOneAddressAreTurnedAway) {
  TransportLimits limits = SmallLimits();
  limits.max_connections_per_address = 2;
  limits.idle_timeout = 30s;
  Transport transport(limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(transport.port(), "127.0.0.1"));
    held.back()->Send("GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(held.back()->Read(5s).status, 200);
  }
  RawConnection extra(transport.port(), "127.0.0.1");
  RawResponse refused = extra.Read(5s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.Header("Content-Type"), HasSubstr("application/json"));
  EXPECT_EQ(Json(refused).value("code", ""), "too_many_connections");
  EXPECT_EQ(Json(refused).value("status", 0), 503);
  EXPECT_THAT(Json(refused).value("message", ""), HasSubstr("from your address"));
  EXPECT_TRUE(extra.ClosedWithin(5s));

  EXPECT_EQ(transport.Ping("127.0.0.2").status, 200);

  held.pop_back();  // one closes: the address has a place again
  for (int attempt = 0; attempt < 100 && transport.server().OpenConnections() >= 2; ++attempt) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(transport.Ping("127.0.0.1").status, 200);
}

// A body that keeps trickling in is cut at the whole-body deadline, though each part arrives
// within the progress deadline, and told so.
TEST(TransportLimits, BodiesMustArriveWithinTheirDeadline) {
  TransportLimits limits = SmallLimits();
  limits.body_progress_deadline = 400ms;
  limits.body_deadline = 800ms;
  Transport transport(limits);
  RawConnection trickle(transport.port());
  auto started = std::chrono::steady_clock::now();
  trickle.Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
  RawResponse response;
  while (response.status == 0 && std::chrono::steady_clock::now() - started < 5s) {
    trickle.Send("x");
    response = trickle.Read(150ms);
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response.status, 408);
  EXPECT_EQ(Json(response).value("code", ""), "request_timeout");
  EXPECT_EQ(Json(response).value("status", 0), 408);
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(transport.Ping().status, 200);
}

// What a well-behaved client may send.
TEST(TransportProtocol, PipelinedRequestsAreAnsweredInOrder) {
  Transport transport;
  RawConnection connection(transport.port());
  connection.Send("GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n" + Post("/test/echo", "first") +
                  Post("/test/echo", "second") + "GET /api/v5/health HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse ping = connection.Read(5s);
  RawResponse first = connection.Read(5s);
  RawResponse second = connection.Read(5s);
  RawResponse health = connection.Read(5s);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(Json(ping).value("message", ""), "pong");
  EXPECT_EQ(first.body, "first");
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(health.status, 200);
}

TEST(TransportProtocol, ConnectionHandlingFollowsTheRequest) {
  struct Case {
    const char* name;
    std::string request;
    const char* version;
    bool closes;
  };
  const Case cases[] = {
      {"HTTP/1.1 keeps the connection", "GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1",
       false},
      {"Connection: close", "GET /api/v5/ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1", true},
      {"HTTP/1.0 closes by default", "GET /api/v5/ping HTTP/1.0\r\n\r\n", "HTTP/1.0", true},
      {"HTTP/1.0 with keep-alive", "GET /api/v5/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0", false},
  };
  TransportLimits limits = SmallLimits();
  limits.idle_timeout = 30s;
  Transport transport(limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(transport.port());
    connection.Send(c.request);
    RawResponse response = connection.Read(5s);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.version, c.version);
    if (c.closes) {
      EXPECT_TRUE(connection.ClosedWithin(5s));
    } else {
      EXPECT_FALSE(connection.ClosedWithin(300ms));
      connection.Send(c.request);
      EXPECT_EQ(connection.Read(5s).status, 200);
    }
  }
}

// HEAD gets what GET of the same path gets, status and headers with the Content-Length of GET's
// body, and no body: a request after it on the same connection is read and answered as usual.
TEST(TransportProtocol, HeadAnswersAsGetWithoutABody) {
  const char* paths[] = {
      "/api/v5/ping",        // a route
      "/",                   // the console's index page
      "/api/v5/no/such",     // the JSON 404
      "/assets/none.js",     // the empty 404
      "/test/item/7/",       // a trailing-slash redirect
      "/api/v5/auth/users",  // refused by the role check
  };
  TransportLimits limits = SmallLimits();
  limits.idle_timeout = 30s;
  Transport transport(limits);
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    RawConnection connection(transport.port());
    connection.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    RawResponse get = connection.Read(5s);
    ASSERT_NE(get.status, 0);
    connection.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n" +
                    "GET /api/v5/ping HTTP/1.1\r\nHost: t\r\n\r\n");
    RawResponse head = connection.Read(5s, /*to_head=*/true);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
    RawResponse next = connection.Read(5s);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(Json(next).value("message", ""), "pong");
  }
}

TEST(TransportProtocol, ChunkedBodiesArriveWhole) {
  Transport transport;
  RawConnection connection(transport.port());
  connection.Send(
      "POST /test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n");
  RawResponse response = connection.Read(5s);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello world");
}

TEST(TransportProtocol, ExpectContinue) {
  Transport transport;
  {
    RawConnection connection(transport.port());
    connection.Send(
        "POST /test/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    RawResponse interim = connection.Read(5s);
    EXPECT_EQ(interim.status, 100);
    connection.Send("body");
    RawResponse response = connection.Read(5s);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "body");
  }
  {
    // A body over the cap is refused without inviting it.
    RawConnection connection(transport.port());
    connection.Send(
        "POST /test/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: "
        "999999\r\n\r\n");
    RawResponse response = connection.Read(5s);
    EXPECT_EQ(response.status, 413);
    EXPECT_TRUE(connection.ClosedWithin(5s));
  }
}

// A client that goes away in the middle of its body leaves nothing behind.
TEST(TransportProtocol, ClientClosingMidBodyIsForgotten) {
  TransportLimits limits = SmallLimits();
  limits.body_progress_deadline = 30s;
  limits.idle_timeout = 30s;
  Transport transport(limits);
  for (int i = 0; i < 20; ++i) {
    RawConnection connection(transport.port());
    connection.Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\npartial");
  }
  for (int attempt = 0; attempt < 250 && transport.server().OpenConnections() > 0; ++attempt) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(transport.server().OpenConnections(), 0u);
  EXPECT_EQ(transport.Ping().status, 200);
}

}  // namespace
}  // namespace quorvel::http
