// The transport's own parts, shared by server.cpp (listening, accepting, the loops' threads and
// shutdown) and transport.cpp (the requests of one connection): the event loops and
// Server::Transport. These two files alone include this header, and with it Asio and Beast.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "http/tls.h"

namespace quorvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using WireRequest = bhttp::request<bhttp::string_body>;
using WireResponse = bhttp::response<bhttp::string_body>;
using RequestParser = bhttp::request_parser<bhttp::string_body>;
using PlainStream = tcp::socket;
using TlsStream = beast::ssl_stream<tcp::socket>;

// The request line and headers of a message as read off the wire, as the router and handlers
// take them (the path percent-decoded); the body is moved in once it has been read.
Request ToRequest(const WireRequest& in, const std::string& remote_address, bool secure);

// The completion token of the transport's operations: the error comes back with the result
// instead of being thrown.
inline auto Tuple() { return asio::as_tuple(asio::use_awaitable); }

// One event loop, run by one I/O thread. Its connections are only ever touched on that thread.
//
// Deadlines are plain times on each connection, checked by one sweep per loop a few times a
// second, rather than a timer per read and write: arming and cancelling a kernel timer around
// every operation cost a sizeable share of a ping.
struct Loop {
  using Clock = std::chrono::steady_clock;
  enum class State { kIdle, kReading, kHandling };
  // What the loop's sweep and shutdown see of a connection, whatever its stream.
  struct Connection {
    State state = State::kIdle;
    Clock::time_point deadline = Clock::time_point::max();

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;
    virtual ~Connection() = default;

    void expires_after(Clock::duration limit) { deadline = Clock::now() + limit; }
    void expires_never() { deadline = Clock::time_point::max(); }
    // Ends the operation in progress on its socket (with operation_aborted).
    virtual void Cancel() = 0;
  };
  // A connection over a plain socket (PlainStream) or TLS on one (TlsStream).
  template <class Stream>
  struct StreamConnection final : Connection {
    explicit StreamConnection(Stream s) : stream(std::move(s)) {}
    Stream stream;
    tcp::socket& socket() { return beast::get_lowest_layer(stream); }
    void Cancel() override {
      beast::error_code ignored;
      socket().cancel(ignored);
    }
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
          connection->Cancel();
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

// One request as the steps of Server::Transport::Serve pass it on.
struct Incoming {
  RequestParser parser;
  // From the header.
  unsigned version = 11;
  bool head = false;
  Request request;
  Router::Resolved resolved;
  // The body's cap: the smaller of the route's and the transport's.
  std::size_t body_cap = 0;
};

struct Server::Transport {
  TransportLimits limits;
  const Router* router = nullptr;

  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::thread_pool> workers;
  std::unique_ptr<asio::thread_pool> service_workers;  // routes that wait on the licensing service
  std::unique_ptr<asio::thread_pool> writers;          // routes that change seats and meters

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
    {
      std::lock_guard lock(mutex);
    }
    changed.notify_all();
  }

  // Takes the connections `listener` accepts until the server stops.
  asio::awaitable<void> Accept(tcp::acceptor& listener);
  // Hands an accepted connection to `loop`, or turns it away when a cap is reached.
  void Start(Loop& loop, tcp::socket socket);
  asio::awaitable<void> Refuse(tcp::socket socket, std::string message);
  // Serves the requests of one connection until it closes, over TLS when `context` is set.
  asio::awaitable<void> Serve(Loop& loop, tcp::socket socket, std::string remote,
                              TlsContextPtr context);
  // The connection's requests, each through the steps below, in this order. A step that answers
  // an error or finds the client gone returns false, and the connection closes. Over TLS the
  // handshake comes first, within the header deadline.
  template <class Stream>
  asio::awaitable<void> ServeOn(Loop& loop, Stream stream, std::string remote);
  // Waits, idle, for the first bytes of the next request (unless the buffer already holds some).
  template <class Conn>
  asio::awaitable<bool> AwaitRequest(Conn& connection, beast::flat_buffer& buffer);
  // Reads the request line and headers within their deadline.
  template <class Conn>
  asio::awaitable<bool> ReadHeader(Conn& connection, beast::flat_buffer& buffer,
                                   RequestParser& parser);
  // Checks what the header alone decides and resolves the route, once.
  template <class Conn>
  asio::awaitable<bool> Admit(Conn& connection, const std::string& remote, Incoming& incoming);
  // Reads the body within its cap and deadlines.
  template <class Conn>
  asio::awaitable<bool> ReadBody(Loop& loop, Conn& connection, beast::flat_buffer& buffer,
                                 Incoming& incoming);
  // Has the request handled and writes the answer; false unless the connection is kept for the
  // next request.
  template <class Conn>
  asio::awaitable<bool> Respond(Loop& loop, Conn& connection, Incoming& incoming);
  // Writes `response`; without its body for a HEAD request (Content-Length stays that of the
  // body).
  template <class Conn>
  asio::awaitable<bool> Answer(Conn& connection, WireResponse& response, bool head = false);
  // Answers `status` with the error envelope and closes the connection. What the client still
  // sends is read and dropped meanwhile (at most kLingerBytes), unless `drain` is false.
  template <class Conn>
  asio::awaitable<void> Fail(Conn& connection, int status, std::string_view code,
                             std::string message, unsigned version, bool head = false,
                             bool drain = true);
  // 413 for a body over `cap`; `declared`: the body's Content-Length, when it has one.
  template <class Conn>
  asio::awaitable<void> RefuseBody(Conn& connection, std::size_t cap,
                                   std::optional<std::uint64_t> declared, unsigned version,
                                   bool head);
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

  // The TLS context new connections take (none: plain HTTP); replaced by a reload, while the
  // connections already open keep the one they began with.
  TlsContextPtr CurrentTls() {
    std::lock_guard lock(tls_mutex);
    return tls;
  }
  std::mutex tls_mutex;
  TlsContextPtr tls;
};

}  // namespace quorvel::http
