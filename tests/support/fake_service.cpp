/*
 * Runs a small HTTP/1.1 server on a loopback port that plays a licensing service for tests. Loop
 * accepts sockets on its own thread and gives each one to a Connection, which reads a request,
 * turns it into a RecordedRequest and passes it to State::Handle. Handle records it, runs a hook,
 * applies a queued fault and otherwise routes it; the Outcome tells the connection to answer,
 * close or hang. Test threads set up answers and read the recorded requests through
 * FakeLicensingService, and the mutex in State guards what the two sides share. Hooks and handlers
 * run on the server thread, so one that blocks holds up every connection.
 */
#include "support/fake_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kDiscoveryPath = "/api/v4/oauth_url";
constexpr const char* kTokenPath = "/token";

// The service's endpoints and the method each is called with; other names under the prefix take
// any method and answer only what a test set up.
const std::map<std::string, std::string, std::less<>> kEndpointMethods = {
    {"activate_license", "POST"},
    {"check_license", "GET"},
    {"deactivate_license", "POST"},
    {"add_consumption", "POST"},
    {"add_feature_consumption", "POST"},
    {"activate_bundle", "POST"},
    {"check_bundle", "GET"},
    {"deactivate_bundle", "POST"},
};

// Shape of the service's own errors. The OAuth endpoints mostly use OAuthErrorBody instead, except
// for their 404 answers.
std::string ErrorBody(int status, const std::string& code, const std::string& message) {
  return nlohmann::json{{"status", status}, {"code", code}, {"message", message}}.dump();
}

std::string OAuthErrorBody(const std::string& error, const std::string& description) {
  return nlohmann::json{{"error", error}, {"error_description", description}}.dump();
}

std::string Base64(const unsigned char* data, std::size_t size) {
  // Base64 turns each started group of 3 bytes into 4 characters: a 32-byte MAC needs 4 * ((32 +
  // 2) / 3) = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Builds the complete Authorization value a correctly signing client must send. The comparison is
// on the whole text, so the order of the parts, the quotes and the absence of blanks after the
// commas all count.
std::string ExpectedSignatureHeader(const std::string& shared_key, const std::string& api_key,
                                    const std::string& date) {
  // The signed text is two lines with no newline at the end. The date goes in exactly as the
  // client sent it, so the client must sign the same characters it puts into its Date header.
  std::string signing = "ardentis\ndate: " + date;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), shared_key.data(), static_cast<int>(shared_key.size()),
           reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac,
           &mac_size) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return "algorithm=\"hmac-sha256\",headers=\"date\",signature=\"" + Base64(mac, mac_size) +
         "\",apikey=\"" + api_key + "\"";
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be compared
// first; its running time does not depend on where the texts differ.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// 24 random bytes become 48 lowercase hex digits, high half first: the byte 0xa7 gives "a7". The
// result has no characters that need escaping in a header or in JSON.
std::string RandomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The value of one hex digit in either case, or -1 for any other character, which FormDecode uses
// to recognise a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, %XX a byte; a malformed escape is kept as it stands.
std::string FormDecode(std::string_view text) {
  std::string out;
  // One pass, so decoded text is not decoded again: "a%2Bb" becomes "a+b", and that plus does not
  // turn into a blank. "%41" at the end still fits, as i + 2 is its last index, while "%4" is too
  // short and stays.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an escaped "&" or "=" stays inside its name or value.
// Order and repeated names are kept: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y), since
// empty parts are dropped and only the first "=" separates.
std::vector<std::pair<std::string, std::string>> FormPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    pairs.emplace_back(FormDecode(part.substr(0, eq)), eq == std::string_view::npos
                                                           ? std::string()
                                                           : FormDecode(part.substr(eq + 1)));
  }
  return pairs;
}

