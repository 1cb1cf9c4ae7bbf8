// The transport to the licensing service: request URLs, the date and authorization headers (an
// HMAC signature under the API key, or an OAuth bearer token), JSON bodies and query strings, the
// retry of attempts that get no answer, and answers turned into bodies or structured errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "cloud/query.h"

namespace quorvel::cloud {

// The service's address when the stored setting is empty. It does not resolve on purpose: an
// installation talks to the service only once an operator has set its address (cloud: BaseURL),
// so no credential is ever sent to an address nobody chose.
inline constexpr std::string_view kDefaultBaseUrl = "https://licensing-service.invalid";
inline constexpr std::string_view kDefaultApiPrefix = "/api/v4/";
// Answers larger than this are refused rather than held in memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} * 1024 * 1024;

// Settings of the transport that come from the process, not from the stored service settings.
struct TransportOptions {
  // A PEM file of certificate authorities trusted for the service, in addition to nothing else:
  // when set, it replaces the system's store. Verification is never turned off.
  std::string CaFile;
  int RetryCount = 3;                                // further attempts after one with no answer
  std::chrono::milliseconds RequestTimeout{10'000};  // per attempt
  std::chrono::milliseconds RetryWait{500};          // between attempts, on the client's clock
  std::chrono::milliseconds OAuthTimeout{30'000};    // each of the two token requests
  // Set at shutdown: transfers in progress end at once with an error and no attempt is repeated.
  const std::atomic<bool>* Cancel = nullptr;
};

struct RequestConfig {
  int RetryCount = 3;
};

struct CoreConfiguration {
  std::string BaseUrl;
  std::string ApiPrefix;
  cloud::RequestConfig RequestConfig;
};

struct LicenseClientConfiguration {
  std::string ApiKey;
  std::string SharedKey;
  bool IsOauth = false;
  std::string OauthClientID;
  std::string OauthClientSecret;
  std::string OauthToken;
  std::optional<Time> OauthTokenExpiry;
  std::string ProductCode;
  std::string HardwareId;
  std::string AppVersion;
  CoreConfiguration Core;
};

// An answer with an HTTP status.
struct HttpResponse {
  long Status = 0;
  std::string Body;
};

class Client {
 public:
  Client(LicenseClientConfiguration& config, ClockPtr clock, TransportOptions options);

  // BaseUrl followed by ApiPrefix, as they stand.
  std::string UrlPrefix() const;
  // The record as the query string.
  Result<HttpResponse> Get(std::string_view endpoint, const nlohmann::ordered_json& record);
  // The record as a JSON body.
  Result<HttpResponse> Post(std::string_view endpoint, const nlohmann::ordered_json& record);
  // The Authorization header for `mode` ("APIKey" or "oauth") and the Date header's text.
  Result<std::string> AuthHeader(std::string_view mode, std::string_view date);

  const LicenseClientConfiguration& Configuration() const { return config_; }
  const TransportOptions& Options() const { return options_; }

 private:
  Result<HttpResponse> Send(std::string_view method, const std::string& url,
                            const std::string& body);

  LicenseClientConfiguration& config_;
  ClockPtr clock_;
  TransportOptions options_;
};

enum class DateZone { kLocal, kUtc };
// The Date header: RFC 1123 with the zone's abbreviation, in the host's zone
// ("Tue, 10 Jun 2025 14:03:07 CET") or in UTC ("Tue, 10 Jun 2025 13:03:07 UTC", the form offline
// request texts carry).
std::string FormatDateHeader(const Time& now, DateZone zone = DateZone::kLocal);
// The signature of a request: HMAC-SHA-256 under `key` (raw bytes) of the text it covers, a fixed
// first line, then "date: " and the date text, then each of `lines` on a line of its own. The
// Authorization header signs the date alone; an offline request text adds the licence key, the
// hardware id and the caller's credential.
Result<std::string> SignRequest(std::string_view key, std::string_view date,
                                std::initializer_list<std::string_view> lines = {});
// The API-key Authorization header for one Date header text.
Result<std::string> SignedAuthorization(std::string_view api_key, std::string_view shared_key,
                                        std::string_view date);
// The stored token while it is unexpired; otherwise discovery and a client-credentials request,
// whose token (and its expiry) the configuration keeps.
Result<std::string> FetchOAuthToken(LicenseClientConfiguration& config, const Clock& clock,
                                    const TransportOptions& options);

// Reads a JSON body that came from the service (bounded depth).
Result<nlohmann::json> ParseAnswer(std::string_view body);
// The error a failed answer of the service carries: its "status", "code", "message" and
// "details" (a status outside 0..599 becomes 0), or "unable to unmarshal JSON" for any other body.
Error ServiceAnswerError(std::string_view body);
// The error of a failed OAuth request: the body's "error" and "error_description" strings, or
// "unable to unmarshal JSON".
Error OAuthAnswerError(std::string_view body);

}  // namespace quorvel::cloud
