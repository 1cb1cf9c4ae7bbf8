// Raw bytes of one client connection, read as the transport reads them (Beast's request parser
// with the transport's header and body limits, request after request while the client keeps the
// connection) and handed to the router built as the server builds it: the real middleware, route
// table and not-found handler. The handlers that need the server's services are replaced by one
// that reads the route's path parameters; the console's and the ping's own handlers run as they
// are. Every answer is checked for a header that could split the response.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/config.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/routes.h"
#include "http/server.h"
#include "http/transport.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using quorvel::http::Context;
using quorvel::http::Request;
using quorvel::http::Response;
using quorvel::http::Router;

// The connection's bytes as the socket would deliver them, then the end of the stream.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit MemoryStream(std::string_view bytes) : rest_(bytes) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The server's configuration of the router: a base path below the root, so that the prefix, the
// console at the root and the trailing-slash redirects are all in play, one CORS origin and a
// metrics token.
quorvel::http::ServerSettings Settings() {
  quorvel::http::ServerSettings settings;
  settings.prefix = quorvel::RoutePrefix("/lic/");
  settings.base_path = quorvel::NormalizeConfigBasePath("/lic/");
  settings.cors_origins = {"https://console.example.com"};
  settings.metrics_token = "fuzz metrics token";
  return settings;
}

// Stands in for a handler that needs the server's services: it reads what a handler reads of
// the request (its path parameters, query and headers) and answers.
void ServiceHandler(Context& ctx) {
  std::string seen = ctx.Param("id") + ctx.Param("filepath") + ctx.Param("any");
  seen += ctx.request().QueryValue("license_id");
  seen += ctx.request().Header("Authorization");
  (void)ctx.request().Cookie("auth_token");
  ctx.response().Json(200, nlohmann::json{{"seen", seen.size()}});
}

std::unique_ptr<Router> BuildRouter() {
  auto router = std::make_unique<Router>(Settings());
  router->Use(quorvel::http::Recovery);
  router->Use(quorvel::http::ErrorLoggerMiddleware);
  router->Use(quorvel::http::Cors);
  router->SetNotFound(quorvel::http::NotFound);
  // Every guarded route is let through: the role check reads a token, which the token harness
  // covers.
  router->SetRoleCheck([](Context&, quorvel::http::Role) { return true; });
  for (quorvel::http::Route& route : quorvel::http::RouteTable(nullptr)) {
    // Handlers bound to the services are closures; the console's and the ping's are plain
    // functions and run as they are.
    if (route.handler.target<void (*)(Context&)>() == nullptr) route.handler = ServiceHandler;
    if (route.mount == quorvel::http::Mount::kBelowPrefix)
      route.path = router->settings().prefix + route.path;
    if (auto added = router->Add(std::move(route)); !added) {
      std::fprintf(stderr, "fuzz fixture: route table: %s\n", added.error().Text().c_str());
      std::abort();
    }
  }
  return router;
}

// A header the answer would carry that holds a line break (or a NUL) would let the client's text
// start a header or a response of its own.
void CheckAnswer(const Response& response) {
  for (const auto& [name, value] : response.headers) {
    if (name.find_first_of("\r\n", 0) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      std::fprintf(stderr, "answer header %s carries a line break\n", name.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<Router> router = BuildRouter();
  static const quorvel::http::TransportLimits limits;

  MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  beast::flat_buffer buffer;
  // The steps of Server::Transport::ServeOn, one request at a time.
  while (true) {
    // Waiting for a request: the connection ends when the client has nothing more to send.
    if (buffer.size() == 0 && stream.empty()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(boost::none);
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) break;  // 431 or 400, or the client went away: the connection closes

    // Admitting it by its header.
    auto& message = parser.get();
    if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) >
        limits.max_header_fields)
      break;
    Request request = quorvel::http::ToRequest(message, "192.0.2.1", false);
    Router::Resolved resolved = router->Resolve(request);
    const std::size_t body_cap = std::min(resolved.max_body_bytes, limits.max_body_bytes);
    if (auto declared = parser.content_length(); declared && *declared > body_cap) break;

    // Reading the body within its cap.
    parser.body_limit(body_cap);
    while (!parser.is_done()) {
      bhttp::read_some(stream, buffer, parser, ec);
      if (ec) break;
    }
    if (ec) break;

    // Handling it.
    const bool keep_alive = message.keep_alive();
    request.body = std::move(message.body());
    Response response;
    router->Handle(request, response, std::move(resolved));
    CheckAnswer(response);
    if (!keep_alive) break;
  }
  return 0;
}