// The text after the last slash: "/api/v4/check_license" gives "check_license" and "/token" gives
// "token". These are the endpoint names that hooks, faults, handlers and answers are looked up by.
std::string LastSegment(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies all it needs out of the message, so the record outlives the connection's parser and can
// be kept for the tests.
RecordedRequest Record(const bhttp::request<bhttp::string_body>& message) {
  RecordedRequest r;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  auto question = r.target.find('?');
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) {
    r.query_pairs = FormPairs(std::string_view(r.target).substr(question + 1));
    // Where a name occurs more than once the last value wins here; query_pairs still has all of
    // them.
    for (const auto& [key, value] : r.query_pairs) r.query[key] = value;
  }
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Names are stored in lower case because header names ignore case; lookups such as
    // "authorization" in Authorised depend on it. The cast to unsigned char is needed since
    // tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [it, inserted] = r.headers.emplace(name, std::string(field.value()));
    // A repeated header is joined to the earlier one with a comma and a blank, in the order
    // received.
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  r.body = message.body();
  // Parsing does not throw here: an empty or malformed body gives a discarded value, for which
  // is_object() is false, so the checks further on need no separate case.
  r.json = nlohmann::json::parse(r.body, nullptr, false);
  r.endpoint = LastSegment(r.path);
  // A key in the JSON body takes precedence over one in the query string. With neither, or with a
  // body key that is not a string and none in the query, license_key keeps its initial value.
  if (r.json.is_object() && r.json.contains("license_key") && r.json["license_key"].is_string()) {
    r.license_key = r.json["license_key"].get<std::string>();
  } else if (auto it = r.query.find("license_key"); it != r.query.end()) {
    r.license_key = it->second;
  }
  return r;
}

// What the connection does with one request.
struct Outcome {
  // With kClose and kHang the connection ignores the remaining fields; the delay counts only for
  // kAnswer.
  enum class Action { kAnswer, kClose, kHang } action = Action::kAnswer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

}  // namespace

struct FakeLicensingService::State {
  // One entry of the fault queue: applies to the next `remaining` requests that match `endpoint`,
  // where an empty endpoint matches every request, those for discovery and tokens included.
  struct Fault {
    Failure mode;
    std::string endpoint;
    int remaining;
    std::chrono::milliseconds delay;
  };

  const std::string api_key;
  const std::string shared_key;
  std::string base_url;  // fixed once the port is known

  // Guards the members below it. The two keys above are constant and need no lock. It is not
  // recursive, so test callbacks must be called with it released.
  mutable std::mutex mutex;
  std::string prefix = "/api/v4/";
  // Maps endpoint and licence key to the status and body to send.
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> answers;
  std::deque<Fault> faults;
  std::map<std::string, std::function<void(const RecordedRequest&)>> hooks;
  std::map<std::string, std::function<std::pair<int, std::string>(const RecordedRequest&)>>
      handlers;
  bool oauth = false;
  std::string client_id, client_secret;
  int expires_in = 0;
  // Tokens handed out and still accepted. Time does not remove them: expires_in is only reported
  // to the client, and RevokeTokens is what ends them.
  std::set<std::string> tokens;
  std::vector<RecordedRequest> received;
  std::condition_variable arrived;  // notified with each request received

  State(std::string key, std::string secret)
      : api_key(std::move(key)), shared_key(std::move(secret)) {}

  // The order matters: the request is recorded first, so a hook finds it in requests(), and the
  // hook runs before the fault and the answer are looked up, so what it changes already applies to
  // this same request.
  Outcome Handle(const RecordedRequest& request) {
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
      arrived.notify_all();
      // The hook is copied under the lock and called without it. Called under the lock, a hook
      // that uses Answer, Fail or requests() would deadlock.
      if (auto it = hooks.find(request.endpoint); it != hooks.end()) hook = it->second;
    }
    if (hook) hook(request);

