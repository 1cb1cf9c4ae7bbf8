#include "http/server.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "http/middleware.h"
#include "http/routes.h"

namespace quorvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// What an idle connection reads first: enough for most whole requests, small enough that ten
// thousand idle connections stay cheap.
constexpr std::size_t kFirstRead = 2048;
// A buffer that grew beyond this for one large request is given back once that request is done.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// After an error answer the rest of the request is read and dropped for at most this long (and
// this much), so that the client sees the answer instead of a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Connections taken from the listen queue in one go after each wake-up of the accepting loop.
constexpr int kAcceptBurst = 256;
// An answer to a connection over the cap must be taken within this time.
constexpr auto kRefusalDeadline = std::chrono::seconds(2);
// After a request whose body was larger than this, freed memory is given back to the system:
// glibc keeps what the worker threads free in their arenas, so a few large bodies handled at once
// would otherwise stay in the process's resident size.
constexpr std::size_t kTrimAfterBodyBytes = 1024 * 1024;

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

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

using WireRequest = bhttp::request<bhttp::string_body>;
using WireResponse = bhttp::response<bhttp::string_body>;

// The request line and headers; the body is moved in once it has been read.
Request ToRequest(const WireRequest& in, const std::string& remote_address) {
  Request out;
  out.method = std::string(in.method_string());
  std::string_view target = in.target();
  auto question = target.find('?');
  out.path = PercentDecode(target.substr(0, question));
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  for (const auto& field : in) {
    out.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  out.remote_address = remote_address;
  return out;
}

WireResponse ToWire(Response& in, unsigned version, bool keep_alive) {
  WireResponse out(static_cast<bhttp::status>(in.Written() ? in.status : 200), version);
  std::string content_type;
  for (auto& [name, value] : in.headers) {
    if (EqualsIgnoringCase(name, "Content-Type")) {
      content_type = value;
    } else {
      out.insert(name, value);
    }
  }
  if (!in.body.empty() || !content_type.empty()) {
    out.set(bhttp::field::content_type, content_type.empty() ? "text/plain" : content_type);
  }
  out.body() = std::move(in.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// The error envelope for a request the transport refuses before any handler sees it; the
// connection closes after it.
WireResponse Refusal(int status, std::string_view code, std::string message, unsigned version) {
  Response response;
  response.Json(
      status, nlohmann::json{{"code", code}, {"message", std::move(message)}, {"status", status}});
  return ToWire(response, version, /*keep_alive=*/false);
}

auto Tuple() { return asio::as_tuple(asio::use_awaitable); }

// A read that ended because the client stalled past its deadline, went away, or was stopped at
// shutdown: there is nobody to answer.
bool ClientStalledOrLeft(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

}  // namespace

// One event loop, run by one I/O thread. Its connections are only ever touched on that thread.
//
// Deadlines are plain times on each connection, checked by one sweep per loop a few times a
// second, rather than a timer per read and write: arming and cancelling a kernel timer around
// every operation cost a sizeable share of a ping.
struct Loop {
  using Clock = std::chrono::steady_clock;
  enum class State { kIdle, kReading, kHandling };
  struct Connection {
    tcp::socket stream;
    State state = State::kIdle;
    Clock::time_point deadline = Clock::time_point::max();

    void expires_after(Clock::duration limit) { deadline = Clock::now() + limit; }
    void expires_never() { deadline = Clock::time_point::max(); }
  };

  explicit Loop(Clock::duration sweep_interval) : sweep_interval(sweep_interval) {}

  // Cancels the operation of every connection whose deadline has passed; ends once the loop stops
  // and its last connection has closed.
  asio::awaitable<void> Sweep() {
    while (!(stopping && connections.empty())) {
      sweeper.expires_after(sweep_interval);
      co_await sweeper.async_wait(asio::as_tuple(asio::use_awaitable));
      Clock::time_point now = Clock::now();
      for (Connection* connection : connections) {
        if (connection->deadline <= now) {
          connection->expires_never();
          beast::error_code ignored;
          connection->stream.cancel(ignored);
        }
      }
    }
  }
  void ConnectionClosed() {
    if (stopping && connections.empty()) sweeper.cancel();
  }

  std::unordered_set<Connection*> connections;
  bool stopping = false;
  const Clock::duration sweep_interval;
  // Declared last so they are destroyed first: the coroutines they destroy unregister their
  // connections from the set above.
  asio::io_context context{1};
  asio::steady_timer sweeper{context};
};

struct Server::Transport {
  TransportLimits limits;
  const Router* router = nullptr;

  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::thread_pool> workers;
  std::unique_ptr<asio::thread_pool> service_workers;  // routes that wait on the licensing service

  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopping{false};
  std::size_t next_loop = 0;  // touched by the accepting coroutine only
  bool accept_failure_logged = false;

  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  bool serving_finished = false;
  bool accepting_finished = false;

  void Notify() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }

  asio::awaitable<void> Accept();
  // Hands an accepted connection to `loop`, or turns it away when a cap is reached.
  void Start(Loop& loop, tcp::socket socket);
  asio::awaitable<void> Refuse(tcp::socket socket, std::string message);
  asio::awaitable<void> Serve(Loop& loop, tcp::socket socket, std::string remote);
  // Writes `response`; without its body for a HEAD request (Content-Length stays that of the
  // body).
  asio::awaitable<bool> Answer(Loop::Connection& connection, WireResponse& response,
                               bool head = false);
  // Answers `status` with the error envelope and closes the connection. What the client still
  // sends is read and dropped meanwhile (at most kLingerBytes), unless `drain` is false.
  asio::awaitable<void> Fail(Loop::Connection& connection, int status, std::string_view code,
                             std::string message, unsigned version, bool head = false,
                             bool drain = true);
  // `declared`: the body's Content-Length, when it has one.
  asio::awaitable<void> RefuseBody(Loop::Connection& connection, std::size_t cap,
                                   std::optional<std::uint64_t> declared, unsigned version,
                                   bool head) {
    return Fail(connection, 413, "request_too_large",
                Sprintf("the request body exceeds the limit of %d bytes", cap), version, head,
                !declared || *declared <= kLingerBytes);
  }
  asio::awaitable<void> Dispatch(Request& request, Response& response, Router::Resolved resolved);

  // Counts a connection from `address`; false when the address already holds its cap.
  bool TakeAddressSlot(const std::string& address);
  void ReleaseAddressSlot(const std::string& address);
  // Gives freed memory back to the system on the worker pool (at most one trim queued).
  void TrimMemory();

  // Open connections by client address: counted by the accepting coroutine, released by the
  // loops.
  std::mutex addresses_mutex;
  std::unordered_map<std::string, std::size_t> by_address;
  std::atomic<bool> trim_queued{false};
};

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

asio::awaitable<void> Server::Transport::Accept() {
  while (!stopping) {
    Loop& loop = *loops[next_loop++ % loops.size()];
    auto [ec, socket] = co_await acceptor->async_accept(loop.context, Tuple());
    if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      break;
    }
    if (ec) {
      // Out of descriptors or memory: wait a moment rather than spin, and say so once.
      if (!accept_failure_logged) {
        log::Std("accepting a connection failed: " + ec.message() + " (retrying)");
        accept_failure_logged = true;
      }
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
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
      acceptor->accept(waiting, burst_error);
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
  if (open.load() >= limits.max_connections) {
    asio::co_spawn(
        loop.context,
        Refuse(std::move(socket), "the server has too many open connections; try again later"),
        asio::detached);
    return;
  }
  std::string address = AddressText(socket);
  if (!TakeAddressSlot(address)) {
    asio::co_spawn(
        loop.context,
        Refuse(std::move(socket), "too many open connections from your address; try again later"),
        asio::detached);
    return;
  }
  ++open;
  asio::co_spawn(loop.context, Serve(loop, std::move(socket), std::move(address)), asio::detached);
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

void Server::Transport::TrimMemory() {
#ifdef __GLIBC__
  // A trim already queued covers this request; one already running may have passed memory freed
  // since, so the flag drops as a trim starts and the next request queues another.
  if (trim_queued.exchange(true)) return;
  asio::post(*workers, [this] {
    trim_queued = false;
    ::malloc_trim(0);
  });
#endif
}

asio::awaitable<void> Server::Transport::Refuse(tcp::socket socket, std::string message) {
  beast::tcp_stream stream(std::move(socket));
  WireResponse answer = Refusal(503, "too_many_connections", std::move(message), 11);
  stream.expires_after(kRefusalDeadline);
  co_await bhttp::async_write(stream, answer, Tuple());
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<bool> Server::Transport::Answer(Loop::Connection& connection,
                                                WireResponse& response, bool head) {
  connection.expires_after(limits.write_deadline);
  if (head) {
    // The status line and headers only: what follows on the connection is the next answer.
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    auto [ec, written] = co_await bhttp::async_write_header(connection.stream, serializer, Tuple());
    co_return !ec;
  }
  auto [ec, written] = co_await bhttp::async_write(connection.stream, response, Tuple());
  co_return !ec;
}

asio::awaitable<void> Server::Transport::Fail(Loop::Connection& connection, int status,
                                              std::string_view code, std::string message,
                                              unsigned version, bool head, bool drain) {
  WireResponse answer = Refusal(status, code, std::move(message), version);
  if (!co_await Answer(connection, answer, head)) co_return;
  // Half-close and drop what the client still sends, so that its unread request does not turn
  // the close into a reset that discards the answer.
  beast::error_code ignored;
  connection.stream.shutdown(tcp::socket::shutdown_send, ignored);
  connection.expires_after(kLingerTime);
  if (!drain) {
    // A body too large to drop whole is left unread: reading it would cost the server as much as
    // the client cares to send, and the reset would come all the same. The client has the
    // linger time to take the answer, or goes away first.
    co_await connection.stream.async_wait(tcp::socket::wait_error, Tuple());
    co_return;
  }
  std::array<char, 8192> sink;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(sink), Tuple());
    if (ec) break;
    dropped += n;
  }
}

asio::awaitable<void> Server::Transport::Dispatch(Request& request, Response& response,
                                                  Router::Resolved resolved) {
  const bool runs_inline = resolved.runs_inline;
  asio::thread_pool& pool = resolved.on_service_pool ? *service_workers : *workers;
  auto handle = [this, &request, &response, &resolved] {
    try {
      router->Handle(request, response, std::move(resolved));
    } catch (const std::exception& e) {
      // The recovery middleware catches what handlers throw; this is only what escapes the
      // router itself.
      log::Std(Sprintf("request %s %s failed: %s", request.method, request.path, e.what()));
      response = Response();
      response.Empty(500);
    }
  };
  if (runs_inline) {
    handle();
    co_return;
  }
  co_await asio::co_spawn(
      pool,
      [&handle]() -> asio::awaitable<void> {
        handle();
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<void> Server::Transport::Serve(Loop& loop, tcp::socket socket, std::string remote) {
  Loop::Connection connection{std::move(socket)};
  loop.connections.insert(&connection);
  struct Closing {
    Transport& transport;
    Loop& loop;
    Loop::Connection& connection;
    const std::string& remote;
    ~Closing() {
      loop.connections.erase(&connection);
      loop.ConnectionClosed();
      transport.ReleaseAddressSlot(remote);
      if (--transport.open == 0 && transport.stopping) transport.Notify();
    }
  } closing{*this, loop, connection, remote};
  tcp::socket& stream = connection.stream;
  beast::flat_buffer buffer;

  try {
    while (!loop.stopping) {
      connection.state = Loop::State::kIdle;
      if (buffer.size() == 0) {
        connection.expires_after(limits.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), Tuple());
        if (ec) break;
        buffer.commit(n);
      }
      connection.state = Loop::State::kReading;

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
      // No body is read with the headers; its cap is the route's, known once they are in.
      parser.body_limit(boost::none);
      connection.expires_after(limits.header_deadline);
      auto [header_error, header_bytes] =
          co_await bhttp::async_read_header(stream, buffer, parser, Tuple());
      if (header_error == bhttp::error::header_limit) {
        co_await Fail(
            connection, 431, "request_header_fields_too_large",
            Sprintf("the request line and headers exceed %d bytes", limits.max_header_bytes), 11);
        break;
      }
      if (header_error) {
        // A client that stalls, goes away or closes between requests gets no answer; one that
        // sends something that is not HTTP is told so.
        if (!ClientStalledOrLeft(header_error)) {
          co_await Fail(connection, 400, "bad_request",
                        "the request could not be read: " + header_error.message(), 11);
        }
        break;
      }
      WireRequest& message = parser.get();
      const unsigned version = message.version();
      const bool head = message.method() == bhttp::verb::head;
      if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) >
          limits.max_header_fields) {
        co_await Fail(
            connection, 431, "request_header_fields_too_large",
            Sprintf("the request has more than %d header fields", limits.max_header_fields),
            version, head);
        break;
      }
      Request request = ToRequest(message, remote);
      Router::Resolved resolved = router->Resolve(request);
      const std::size_t body_cap = std::min(resolved.max_body_bytes, limits.max_body_bytes);
      if (auto declared = parser.content_length(); declared && *declared > body_cap) {
        co_await RefuseBody(connection, body_cap, *declared, version, head);
        break;
      }
      // A chunked body is counted as it arrives.
      parser.body_limit(body_cap);
      if (!parser.is_done()) {
        if (version >= 11 && EqualsIgnoringCase(message[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> proceed(bhttp::status::continue_, version);
          connection.expires_after(limits.write_deadline);
          auto [ec, n] = co_await bhttp::async_write(stream, proceed, Tuple());
          if (ec) break;
        }
        // Each part within the progress deadline, and the whole body within its own.
        const Loop::Clock::time_point body_end = Loop::Clock::now() + limits.body_deadline;
        beast::error_code body_error;
        while (!parser.is_done()) {
          connection.deadline =
              std::min(Loop::Clock::now() + limits.body_progress_deadline, body_end);
          auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, Tuple());
          if (ec) {
            body_error = ec;
            break;
          }
        }
        if (body_error == bhttp::error::body_limit) {
          co_await RefuseBody(connection, body_cap, std::nullopt, version, head);
          break;
        }
        if (body_error == asio::error::operation_aborted && !loop.stopping &&
            Loop::Clock::now() >= body_end) {
          co_await Fail(
              connection, 408, "request_timeout",
              Sprintf("the request body did not arrive within %d ms", limits.body_deadline.count()),
              version, head);
          break;
        }
        if (body_error) {
          if (!ClientStalledOrLeft(body_error)) {
            co_await Fail(connection, 400, "bad_request",
                          "the request body could not be read: " + body_error.message(), version,
                          head);
          }
          break;
        }
      }
      connection.expires_never();
      connection.state = Loop::State::kHandling;

      bool keep_alive = message.keep_alive();
      request.body = std::move(message.body());
      const std::size_t body_bytes = request.body.size();
      bool answered = false;
      {
        Response response;
        co_await Dispatch(request, response, std::move(resolved));
        request = Request();
        keep_alive = keep_alive && !loop.stopping;
        WireResponse answer = ToWire(response, version, keep_alive);
        response = Response();
        answered = co_await Answer(connection, answer, head);
      }
      if (body_bytes > kTrimAfterBodyBytes) TrimMemory();
      if (!answered || !keep_alive) break;
      if (buffer.size() == 0 && buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
    }
  } catch (const std::exception& e) {
    log::Std(Sprintf("connection from %s ended by a failure: %s", remote, e.what()));
  }
  beast::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

Result<std::unique_ptr<Router>> BuildRouter(const ServerConfig& config,
                                            const ServicesPtr& services) {
  ServerSettings settings;
  settings.prefix = RoutePrefix(config.BasePath);
  settings.base_path = NormalizeConfigBasePath(config.BasePath);
  settings.disable_user_auth = config.DisableUserAuth;
  settings.cors_origins = config.CORSOrigins;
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

Server::Server(std::unique_ptr<Router> router, const TransportLimits& limits)
    : router_(std::move(router)), transport_(std::make_unique<Transport>()) {
  Transport& t = *transport_;
  t.limits = limits;
  t.router = router_.get();
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t io_threads = limits.io_threads != 0 ? limits.io_threads : cores;
  std::size_t worker_threads =
      limits.worker_threads != 0 ? limits.worker_threads : std::max<std::size_t>(8, 4 * cores);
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
}

Server::~Server() {
  // Handlers still running on the pool finish before the loops they answer to are destroyed.
  transport_->workers->join();
  transport_->workers.reset();
  transport_->service_workers->join();
  transport_->service_workers.reset();
  transport_->acceptor.reset();
  transport_->loops.clear();
}

Result<std::unique_ptr<Server>> Server::New(const ServerConfig& config, ServicesPtr services) {
  auto limits = LimitsFromConfig(config);
  if (!limits) return quorvel::Fail(limits.error());
  return New(config, std::move(services), *limits);
}

Result<std::unique_ptr<Server>> Server::New(const ServerConfig& config, ServicesPtr services,
                                            const TransportLimits& limits) {
  if (!services) return quorvel::Fail(Error::Plain("the server needs the core services"));
  auto router = BuildRouter(config, services);
  if (!router) return quorvel::Fail(router.error());
  return std::unique_ptr<Server>(new Server(std::move(*router), limits));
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
  asio::co_spawn(t.loops.front()->context, t.Accept(), asio::detached);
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
      beast::error_code ignored;
      for (Loop::Connection* connection : loop.connections) {
        if (connection->state == Loop::State::kIdle) connection->stream.cancel(ignored);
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
        beast::error_code ignored;
        for (Loop::Connection* connection : loop.connections) connection->stream.cancel(ignored);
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
