#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "http/middleware.h"
#include "http/routes.h"
#include "http/tls.h"
#include "http/transport.h"

namespace quorvel::http {

namespace {

// Connections taken from the listen queue in one go after each wake-up of the accepting loop.
constexpr int kAcceptBurst = 256;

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

// An IPv4 client of the dual-stack socket is named by its IPv4 address.
std::string AddressText(const tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

Result<TransportLimits> LimitsFromConfig(const ServerConfig& config) {
  TransportLimits limits;
  auto negative = [](std::string_view key) {
    return quorvel::Fail(Error::Plain(Sprintf("server.%s must not be negative", key)));
  };
  if (config.MaxRequestBodyBytes < 0) return negative("MaxRequestBodyBytes");
  if (config.MaxConnections < 0) return negative("MaxConnections");
  if (config.MaxConnectionsPerAddress < 0) return negative("MaxConnectionsPerAddress");
  if (config.IdleTimeout < std::chrono::nanoseconds::zero()) return negative("IdleTimeout");
  if (config.MaxRequestBodyBytes > 0) {
    limits.max_body_bytes = static_cast<std::size_t>(config.MaxRequestBodyBytes);
  }
  if (config.MaxConnections > 0) {
    limits.max_connections = static_cast<std::size_t>(config.MaxConnections);
  }
  if (config.MaxConnectionsPerAddress > 0) {
    limits.max_connections_per_address = static_cast<std::size_t>(config.MaxConnectionsPerAddress);
  }
  if (config.IdleTimeout > std::chrono::nanoseconds::zero()) {
    limits.idle_timeout =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(config.IdleTimeout));
  }
  return limits;
}

asio::awaitable<void> Server::Transport::Accept(tcp::acceptor& listener) {
  while (!stopping) {
    Loop& loop = *loops[next_loop++ % loops.size()];
    auto [ec, socket] = co_await listener.async_accept(loop.context, Tuple());
    if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      break;
    }
    if (ec) {
      // Out of descriptors or memory: wait a moment rather than spin, and say so once.
      if (!accept_failure_logged) {
        log::Std("accepting a connection failed: " + ec.message() + " (retrying)");
        accept_failure_logged = true;
      }
      asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(Tuple());
      continue;
    }
    accept_failure_logged = false;
    Start(loop, std::move(socket));
    // Connections already waiting are taken at once, without a turn of the loop each: otherwise
    // a burst of clients waits for a busy loop to come round once per connection.
    for (int taken = 0; taken < kAcceptBurst && !stopping; ++taken) {
      Loop& next = *loops[next_loop % loops.size()];
      tcp::socket waiting(next.context);
      beast::error_code burst_error;
      listener.accept(waiting, burst_error);
      if (burst_error) break;
      ++next_loop;
      Start(next, std::move(waiting));
    }
  }
  {
    std::lock_guard lock(mutex);
    accepting_finished = true;
  }
  changed.notify_all();
}

void Server::Transport::Start(Loop& loop, tcp::socket socket) {
  beast::error_code ignored;
  // Without TCP_NODELAY every answer on a keep-alive connection waits ~40 ms for delayed ACKs.
  socket.set_option(tcp::no_delay(true), ignored);
  TlsContextPtr context = CurrentTls();
  auto turn_away = [&](const char* message) {
    if (context) {
      // A TLS client cannot read a plain answer, and a handshake only to refuse would cost the
      // overloaded server most; the connection is closed.
      socket.close(ignored);
      return;
    }
    asio::co_spawn(loop.context, Refuse(std::move(socket), message), asio::detached);
  };
  if (open.load() >= limits.max_connections) {
    turn_away("the server has too many open connections; try again later");
    return;
  }
  std::string address = AddressText(socket);
  if (!TakeAddressSlot(address)) {
    turn_away("too many open connections from your address; try again later");
    return;
  }
  ++open;
  asio::co_spawn(loop.context,
                 Serve(loop, std::move(socket), std::move(address), std::move(context)),
                 asio::detached);
}

bool Server::Transport::TakeAddressSlot(const std::string& address) {
  std::lock_guard lock(addresses_mutex);
  auto [it, added] = by_address.try_emplace(address, 0);
  if (it->second >= limits.max_connections_per_address) {
    if (added) by_address.erase(it);
    return false;
  }
  ++it->second;
  return true;
}

void Server::Transport::ReleaseAddressSlot(const std::string& address) {
  std::lock_guard lock(addresses_mutex);
  auto it = by_address.find(address);
  if (it != by_address.end() && --it->second == 0) by_address.erase(it);
}

Result<std::unique_ptr<Router>> BuildRouter(const ServerConfig& config,
                                            const ServicesPtr& services) {
  ServerSettings settings;
  settings.prefix = RoutePrefix(config.BasePath);
  settings.base_path = NormalizeConfigBasePath(config.BasePath);
  settings.disable_user_auth = config.DisableUserAuth;
  settings.cors_origins = config.CORSOrigins;
  settings.metrics_token = config.MetricsToken;
  auto router = std::make_unique<Router>(std::move(settings));
  router->Use(Recovery);
  router->Use(ErrorLoggerMiddleware);
  router->Use(Cors);
  router->SetNotFound(NotFound);
  if (auto registered = RegisterRoutes(*router, services); !registered)
    return Fail(registered.error());
  return router;
}

// Operator requests that wait on the licensing service at once; more wait their turn without
// holding a worker.
constexpr std::size_t kServiceThreads = 4;
// The writers of seats and meters: each waits for the commit it shares with the others, so this
// many threads bound how many writers one commit can serve.
constexpr std::size_t kWriterThreads = 64;

Server::Server(std::unique_ptr<Router> router, const TransportLimits& limits)
    : router_(std::move(router)), transport_(std::make_unique<Transport>()) {
  Transport& t = *transport_;
  t.limits = limits;
  t.router = router_.get();
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t io_threads = limits.io_threads != 0 ? limits.io_threads : cores;
  std::size_t worker_threads = limits.worker_threads != 0
                                   ? limits.worker_threads
                                   : std::max<std::size_t>(8, 4 * std::size_t{cores});
  auto shortest = std::min({limits.header_deadline, limits.body_progress_deadline,
                            limits.body_deadline, limits.idle_timeout, limits.write_deadline});
  auto sweep = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                     std::chrono::milliseconds(250));
  for (std::size_t i = 0; i < io_threads; ++i) {
    t.loops.push_back(std::make_unique<Loop>(sweep));
    t.guards.push_back(asio::make_work_guard(t.loops.back()->context));
  }
  t.workers = std::make_unique<asio::thread_pool>(worker_threads);
  t.service_workers = std::make_unique<asio::thread_pool>(kServiceThreads);
  t.writers = std::make_unique<asio::thread_pool>(kWriterThreads);
}