    std::optional<Fault> fault = TakeFault(request.endpoint);
    if (fault) {
      switch (fault->mode) {
        case Failure::kJsonError:
          return {.status = 400,
                  .body = ErrorBody(400, "bad_request", "the service refused the request")};
        case Failure::kHtml502:
          return {.status = 502,
                  .body =
                      "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad "
                      "Gateway</h1></body></html>",
                  .content_type = "text/html"};
        // Closes before routing, so the request has no effect beyond being recorded: no handler
        // runs and no token is issued.
        case Failure::kNoAnswer:
          return {.action = Outcome::Action::kClose};
        case Failure::kEmpty200:
          return {.status = 200, .body = "", .content_type = "application/json"};
        case Failure::kHang:
          return {.action = Outcome::Action::kHang};
        // These three go on to normal routing. kNone changes nothing but uses up its turn, which
        // lets a test place a fault later: kNone twice and then kJsonError once gives two normal
        // answers and a 400.
        case Failure::kNone:
        case Failure::kSlow:
        case Failure::kCloseAfterRequest:
          break;
      }
    }
    Outcome outcome = Route(request);
    if (fault && fault->mode == Failure::kSlow) outcome.delay = fault->delay;
    // The request has been carried out in full, handler or token included, before its answer is
    // thrown away. The client sees a lost connection although the service did the work.
    if (fault && fault->mode == Failure::kCloseAfterRequest) {
      outcome.action = Outcome::Action::kClose;
    }
    return outcome;
  }

  // Takes the oldest fault that fits the endpoint and leaves those for other endpoints in their
  // places. A fault queued for 2 times goes from 2 to 1 and stays, then from 1 to 0 and is erased.
  std::optional<Fault> TakeFault(const std::string& endpoint) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->endpoint.empty() && it->endpoint != endpoint) continue;
      // Copied before the erase, which would leave the iterator and its entry invalid.
      Fault taken = *it;
      if (--it->remaining <= 0) faults.erase(it);
      return taken;
    }
    return std::nullopt;
  }

  // Checks in a fixed order: path, method, authorisation, body, then the prepared answer. A
  // request with several defects gets the first one's status, so an unsigned POST with a broken
  // body is a 401 and not a 400.
  Outcome Route(const RecordedRequest& request) {
    // Discovery and token have fixed paths, so SetApiPrefix does not move them, and they come
    // before the authorisation check because a client has no token yet when it calls them.
    if (request.path == kDiscoveryPath) return Discovery(request);
    if (request.path == kTokenPath) return Token(request);

    std::string service_prefix;
    {
      std::lock_guard lock(mutex);
      service_prefix = prefix;
    }
    // Exactly one segment must follow the prefix. Under "/api/v4/" the path
    // "/api/v4/check_license" passes, while the bare prefix, "/api/v4/check_license/" and
    // "/api/v4/a/b" are 404.
    if (!request.path.starts_with(service_prefix) || request.path.size() == service_prefix.size() ||
        request.path.find('/', service_prefix.size()) != std::string::npos) {
      return {.status = 404, .body = ErrorBody(404, "not_found", "no such endpoint")};
    }
    if (auto it = kEndpointMethods.find(request.endpoint);
        it != kEndpointMethods.end() && it->second != request.method) {
      return {
          .status = 405,
          .body = ErrorBody(405, "method_not_allowed", request.endpoint + " takes " + it->second)};
    }
    if (!Authorised(request)) {
      return {.status = 401, .body = ErrorBody(401, "unauthorized", "invalid signature")};
    }
    // Only the listed POST endpoints insist on a JSON object; under other names any body reaches
    // the handler or the answers.
    if (request.method == "POST" && kEndpointMethods.contains(request.endpoint) &&
        !request.json.is_object()) {
      return {.status = 400, .body = ErrorBody(400, "bad_request", "body is not a JSON object")};
    }

    // As with hooks, the handler runs without the lock. It takes precedence over the prepared
    // answers, which are not consulted once it is set.
    std::function<std::pair<int, std::string>(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mutex);
      if (auto it = handlers.find(request.endpoint); it != handlers.end()) handler = it->second;
    }
    if (handler) {
      auto [status, body] = handler(request);
      return {.status = status, .body = std::move(body)};
    }
    std::lock_guard lock(mutex);
    // An answer for this very licence key wins over the endpoint's general one; with neither, the
    // licence counts as unknown.
    auto it = answers.find({request.endpoint, request.license_key});
    if (it == answers.end()) it = answers.find({request.endpoint, ""});
    if (it == answers.end()) {
      return {.status = 404, .body = ErrorBody(404, "license_not_found", "license not found")};
    }
    return {.status = it->second.first, .body = it->second.second};
  }

  bool Authorised(const RecordedRequest& request) {
    auto header = request.headers.find("authorization");
    if (header == request.headers.end()) return false;
    std::lock_guard lock(mutex);
    // Once OAuth is enabled only a bearer token issued by Token is accepted, and a correct
    // signature is refused.
    if (oauth) {
      const std::string bearer = "Bearer ";
      return header->second.starts_with(bearer) &&
             tokens.contains(header->second.substr(bearer.size()));
    }
    auto date = request.headers.find("date");
    if (date == request.headers.end() || date->second.empty()) return false;
    return SameText(header->second, ExpectedSignatureHeader(shared_key, api_key, date->second));
  }

  // Tells the client where to fetch its token. While OAuth is off this path answers 404, like a
  // service that does not offer it.
  Outcome Discovery(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (!oauth || request.method != "GET") {
      return {.status = 404, .body = ErrorBody(404, "not_found", "no such endpoint")};
    }
    auto login_type = request.query.find("login_type");
    if (login_type == request.query.end() || login_type->second != "client_credentials") {
      return {.status = 400,
              .body = OAuthErrorBody("invalid_request", "login_type must be client_credentials")};
    }
    return {.body =
                nlohmann::json{{"url", base_url + kTokenPath}, {"login_type", "client_credentials"}}
                    .dump()};
  }

  Outcome Token(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (!oauth || request.method != "POST") {
      return {.status = 404, .body = ErrorBody(404, "not_found", "no such endpoint")};
    }
    auto type = request.headers.find("content-type");
    if (type == request.headers.end() ||
        !type->second.starts_with("application/x-www-form-urlencoded")) {
      return {.status = 400, .body = OAuthErrorBody("invalid_request", "expected a form body")};
    }
    // Reading a missing field through operator[] gives an empty string, so an absent grant_type is
    // refused like a wrong one. For a repeated field the last value counts.
    std::map<std::string, std::string> form;
    for (auto& [key, value] : FormPairs(request.body)) form[key] = value;
    if (form["grant_type"] != "client_credentials") {
      return {.status = 400,
              .body = OAuthErrorBody("unsupported_grant_type", "grant_type not supported")};
    }
    if (!SameText(form["client_id"], client_id) ||
        !SameText(form["client_secret"], client_secret)) {
      return {.status = 401,
              .body = OAuthErrorBody("unauthorized_client", "invalid client credentials")};
    }
    // Each successful call adds a token and leaves the earlier ones valid, so several clients can
    // hold their own.
    std::string token = RandomToken();
    tokens.insert(token);
    return {.body =
                nlohmann::json{
                    {"access_token", token}, {"token_type", "Bearer"}, {"expires_in", expires_in}}
                    .dump()};
  }
};

