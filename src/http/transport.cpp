// The requests of one connection: reading each request's header and body within the transport's
// limits and deadlines, handing it to the router, and writing the answer or the transport's own
// refusal.
#include "http/transport.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "storage/memory_only.h"

namespace quorvel::http {

namespace {

// What an idle connection reads first: enough for most whole requests, small enough that ten
// thousand idle connections stay cheap.
constexpr std::size_t kFirstRead = 2048;
// A buffer that grew beyond this for one large request is given back once that request is done.
constexpr std::size_t kKeptBuffer = std::size_t{64} * 1024;
// After an error answer the rest of the request is read and dropped for at most this long (and
// this much), so that the client sees the answer instead of a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = std::size_t{1024} * 1024;
// An answer to a connection over the cap must be taken within this time.
constexpr auto kRefusalDeadline = std::chrono::seconds(2);
// After a request whose body was larger than this, freed memory is given back to the system:
// glibc keeps what the worker threads free in their arenas, so a few large bodies handled at once
// would otherwise stay in the process's resident size.
constexpr std::size_t kTrimAfterBodyBytes = std::size_t{1024} * 1024;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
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

// A read that ended because the client stalled past its deadline, went away, or was stopped at
// shutdown: there is nobody to answer.
bool ClientStalledOrLeft(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

}  // namespace

Request ToRequest(const WireRequest& in, const std::string& remote_address, bool secure) {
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
  out.secure = secure;
  return out;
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

template <class Conn>
asio::awaitable<bool> Server::Transport::Answer(Conn& connection, WireResponse& response,
                                                bool head) {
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

template <class Conn>
asio::awaitable<void> Server::Transport::Fail(Conn& connection, int status, std::string_view code,
                                              std::string message, unsigned version, bool head,
                                              bool drain) {
  WireResponse answer = Refusal(status, code, std::move(message), version);
  if (!co_await Answer(connection, answer, head)) co_return;
  // Half-close and drop what the client still sends, so that its unread request does not turn
  // the close into a reset that discards the answer.
  beast::error_code ignored;
  connection.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection.expires_after(kLingerTime);
  if (!drain) {
    // A body too large to drop whole is left unread: reading it would cost the server as much as
    // the client cares to send, and the reset would come all the same. The client has the
    // linger time to take the answer, or goes away first.
    co_await connection.socket().async_wait(tcp::socket::wait_error, Tuple());
    co_return;
  }
  std::array<char, 8192> sink{};
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(sink), Tuple());
    if (ec) break;
    dropped += n;
  }
}

template <class Conn>
asio::awaitable<void> Server::Transport::RefuseBody(Conn& connection, std::size_t cap,
                                                    std::optional<std::uint64_t> declared,
                                                    unsigned version, bool head) {
  return Fail(connection, 413, "request_too_large",
              Sprintf("the request body exceeds the limit of %d bytes", cap), version, head,
              !declared || *declared <= kLingerBytes);
}

namespace {

// Runs `work` where it is spawned; the caller awaits it at once, so `work` outlives it.
asio::awaitable<void> RunOnPool(const std::function<void()>& work) {
  work();
  co_return;
}

}  // namespace

asio::awaitable<void> Server::Transport::Dispatch(Request& request, Response& response,
                                                  Router::Resolved resolved) {
  const bool runs_inline = resolved.runs_inline;
  asio::thread_pool& pool = resolved.pool == Runs::kOnServicePool  ? *service_workers
                            : resolved.pool == Runs::kOnWriterPool ? *writers
                                                                   : *workers;
  const std::function<void()> handle = [this, &request, &response, &resolved] {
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
  if (resolved.memory_first) {
    // Tried here with the database out of reach; a handler that needed it runs again on the pool
    // from the start, and what it answered here is dropped.
    Router::Resolved again = resolved;
    Response attempt;
    bool answered = false;
    try {
      storage::MemoryOnlyScope scope;
      router->Handle(request, attempt, resolved);
      answered = !scope.NeededTheDatabase();
    } catch (const std::exception&) {
      answered = false;
    }
    if (answered) {
      response = std::move(attempt);
      co_return;
    }
    resolved = std::move(again);
  }
  co_await asio::co_spawn(pool, RunOnPool(handle), asio::use_awaitable);
}

asio::awaitable<void> Server::Transport::Serve(Loop& loop, tcp::socket socket, std::string remote,
                                               TlsContextPtr context) {
  if (context) {
    // The context lives as long as the connection, whatever a reload does meanwhile.
    co_await ServeOn(loop, TlsStream(std::move(socket), *context), std::move(remote));
  } else {
    co_await ServeOn(loop, std::move(socket), std::move(remote));
  }
}

template <class Stream>
asio::awaitable<void> Server::Transport::ServeOn(Loop& loop, Stream stream, std::string remote) {
  Loop::StreamConnection<Stream> connection(std::move(stream));
  loop.connections.insert(&connection);
  struct Closing {
    Transport& transport;
    Loop& loop;
    Loop::Connection& connection;
    const std::string& remote;
    Closing(Transport& t, Loop& l, Loop::Connection& c, const std::string& r)
        : transport(t), loop(l), connection(c), remote(r) {}
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    // Only locking a mutex can throw here, which fails only in a process already broken; ending it
    // (a destructor is noexcept) is the answer.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Closing() {
      loop.connections.erase(&connection);
      loop.ConnectionClosed();
      transport.ReleaseAddressSlot(remote);
      if (--transport.open == 0 && transport.stopping) transport.Notify();
    }
  } closing{*this, loop, connection, remote};
  beast::flat_buffer buffer;

  try {
    bool ready = true;
    if constexpr (kIsTls<Stream>) {
      // A client that stalls in its handshake is cut at the header deadline, as one that stalls
      // in its header would be.
      connection.state = Loop::State::kReading;
      connection.expires_after(limits.header_deadline);
      auto [ec] =
          co_await connection.stream.async_handshake(asio::ssl::stream_base::server, Tuple());
      ready = !ec;
    }
    while (ready && !loop.stopping) {
      if (!co_await AwaitRequest(connection, buffer)) break;
      Incoming incoming;
      if (!co_await ReadHeader(connection, buffer, incoming.parser)) break;
      if (!co_await Admit(connection, remote, incoming)) break;
      if (!co_await ReadBody(loop, connection, buffer, incoming)) break;
      if (!co_await Respond(loop, connection, incoming)) break;
      if (buffer.size() == 0 && buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
    }
  } catch (const std::exception& e) {
    log::Std(Sprintf("connection from %s ended by a failure: %s", remote, e.what()));
  }
  beast::error_code ignored;
  connection.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection.socket().close(ignored);
}

template <class Conn>
asio::awaitable<bool> Server::Transport::AwaitRequest(Conn& connection,
                                                      beast::flat_buffer& buffer) {
  connection.state = Loop::State::kIdle;
  if (buffer.size() == 0) {
    connection.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await connection.stream.async_read_some(buffer.prepare(kFirstRead), Tuple());
    if (ec) co_return false;
    buffer.commit(n);
  }
  connection.state = Loop::State::kReading;
  co_return true;
}

template <class Conn>
asio::awaitable<bool> Server::Transport::ReadHeader(Conn& connection, beast::flat_buffer& buffer,
                                                    RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  // No body is read with the headers; its cap is the route's, known once they are in.
  parser.body_limit(boost::none);
  connection.expires_after(limits.header_deadline);
  auto [header_error, header_bytes] =
      co_await bhttp::async_read_header(connection.stream, buffer, parser, Tuple());
  if (header_error == bhttp::error::header_limit) {
    co_await Fail(connection, 431, "request_header_fields_too_large",
                  Sprintf("the request line and headers exceed %d bytes", limits.max_header_bytes),
                  11);
    co_return false;
  }
  if (header_error) {
    // A client that stalls, goes away or closes between requests gets no answer; one that
    // sends something that is not HTTP is told so.
    if (!ClientStalledOrLeft(header_error)) {
      co_await Fail(connection, 400, "bad_request",
                    "the request could not be read: " + header_error.message(), 11);
    }
    co_return false;
  }
  co_return true;
}

template <class Conn>
asio::awaitable<bool> Server::Transport::Admit(Conn& connection, const std::string& remote,
                                               Incoming& incoming) {
  WireRequest& message = incoming.parser.get();
  incoming.version = message.version();
  incoming.head = message.method() == bhttp::verb::head;
  if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) >
      limits.max_header_fields) {
    co_await Fail(connection, 431, "request_header_fields_too_large",
                  Sprintf("the request has more than %d header fields", limits.max_header_fields),
                  incoming.version, incoming.head);
    co_return false;
  }
  incoming.request = ToRequest(message, remote, kIsTls<decltype(connection.stream)>);
  incoming.resolved = router->Resolve(incoming.request);
  incoming.body_cap = std::min(incoming.resolved.max_body_bytes, limits.max_body_bytes);
  if (auto declared = incoming.parser.content_length(); declared && *declared > incoming.body_cap) {
    co_await RefuseBody(connection, incoming.body_cap, *declared, incoming.version, incoming.head);
    co_return false;
  }
  co_return true;
}

template <class Conn>
asio::awaitable<bool> Server::Transport::ReadBody(Loop& loop, Conn& connection,
                                                  beast::flat_buffer& buffer, Incoming& incoming) {
  RequestParser& parser = incoming.parser;
  const unsigned version = incoming.version;
  const bool head = incoming.head;
  // A chunked body is counted as it arrives.
  parser.body_limit(incoming.body_cap);
  if (parser.is_done()) co_return true;
  if (version >= 11 && EqualsIgnoringCase(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> proceed(bhttp::status::continue_, version);
    connection.expires_after(limits.write_deadline);
    auto [ec, n] = co_await bhttp::async_write(connection.stream, proceed, Tuple());
    if (ec) co_return false;
  }
  // Each part within the progress deadline, and the whole body within its own.
  const Loop::Clock::time_point body_end = Loop::Clock::now() + limits.body_deadline;
  beast::error_code body_error;
  while (!parser.is_done()) {
    connection.deadline = std::min(Loop::Clock::now() + limits.body_progress_deadline, body_end);
    auto [ec, n] = co_await bhttp::async_read_some(connection.stream, buffer, parser, Tuple());
    if (ec) {
      body_error = ec;
      break;
    }
  }
  if (body_error == bhttp::error::body_limit) {
    co_await RefuseBody(connection, incoming.body_cap, std::nullopt, version, head);
    co_return false;
  }
  if (body_error == asio::error::operation_aborted && !loop.stopping &&
      Loop::Clock::now() >= body_end) {
    co_await Fail(
        connection, 408, "request_timeout",
        Sprintf("the request body did not arrive within %d ms", limits.body_deadline.count()),
        version, head);
    co_return false;
  }
  if (body_error) {
    if (!ClientStalledOrLeft(body_error)) {
      co_await Fail(connection, 400, "bad_request",
                    "the request body could not be read: " + body_error.message(), version, head);
    }
    co_return false;
  }
  co_return true;
}

template <class Conn>
asio::awaitable<bool> Server::Transport::Respond(Loop& loop, Conn& connection, Incoming& incoming) {
  connection.expires_never();
  connection.state = Loop::State::kHandling;

  WireRequest& message = incoming.parser.get();
  Request& request = incoming.request;
  bool keep_alive = message.keep_alive();
  request.body = std::move(message.body());
  const std::size_t body_bytes = request.body.size();
  bool answered = false;
  {
    Response response;
    co_await Dispatch(request, response, std::move(incoming.resolved));
    request = Request();
    keep_alive = keep_alive && !loop.stopping;
    WireResponse answer = ToWire(response, incoming.version, keep_alive);
    response = Response();
    answered = co_await Answer(connection, answer, incoming.head);
  }
  if (body_bytes > kTrimAfterBodyBytes) TrimMemory();
  co_return answered&& keep_alive;
}

}  // namespace quorvel::http
