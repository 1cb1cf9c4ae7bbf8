#include "http/server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "http/console.h"
#include "http/middleware.h"
#include "http/routes.h"

namespace quorvel::http {
namespace {

Result<int> ParsePort(const std::string& text) {
  if (text.empty()) return 0;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (port < 0 || port > 65535) {
      return Fail(Error::Plain(Sprintf("listen tcp :%s: address %s: invalid port", text, text)));
    }
    return port;
  }
  if (const servent* service = ::getservbyname(text.c_str(), "tcp")) {
    return static_cast<int>(ntohs(static_cast<std::uint16_t>(service->s_port)));
  }
  return Fail(Error::Plain(Sprintf("listen tcp: lookup tcp/%s: unknown port", text)));
}

bool Ipv6Available() {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

bool IsContentType(std::string_view name) {
  CaseInsensitiveLess less;
  return !less(name, "Content-Type") && !less("Content-Type", name);
}

Request ToRequest(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  auto question = in.target.find('?');
  if (question != std::string::npos) out.query = in.target.substr(question + 1);
  for (const auto& [name, value] : in.headers) out.headers.emplace(name, value);
  out.body = in.body;
  out.remote_address = in.remote_addr;
  return out;
}

void FromResponse(Response& in, httplib::Response& out) {
  out.status = in.Written() ? in.status : 200;
  std::string content_type;
  for (auto& [name, value] : in.headers) {
    if (IsContentType(name)) {
      content_type = value;
    } else {
      out.headers.emplace(name, value);
    }
  }
  if (!in.body.empty() || !content_type.empty()) {
    out.set_content(std::move(in.body), content_type.empty() ? "text/plain" : content_type);
  }
}

}  // namespace

struct Server::Transport {
  httplib::Server http;
  std::mutex mutex;
  std::condition_variable done;
  bool serving_finished = false;
};

Result<std::unique_ptr<Router>> BuildRouter(const ServerConfig& config,
                                            const ServicesPtr& services) {
  ServerSettings settings;
  settings.prefix = RoutePrefix(config.BasePath);
  settings.base_path = NormalizeConfigBasePath(config.BasePath);
  settings.disable_user_auth = config.DisableUserAuth;
  auto router = std::make_unique<Router>(std::move(settings));
  router->Use(Recovery);
  router->Use(ErrorLoggerMiddleware);
  router->Use(Cors);
  const std::string& prefix = router->settings().prefix;
  if (auto added = router->Add({"GET", prefix + "/assets/*filepath", Role::kNone, ServeAsset});
      !added) {
    return Fail(added.error());
  }
  if (auto added = router->Add({"GET", "/", Role::kNone, Homepage}); !added) {
    return Fail(added.error());
  }
  router->SetNotFound(NotFound);
  if (auto registered = RegisterRoutes(*router, services); !registered)
    return Fail(registered.error());
  return router;
}

Server::Server(std::unique_ptr<Router> router)
    : router_(std::move(router)), transport_(std::make_unique<Transport>()) {
  httplib::Server& http = transport_->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Without TCP_NODELAY every answer on a keep-alive connection waits ~40 ms for delayed ACKs.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(100000);
  // The default options set SO_REUSEPORT, which lets a second server share a taken port silently.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto handle = [this](const httplib::Request& in, httplib::Response& out) {
    Request request = ToRequest(in);
    Response response;
    router_->Handle(request, response);
    FromResponse(response, out);
  };
  // Requests without a body are routed before the transport tries to read one: it would otherwise
  // wait for the connection to close on a POST that has no Content-Length.
  http.set_pre_routing_handler([handle](const httplib::Request& in, httplib::Response& out) {
    bool chunked = in.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    bool has_length =
        in.has_header("Content-Length") && in.get_header_value("Content-Length") != "0";
    if (chunked || has_length) return httplib::Server::HandlerResponse::Unhandled;
    handle(in, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The others reach the router once their body has been read.
  http.Get(".*", handle);
  http.Post(".*", handle);
  http.Put(".*", handle);
  http.Delete(".*", handle);
  http.Options(".*", handle);
  http.Patch(".*", handle);
}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(const ServerConfig& config, ServicesPtr services) {
  if (!services) return Fail(Error::Plain("the server needs the core services"));
  auto router = BuildRouter(config, services);
  if (!router) return Fail(router.error());
  return std::unique_ptr<Server>(new Server(std::move(*router)));
}

Result<int> Server::Listen(const std::string& port_text) {
  auto port = ParsePort(port_text);
  if (!port) return Fail(port.error());
  const char* host = Ipv6Available() ? "::" : "0.0.0.0";
  errno = 0;
  int bound = *port == 0 ? transport_->http.bind_to_any_port(host)
                         : (transport_->http.bind_to_port(host, *port) ? *port : -1);
  if (bound < 0) {
    int saved = errno;
    std::string reason = saved != 0 ? SystemErrorText(saved) : "cannot bind the port";
    return Fail(Error::Plain(Sprintf("listen tcp :%s: bind: %s", port_text, reason)));
  }
  return bound;
}

Result<void> Server::Serve() {
  bool ok = transport_->http.listen_after_bind();
  {
    std::lock_guard lock(transport_->mutex);
    transport_->serving_finished = true;
  }
  transport_->done.notify_all();
  if (!ok) return Fail(Error::Plain("accept failed: " + SystemErrorText(errno)));
  return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(transport_->mutex);
  bool stopped = false;
  while (!transport_->serving_finished) {
    // A stop that comes before serving has begun does nothing, so it waits until it can act.
    if (!stopped && transport_->http.is_running()) {
      transport_->http.stop();
      stopped = true;
    }
    auto step =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    transport_->done.wait_until(lock, step, [&] { return transport_->serving_finished; });
    if (!transport_->serving_finished && std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error::Plain("context deadline exceeded"));
    }
  }
  return {};
}

}  // namespace quorvel::http