namespace {

// One client socket, serving its requests one after another. Nothing else keeps the object: each
// pending operation holds a shared_ptr to it, and it is freed when the last one finishes without
// starting another. It therefore has to be created with make_shared, and Start called afterwards,
// as shared_from_this does not work in a constructor.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Dispatch = std::function<Outcome(const RecordedRequest&)>;

  Connection(tcp::socket socket, Dispatch dispatch)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        dispatch_(std::move(dispatch)) {}

  void Start() { ReadRequest(); }

 private:
  void ReadRequest() {
    // A parser serves a single message, so each request gets a new one. buffer_ is kept, because
    // it may already hold the first bytes of the next request.
    parser_.emplace();
    // Bodies may be up to 8 * 1024 * 1024 = 8388608 bytes; a larger one ends the read with an
    // error, which OnRead answers with 400.
    parser_->body_limit(8 * 1024 * 1024);
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // The client has gone or the operation was cancelled, so there is nobody to answer. Other
    // errors, such as malformed HTTP, get a 400 and then the connection closes, as the position in
    // the stream is no longer known.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      return Close();
    }
    if (ec) {
      response_ = {};
      Answer(Outcome{.status = 400, .body = ErrorBody(400, "bad_request", ec.message())}, false);
      return;
    }
    auto message = parser_->release();
    Outcome outcome = dispatch_(Record(message));
    switch (outcome.action) {
      case Outcome::Action::kClose:
        return Close();
      case Outcome::Action::kHang:
        return Hang();
      case Outcome::Action::kAnswer:
        break;
    }
    // Taken from the request, so a client that asks for the connection to be closed gets that
    // after the answer.
    bool keep_alive = message.keep_alive();
    if (outcome.delay.count() > 0) {
      // Waiting on a timer leaves the server thread free, so other connections are served during a
      // slow answer. The outcome is captured by value because the local one is gone when the timer
      // fires.
      timer_.expires_after(outcome.delay);
      timer_.async_wait([self = shared_from_this(), outcome, keep_alive](beast::error_code wait) {
        if (!wait) self->Answer(outcome, keep_alive);
      });
      return;
    }
    Answer(outcome, keep_alive);
  }

  void Answer(const Outcome& outcome, bool keep_alive) {
    // The response is a member because async_write only refers to it, and it must live until the
    // write completes.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(outcome.status));
    response_.set(bhttp::field::content_type, outcome.content_type);
    response_.body() = outcome.body;
    response_.keep_alive(keep_alive);
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    response_.prepare_payload();
    bhttp::async_write(socket_, response_,
                       [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                         if (ec || !keep_alive) return self->Close();
                         // The next read starts only after the write has finished, so one
                         // response_ is enough for the connection.
                         self->ReadRequest();
                       });
  }

  // Reads and drops whatever comes until the client closes; the connection lives until then.
  void Hang() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Hang();
                            });
  }

  // Errors are ignored because the client may already have disconnected. No new operation is
  // started, which lets the connection be freed.
  void Close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Dispatch dispatch_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> response_;
  std::array<char, 1024> scratch_{};
};

}  // namespace

