// The transport's own parts, shared by server.cpp (listening, accepting, the loops' threads and
// shutdown) and transport.cpp (the requests of one connection): the event loops and
// Server::Transport. These two files alone include this header, and with it Asio and Beast.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

namespace quorvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using WireRequest = bhttp::request<bhttp::string_body>;
using WireResponse = bhttp::response<bhttp::string_body>;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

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
  // Serves the requests of one connection until it closes: each one through the steps below, in
  // this order. A step that answers an error or finds the client gone returns false, and the
  // connection closes.
  asio::awaitable<void> Serve(Loop& loop, tcp::socket socket, std::string remote);
  // Waits, idle, for the first bytes of the next request (unless the buffer already holds some).
  asio::awaitable<bool> AwaitRequest(Loop::Connection& connection, beast::flat_buffer& buffer);
  // Reads the request line and headers within their deadline.
  asio::awaitable<bool> ReadHeader(Loop::Connection& connection, beast::flat_buffer& buffer,
                                   RequestParser& parser);
  // Checks what the header alone decides and resolves the route, once.
  asio::awaitable<bool> Admit(Loop::Connection& connection, const std::string& remote,
                              Incoming& incoming);
  // Reads the body within its cap and deadlines.
  asio::awaitable<bool> ReadBody(Loop& loop, Loop::Connection& connection,
                                 beast::flat_buffer& buffer, Incoming& incoming);
  // Has the request handled and writes the answer; false unless the connection is kept for the
  // next request.
  asio::awaitable<bool> Respond(Loop& loop, Loop::Connection& connection, Incoming& incoming);
  // Writes `response`; without its body for a HEAD request (Content-Length stays that of the
  // body).
  asio::awaitable<bool> Answer(Loop::Connection& connection, WireResponse& response,
                               bool head = false);
  // Answers `status` with the error envelope and closes the connection. What the client still
  // sends is read and dropped meanwhile (at most kLingerBytes), unless `drain` is false.
  asio::awaitable<void> Fail(Loop::Connection& connection, int status, std::string_view code,
                             std::string message, unsigned version, bool head = false,
                             bool drain = true);
  // 413 for a body over `cap`; `declared`: the body's Content-Length, when it has one.
  asio::awaitable<void> RefuseBody(Loop::Connection& connection, std::size_t cap,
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
};

}  // namespace quorvel::http