Server::~Server() {
  // Handlers still running on the pool finish before the loops they answer to are destroyed.
  transport_->workers->join();
  transport_->workers.reset();
  transport_->service_workers->join();
  transport_->service_workers.reset();
  transport_->writers->join();
  transport_->writers.reset();
  transport_->acceptor.reset();
  transport_->loops.clear();
}

Result<std::unique_ptr<Server>> Server::New(const ServerConfig& config,
                                            const ServicesPtr& services) {
  auto limits = LimitsFromConfig(config);
  if (!limits) return quorvel::Fail(limits.error());
  return New(config, services, *limits);
}

Result<std::unique_ptr<Server>> Server::New(const ServerConfig& config, const ServicesPtr& services,
                                            const TransportLimits& limits) {
  if (!services) return quorvel::Fail(Error::Plain("the server needs the core services"));
  TlsContextPtr tls;
  if (WantsTls(config)) {
    std::vector<std::string> warnings;
    auto loaded = LoadTls(config, warnings);
    if (!loaded) return quorvel::Fail(loaded.error());
    for (const auto& warning : warnings) log::Std("Warning: " + warning);
    tls = std::move(*loaded);
  }
  auto router = BuildRouter(config, services);
  if (!router) return quorvel::Fail(router.error());
  auto server = std::unique_ptr<Server>(new Server(std::move(*router), limits));
  server->config_ = config;
  server->transport_->tls = std::move(tls);
  return server;
}

bool Server::Secure() const { return transport_->CurrentTls() != nullptr; }

Result<void> Server::ReloadTls() {
  Transport& t = *transport_;
  if (!Secure()) return {};
  std::vector<std::string> warnings;
  auto loaded = LoadTls(config_, warnings);
  if (!loaded) return quorvel::Fail(loaded.error());
  for (const auto& warning : warnings) log::Std("Warning: " + warning);
  std::lock_guard lock(t.tls_mutex);
  t.tls = std::move(*loaded);
  return {};
}