// Owns the listening socket and the one thread that runs all network handlers. The io_context is
// declared before the acceptor, which is built on it and must be destroyed first.
struct FakeLicensingService::Loop {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<State> state;
  int port = 0;
  std::thread thread;

  explicit Loop(std::shared_ptr<State> s) : state(std::move(s)) {
    // Port 0 lets the system choose a free port, so several fakes can run at once; the chosen one
    // is read back after bind.
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The first accept must be pending before the thread starts, since run() returns at once when
    // it has no work. The socket already listens, so clients can connect as soon as the
    // constructor returns.
    Accept();
    thread = std::thread([this] { io.run(); });
  }

  ~Loop() {
    // Stops the handlers and waits for the thread before any member goes, because Accept captures
    // a plain this. A hook or handler still running is waited for.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Connection>(std::move(socket), [state = state](const RecordedRequest& r) {
        return state->Handle(r);
      })->Start();
      // Each accept takes one connection, so the next is requested here; after an error no more
      // are accepted.
      Accept();
    });
  }
};

FakeLicensingService::FakeLicensingService(std::string api_key, std::string shared_key)
    : state_(std::make_shared<State>(std::move(api_key), std::move(shared_key))) {
  loop_ = std::make_unique<Loop>(state_);
  // The server thread is already running at this point, so even this first write of base_url takes
  // the lock.
  std::lock_guard lock(state_->mutex);
  state_->base_url = "http://127.0.0.1:" + std::to_string(loop_->port);
}

// Defined here because State and Loop are complete types only in this file.
FakeLicensingService::~FakeLicensingService() = default;

std::string FakeLicensingService::base_url() const {
  std::lock_guard lock(state_->mutex);
  return state_->base_url;
}

int FakeLicensingService::port() const { return loop_->port; }

