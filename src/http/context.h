// What a handler sees of one request, and what it answers.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/claims.h"

namespace quorvel::http {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;
  std::string path;   // the URL path as received (percent-decoded), prefix included
  std::string query;  // the raw query, without "?"
  Headers headers;
  std::string body;  // the whole body, read before any handler runs
  std::string remote_address;
  bool secure = false;  // it came over TLS

  // The first value of a header, or "".
  std::string Header(std::string_view name) const;
  std::optional<std::string> Cookie(std::string_view name) const;
  // The first value of a query parameter, decoded, or "".
  std::string QueryValue(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0 until something is answered
  Headers headers;
  std::string body;

  bool Written() const { return status != 0; }
  void SetHeader(std::string name, std::string value);
  void Json(int code, const nlohmann::json& value);
  void Json(int code, const nlohmann::ordered_json& value);
  void Content(int code, std::string content, std::string content_type);
  void Empty(int code);
};

// Settings of the HTTP layer fixed when the router is built.
struct ServerSettings {
  std::string prefix;           // "" or "/a/b": the route prefix
  std::string base_path = "/";  // "/" or "/a/b/": the configured base path in its normal form
  bool disable_user_auth = false;
  // Foreign origins allowed to call the API with credentials (`server.CORSOrigins`), compared
  // exactly with the request's Origin header; none by default.
  std::vector<std::string> cors_origins;
  // `server.MetricsToken`: a scrape of <prefix>metrics must carry it as a bearer token when set.
  std::string metrics_token;
};

class Context {
 public:
  Context(Request& request, Response& response, const ServerSettings& settings)
      : request_(request), response_(response), settings_(settings) {}

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const ServerSettings& settings() const { return settings_; }

  std::string Param(std::string_view name) const;
  void SetParams(std::map<std::string, std::string, std::less<>> params) {
    params_ = std::move(params);
  }

  // The verified claims the role check left for the handler; null on routes without one.
  const core::UserClaims* caller() const { return caller_ ? &*caller_ : nullptr; }
  void SetCaller(core::UserClaims claims) { caller_ = std::move(claims); }

  // Errors recorded by handlers; the error-logging middleware writes them after the request.
  void RecordError(Error error) { errors_.push_back(std::move(error)); }
  const std::vector<Error>& errors() const { return errors_; }

  // The request tag: method, one blank, URL path.
  std::string Tag() const { return request_.method + " " + request_.path; }

 private:
  Request& request_;
  Response& response_;
  const ServerSettings& settings_;
  std::map<std::string, std::string, std::less<>> params_;
  std::vector<Error> errors_;
  std::optional<core::UserClaims> caller_;
};

using Handler = std::function<void(Context&)>;

// Answers a failed request with the error envelope: a structured error as HTTP 400 with its code
// and message; any other error as HTTP 500 "internal server error", its text on the standard log.
void RespondError(Context& ctx, const Error& error);

// Records `error` for the request's log entry, then answers with RespondError.
void Refuse(Context& ctx, const Error& error);

// Records `error` and answers 500 with `error` = `title` and `message` = the error's text: how an
// operator action that failed is reported.
void AnswerFailed(Context& ctx, std::string_view title, const Error& error);

// The `:id` path segment as a signed 64-bit decimal integer. On failure the request has been
// answered with 400 and nothing is returned.
std::optional<std::int64_t> GetIDParam(Context& ctx);

}  // namespace quorvel::http