namespace {

// Raises the soft open-file limit to the hard one and tells the operator when even that leaves
// less room than the connection cap asks for.
void RaiseOpenFileLimit(std::size_t max_connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Room for the database, the log and the listening sockets.
  constexpr rlim_t kReserved = 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < max_connections + kReserved) {
    log::Info("setup",
              "the open-file limit is %d, below the %d connections the server may hold; raise "
              "it (for example LimitNOFILE) or lower MaxConnections",
              static_cast<std::uint64_t>(limit.rlim_cur), max_connections);
  }
}

}  // namespace

ConfigFindings CheckServerConfig(const ServerConfig& config) {
  ConfigFindings found;
  if (auto port = ParsePort(config.Port); !port) found.errors.push_back(port.error().Text());
  if (auto limits = LimitsFromConfig(config); !limits) {
    found.errors.push_back(limits.error().Text());
  }
  if (WantsTls(config)) {
    if (auto loaded = LoadTls(config, found.warnings); !loaded) {
      found.errors.push_back(loaded.error().Text());
    }
  }
  return found;
}

Result<int> Server::Listen(const std::string& port_text) {
  auto port = ParsePort(port_text);
  if (!port) return quorvel::Fail(port.error());
  RaiseOpenFileLimit(transport_->limits.max_connections);
  Loop& first = *transport_->loops.front();
  tcp::acceptor acceptor(first.context);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<std::uint16_t>(*port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // Dual-stack: IPv4 clients reach the IPv6 socket.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(*port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) {
    // SO_REUSEADDR lets a restarted server bind past old TIME_WAIT sockets; never SO_REUSEPORT,
    // which would let a second server share a port that is taken.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(1024, ec);
  // Lets the accepting loop take every waiting connection without blocking once the queue is
  // empty.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    // The system's text in the lower case of the server's other messages.
    std::string reason = ec.message();
    if (!reason.empty()) {
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return quorvel::Fail(Error::Plain(Sprintf("listen tcp :%s: bind: %s", port_text, reason)));
  }
  int bound = acceptor.local_endpoint(ec).port();
  transport_->acceptor.emplace(std::move(acceptor));
  return bound;
}

Result<void> Server::Serve() {
  Transport& t = *transport_;
  {
    std::lock_guard lock(t.mutex);
    if (t.serving) return quorvel::Fail(Error::Plain("the server is already serving"));
    if (!t.acceptor) return quorvel::Fail(Error::Plain("the server is not listening"));
    t.serving = true;
  }
  asio::co_spawn(t.loops.front()->context, t.Accept(*t.acceptor), asio::detached);
  for (auto& loop : t.loops) asio::co_spawn(loop->context, loop->Sweep(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < t.loops.size(); ++i) {
    threads.emplace_back([&loop = *t.loops[i]] { loop.context.run(); });
  }
  std::exception_ptr failure;
  try {
    t.loops.front()->context.run();
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::thread& thread : threads) thread.join();
  {
    std::lock_guard lock(t.mutex);
    t.serving_finished = true;
  }
  t.changed.notify_all();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return quorvel::Fail(Error::Plain(std::string("serving failed: ") + e.what()));
    }
  }
  return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Transport& t = *transport_;
  t.stopping = true;
  if (t.acceptor) {
    asio::post(t.loops.front()->context, [&t] {
      beast::error_code ignored;
      t.acceptor->close(ignored);
    });
  }
  // Connections waiting for a request close now; a request that has begun to arrive is read,
  // handled and answered (within its own deadlines), and its connection closes after it.
  for (auto& loop : t.loops) {
    asio::post(loop->context, [&loop = *loop] {
      loop.stopping = true;
      loop.ConnectionClosed();
      for (Loop::Connection* connection : loop.connections) {
        if (connection->state == Loop::State::kIdle) connection->Cancel();
      }
    });
  }
  std::unique_lock lock(t.mutex);
  bool drained = t.changed.wait_until(
      lock, deadline, [&] { return (t.accepting_finished || !t.serving) && t.open.load() == 0; });
  lock.unlock();
  if (!drained) {
    for (auto& loop : t.loops) {
      asio::post(loop->context, [&loop = *loop] {
        for (Loop::Connection* connection : loop.connections) connection->Cancel();
      });
    }
  }
  for (auto& guard : t.guards) guard.reset();
  if (!drained) {
    for (auto& loop : t.loops) loop->context.stop();
  }
  lock.lock();
  bool finished = t.changed.wait_until(lock, deadline, [&] { return t.serving_finished; });
  if (!drained || !finished) return quorvel::Fail(Error::Plain("context deadline exceeded"));
  return {};
}

std::size_t Server::OpenConnections() const { return transport_->open.load(); }

}  // namespace quorvel::http