// The prefix must end in a slash: with "/api/v4" the rest of a path would start with one, and
// Route would answer 404.
void FakeLicensingService::SetApiPrefix(std::string prefix) {
  std::lock_guard lock(state_->mutex);
  state_->prefix = std::move(prefix);
}

// A second call for the same endpoint and key replaces the first. The answer is not used up and
// serves any number of requests.
void FakeLicensingService::Answer(const std::string& endpoint, const std::string& license_key,
                                  int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->answers[{endpoint, license_key}] = {status, std::move(body)};
}

// Faults queue up behind those already waiting; zero or fewer times adds nothing.
void FakeLicensingService::Fail(Failure mode, const std::string& endpoint, int times,
                                std::chrono::milliseconds slow_delay) {
  if (times <= 0) return;
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({mode, endpoint, times, slow_delay});
}

// One hook for each endpoint, the latest replacing the former; an empty function switches it off.
void FakeLicensingService::OnRequest(const std::string& endpoint,
                                     std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hooks[endpoint] = std::move(hook);
}

void FakeLicensingService::Handler(
    const std::string& endpoint,
    std::function<std::pair<int, std::string>(const RecordedRequest&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[endpoint] = std::move(handler);
}

void FakeLicensingService::EnableOAuth(std::string client_id, std::string client_secret,
                                       int expires_in_seconds) {
  std::lock_guard lock(state_->mutex);
  state_->oauth = true;
  state_->client_id = std::move(client_id);
  state_->client_secret = std::move(client_secret);
  state_->expires_in = expires_in_seconds;
}

// Later requests with an old token get a 401, whatever lifetime the client was told, until it
// fetches a new one.
void FakeLicensingService::RevokeTokens() {
  std::lock_guard lock(state_->mutex);
  state_->tokens.clear();
}

// Returns a copy, so a test can examine it while further requests arrive.
std::vector<RecordedRequest> FakeLicensingService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<RecordedRequest> FakeLicensingService::requests(const std::string& endpoint) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->received) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

int FakeLicensingService::attempts(const std::string& endpoint) const {
  return static_cast<int>(requests(endpoint).size());
}

// Counts what has arrived since the last clear() and returns at once when that is enough, or false
// when patience runs out. A request counts on arrival, before its hook runs and its answer is
// sent. An empty endpoint counts all requests.
bool FakeLicensingService::AwaitAttempts(const std::string& endpoint, int count,
                                         std::chrono::milliseconds patience) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, patience, [&] {
    return std::ranges::count_if(state_->received, [&](const RecordedRequest& r) {
             return endpoint.empty() || r.endpoint == endpoint;
           }) >= count;
  });
}

// Forgets requests and prepared behaviour, but keeps the prefix, the OAuth settings and the issued
// tokens, so a logged-in client can carry on.
void FakeLicensingService::clear() {
  std::lock_guard lock(state_->mutex);
  state_->received.clear();
  state_->answers.clear();
  state_->faults.clear();
  state_->hooks.clear();
  state_->handlers.clear();
}

// A complete answer for an activated perpetual licence with two features. The other ids derive
// from `id`: 7 gives the features 71 and 72, product 1007 and device 5007, so different licences
// do not share them while ids stay small.
nlohmann::json ActivationAnswer(std::int64_t id, const std::string& product,
                                const std::string& key) {
  using nlohmann::json;
  json feature_common = {{"expiry_date", ""},          {"max_consumption", 0},
                         {"total_consumptions", 0},    {"allow_overages", false},
                         {"max_overages", 0},          {"allow_unlimited_consumptions", false},
                         {"reset_consumption", false}, {"consumption_period", nullptr},
                         {"is_floating_cloud", false}, {"is_floating", false},
                         {"metadata", json::object()}};
  json seats = feature_common;
  // update() overwrites the common values, here is_floating, and adds the fields the common part
  // lacks.
  seats.update({{"id", id * 10 + 1},
                {"code", "seats"},
                {"name", "Floating seats"},
                {"feature_type", "activation"},
                {"is_floating", true},
                {"floating_timeout", 30},
                {"floating_users", 5}});
  json exports = feature_common;
  exports.update({{"id", id * 10 + 2},
                  {"code", "exports"},
                  {"name", "Exports"},
                  {"feature_type", "consumption"},
                  {"max_consumption", 100},
                  {"allow_overages", true},
                  {"max_overages", 10}});
  return json{
      {"id", id},
      {"validity_period", nullptr},
      {"maintenance_period", nullptr},
      {"hardware_id", ""},
      {"license_type", "perpetual"},
      {"license_key", key},
      {"is_trial", false},
      {"license_active", true},
      {"product_features", json::array({seats, exports})},
      {"custom_fields", json::array()},
      {"max_activations", 1},
      {"times_activated", 1},
      {"customer",
       {{"email", "ops@example.org"},
        {"first_name", "Ops"},
        {"last_name", "Team"},
        {"company_name", "Example Ltd"},
        {"phone", ""},
        {"reference", ""},
        {"address", ""},
        {"postcode", ""},
        {"city", ""},
        {"country", ""},
        {"state", ""},
        {"customer_account", nullptr},
        {"metadata", json::object()}}},
      {"max_consumptions", 0},
      {"total_consumptions", 0},
      {"allow_overages", false},
      {"max_overages", 0},
      {"reset_consumption", false},
      {"consumption_period", nullptr},
      {"allow_negative_consumptions", false},
      {"prevent_vm", false},
      {"is_floating_cloud", false},
      {"is_floating", true},
      {"floating_timeout", 60},
      {"floating_in_use_devices", 0},
      {"floating_in_use", false},
      {"user", nullptr},
      {"product_details",
       {{"product_id", id + 1000},
        {"product_name", product},
        {"short_code", product},
        {"authorization_method", "license-key"},
        {"metadata", json::object()},
        {"company_id", 1},
        {"trial_days", 0},
        {"allow_overages", false},
        {"max_overages", 0},
        {"prevent_vm", false},
        {"floating_timeout", 60},
        {"validity_period", nullptr}}},
      {"order_store_id", ""},
      {"trial_days", 0},
      {"allow_grace_period", false},
      {"grace_period", 0},
      {"allow_unlimited_activations", false},
      {"start_date", nullptr},
      {"transfer_count", 0},
      {"max_transfers", 0},
      {"allow_unlimited_consumptions", false},
      {"floating_users", 10},
      {"can_borrow", false},
      {"max_borrow_time", 0},
      {"metadata", json::object()},
      {"device_id", id + 5000},
      {"is_borrowed", false},
      {"borrowed_until", nullptr},
      {"offline_activated", false},
      {"is_air_gapped", false},
      {"is_bundle_activated", false},
      {"bundle_license_id", 0},
      {"enable_maintenance_period", false},
      {"installation_file_id", 0},
      {"is_expired", false},
      {"is_hardware_key_auth", false},
      {"max_license_users", 0},
      {"date", "Tue Jun 10 2025 12:00:00 GMT+0000"},
      {"company", {{"id", 1}}},
      {"installation_file", nullptr},
  };
}

// Starts from the activation answer and changes only the consumption fields and the features, so
// everything else, the floating settings included, stays as it is there.
nlohmann::json ConsumptionAnswer(std::int64_t id, const std::string& product,
                                 const std::string& key, std::int64_t max_consumptions) {
  nlohmann::json answer = ActivationAnswer(id, product, key);
  answer["license_type"] = "consumption";
  answer["max_consumptions"] = max_consumptions;
  answer["total_consumptions"] = 10;
  // Replaces both features with a single one. The explicit array() keeps the outer braces a list
  // holding one object.
  answer["product_features"] = nlohmann::json::array({{{"id", id * 10 + 1},
                                                       {"code", "f1"},
                                                       {"name", "f1"},
                                                       {"feature_type", "consumption"},
                                                       {"max_consumption", 50},
                                                       {"total_consumptions", 0}}});
  return answer;
}

}  // namespace quorvel::testing
