/*
 * Sends requests to a licence service over libcurl and turns its answers into results or errors.
 * Client::Get and Client::Post build the address and body; Send adds the date and authorization,
 * then runs PerformOnce until it gets an answer, meets a failure not worth repeating or runs out
 * of attempts. The authorization is either a signature over the date or a bearer token, which
 * FetchOAuthToken obtains with two single-attempt requests and keeps in the configuration until it
 * expires. An HTTP status of 300 or more becomes an error read from the answer's JSON.
 */
#include "cloud/client.h"

#include <curl/curl.h>

#include <ctime>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json_fields.h"

namespace quorvel::cloud {
namespace {

// Guards against concurrent first use: curl_global_init has not been thread-safe in every libcurl
// build.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns an easy handle and its header list. Copying is deleted because two copies would free both
// twice, and the destructor covers PerformOnce's early return as well.
struct CurlHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  CurlHandle() = default;
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// Shared between PerformOnce and the two callbacks, which get it as their user pointer; it has to
// stay alive until curl_easy_perform returns.
struct Transfer {
  std::string body;
  bool too_large = false;
  const std::atomic<bool>* cancel = nullptr;
};

// libcurl calls this once per received chunk, so the limit is on the running total and is tested
// before anything is appended.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->body.size() + bytes > kMaxAnswerBytes) {
    transfer->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Repeatable and
// AttemptText treat as a shutdown.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return transfer->cancel != nullptr && transfer->cancel->load() ? 1 : 0;
}

bool Cancelled(const TransportOptions& options) {
  return options.Cancel != nullptr && options.Cancel->load();
}

// The URL without its query: query strings carry licence keys, which errors must not repeat.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// code tells how the transfer went, not what the service said: a 404 arrives with CURLE_OK and its
// status in response. When code is not CURLE_OK, response stays at its defaults and curl_text
// holds the reason.
struct Attempt {
  CURLcode code = CURLE_OK;
  std::string curl_text;
  HttpResponse response;
  bool too_large = false;
};

// One request, one attempt. Only http and https are spoken and redirects are not followed.
Attempt PerformOnce(std::string_view method, const std::string& url,
                    const std::vector<std::string>& headers, const std::string& body,
                    std::chrono::milliseconds timeout, const TransportOptions& options) {
  GlobalInit();
  Attempt attempt;
  CurlHandle curl;
  if (curl.handle == nullptr) {
    attempt.code = CURLE_FAILED_INIT;
    attempt.curl_text = "could not create an HTTP client";
    return attempt;
  }
  Transfer transfer;
  transfer.cancel = options.Cancel;
  char error_text[CURL_ERROR_SIZE] = {};
  for (const auto& header : headers) curl.headers = curl_slist_append(curl.headers, header.c_str());
  // libcurl adds "Expect: 100-continue" to larger bodies; the service need not speak it.
  curl.headers = curl_slist_append(curl.headers, "Expect:");
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which do not mix well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.CaFile.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // The progress callback, and with it cancellation during a transfer, runs only when NOPROGRESS
  // is off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS stores the pointer without copying, so body must live until the transfer
    // ends. The explicit size replaces strlen, so a zero byte does not cut the body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  attempt.code = curl_easy_perform(h);
  attempt.too_large = transfer.too_large;
  if (attempt.code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    attempt.response.Status = status;
    attempt.response.Body = std::move(transfer.body);
  } else {
    // libcurl may leave the buffer empty, in which case the general text for the code is used.
    attempt.curl_text = error_text[0] != '\0' ? error_text : curl_easy_strerror(attempt.code);
  }
  return attempt;
}

// Failures that another attempt cannot mend: the address, the protocol, the service's certificate,
// our own answer limit, a shutdown.
bool Repeatable(const Attempt& attempt) {
  switch (attempt.code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_FAILED_INIT:
      return false;
    // WriteBody's refusal also surfaces as CURLE_WRITE_ERROR, so too_large tells our own limit
    // apart from other write failures.
    case CURLE_WRITE_ERROR:
      return !attempt.too_large;
    default:
      return true;
  }
}

std::string AttemptText(const Attempt& attempt) {
  if (attempt.too_large)
    return Sprintf("the answer is larger than %d bytes", static_cast<long long>(kMaxAnswerBytes));
  if (attempt.code == CURLE_ABORTED_BY_CALLBACK) return "the request was cancelled at shutdown";
  return attempt.curl_text;
}

// One attempt, no signing headers: the OAuth requests.
Result<HttpResponse> PlainRequest(std::string_view method, const std::string& url,
                                  const std::vector<std::string>& headers, const std::string& body,
                                  const TransportOptions& options) {
  Attempt attempt = PerformOnce(method, url, headers, body, options.OAuthTimeout, options);
  if (attempt.code != CURLE_OK)
    return Fail(
        Error::Plain(Sprintf("%s %s: %s", method, WithoutQuery(url), AttemptText(attempt))));
  if (attempt.response.Status >= 300) return Fail(OAuthAnswerError(attempt.response.Body));
  return std::move(attempt.response);
}

}  // namespace

// A member that is absent or null keeps its default, but one of the wrong type makes the whole
// answer unreadable: {"code":"x"} gives status 0 and code x, {"code":5} gives the unmarshal error.
Error ServiceAnswerError(std::string_view body_text) {
  const auto unreadable = [] { return Error(0, "", "unable to unmarshal JSON"); };
  auto parsed = ParseAnswer(body_text);
  if (!parsed || !parsed->is_object()) return unreadable();
  const auto& body = *parsed;
  std::int64_t status = 0;
  std::string code;
  std::string message;
  nlohmann::json details = nullptr;
  auto text = [&](const char* key, std::string& out) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  if (auto found = body.find("status"); found != body.end() && !found->is_null()) {
    if (!found->is_number_integer()) return unreadable();
    status = found->get<std::int64_t>();
  }
  if (!text("code", code) || !text("message", message)) return unreadable();
  if (auto found = body.find("details"); found != body.end() && !found->is_null()) {
    if (!found->is_object()) return unreadable();
    details = *found;
  }
  // A status outside what HTTP allows would be sent on to the operator as it stands.
  if (status < 0 || status > 599) status = 0;
  return Error(static_cast<int>(status), code, std::move(message), std::move(details));
}

// Stricter than ServiceAnswerError: a single non-string member, even an unrelated or null one,
// makes the answer unreadable. Other string members are ignored.
Error OAuthAnswerError(std::string_view body) {
  auto parsed = ParseAnswer(body);
  if (!parsed || !parsed->is_object()) return Error(0, "", "unable to unmarshal JSON");
  std::string code;
  std::string message;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return Error(0, "", "unable to unmarshal JSON");
    if (key == "error") code = value.get<std::string>();
    if (key == "error_description") message = value.get<std::string>();
  }
  return Error(0, code, std::move(message));
}

Result<nlohmann::json> ParseAnswer(std::string_view body) {
  // Answers are capped at 16 MiB, and a licence document or an offline file may hold many values.
  auto parsed = json_fields::ParseUntrustedJson(body, json_fields::kMaxDepth,
                                                json_fields::kUnboundedJsonValues);
  // A parse failure arrives as a discarded value and is turned into an error here. Valid JSON that
  // is not an object passes, so callers check is_object themselves.
  if (parsed.is_discarded()) return Fail(Error::Plain("unable to unmarshal JSON"));
  return parsed;
}

// Yields for example "Tue, 05 Mar 2024 14:07:09 UTC". The written offset of now has no effect,
// since ToSys keeps the instant alone.
std::string FormatDateHeader(const Time& now, DateZone zone) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now.ToSys());
  std::tm local{};
  if (zone == DateZone::kUtc) {
    gmtime_r(&seconds, &local);
    // Set by hand because gmtime_r may name the zone differently, such as "GMT".
    local.tm_zone = "UTC";
  } else {
    localtime_r(&seconds, &local);
  }
  // Fixed tables instead of strftime names keep the header in English whatever the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[local.tm_wday],
                local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, local.tm_zone != nullptr ? local.tm_zone : "UTC");
  return text;
}

// Builds "ardentis\ndate: D\na\nb" for date D and lines a, b, with no final line break, and
// returns the MAC over it. The order of lines therefore changes the result.
Result<std::string> SignRequest(std::string_view key, std::string_view date,
                                std::initializer_list<std::string_view> lines) {
  std::string text = "ardentis\ndate: " + std::string(date);
  for (std::string_view line : lines) {
    text += '\n';
    text += line;
  }
  return crypto::Hmac(crypto::HmacHash::kSha256, key, text);
}

Result<std::string> SignedAuthorization(std::string_view api_key, std::string_view shared_key,
                                        std::string_view date) {
  // No extra lines, so the MAC covers the date alone; date must be the text sent in the Date
  // header, which Send ensures by using one string for both.
  auto mac = SignRequest(shared_key, date);
  if (!mac) return Fail(mac.error());
  return Sprintf(R"(algorithm="hmac-sha256",headers="date",signature="%s",apikey="%s")",
                 crypto::Base64Encode(*mac), api_key);
}

Result<std::string> FetchOAuthToken(LicenseClientConfiguration& config, const Clock& clock,
                                    const TransportOptions& options) {
  // A kept token is reused while now is strictly before its expiry, without any request.
  if (!config.OauthToken.empty() && config.OauthTokenExpiry &&
      clock.Now() < *config.OauthTokenExpiry)
    return config.OauthToken;
  // Gives failures of both steps the same 501 status and code, and passes the underlying error
  // along.
  auto oauth_error = [](std::string message, const Error& inner) {
    return Fail(TracedError(501, codes::kOauthError, std::move(message), inner));
  };

  const std::string discovery =
      config.Core.BaseUrl + "/api/v4/oauth_url?login_type=client_credentials";
  auto found = PlainRequest("GET", discovery, {"content-type: application/json"}, "", options);
  if (!found) return oauth_error("getting oauth url failed", found.error());
  auto discovered = ParseAnswer(found->Body);
  std::string token_url;
  std::string grant_type;
  if (!discovered || !discovered->is_object())
    return oauth_error("getting oauth url failed", Error::Plain("unable to unmarshal JSON"));
  if (auto url = discovered->find("url"); url != discovered->end() && url->is_string())
    token_url = url->get<std::string>();
  if (auto type = discovered->find("login_type"); type != discovered->end() && type->is_string())
    grant_type = type->get<std::string>();

  // Each value is escaped so that a '&' or '=' inside a secret does not split the form.
  const std::string form = "client_id=" + QueryEscape(config.OauthClientID) +
                           "&client_secret=" + QueryEscape(config.OauthClientSecret) +
                           "&grant_type=" + QueryEscape(grant_type);
  auto posted = PlainRequest("POST", token_url, {"Content-Type: application/x-www-form-urlencoded"},
                             form, options);
  if (!posted) return oauth_error("posting to oauth url failed", posted.error());
  auto answer = ParseAnswer(posted->Body);
  if (!answer || !answer->is_object())
    return oauth_error("posting to oauth url failed", Error::Plain("unable to unmarshal JSON"));
  std::string token;
  std::int64_t expires_in = 0;
  if (auto value = answer->find("access_token"); value != answer->end() && value->is_string())
    token = value->get<std::string>();
  if (auto value = answer->find("expires_in"); value != answer->end() && value->is_number_integer())
    expires_in = value->get<std::int64_t>();
  // The configuration changes only from here on, after both requests succeeded, so a failed fetch
  // leaves the old token and expiry in place.
  config.OauthToken = token;
  // expires_in of 3600 gives an expiry one hour on; when it is absent the 0 makes the token expire
  // at once, so the next call fetches again. AddClamped bounds a huge value.
  config.OauthTokenExpiry = AddClamped(clock.Now(), expires_in, std::chrono::seconds(1));
  return token;
}

Client::Client(LicenseClientConfiguration& config, ClockPtr clock, TransportOptions options)
    : config_(config), clock_(std::move(clock)), options_(std::move(options)) {
  // The configuration's retry count replaces the one in options, and is read once, at
  // construction.
  options_.RetryCount = config_.Core.RequestConfig.RetryCount;
}

std::string Client::UrlPrefix() const { return config_.Core.BaseUrl + config_.Core.ApiPrefix; }

// Any mode but "oauth" signs with the shared key. The OAuth branch ignores date and may itself
// make two requests.
Result<std::string> Client::AuthHeader(std::string_view mode, std::string_view date) {
  if (mode == "oauth") {
    auto token = FetchOAuthToken(config_, *clock_, options_);
    if (!token) return Fail(token.error());
    return "Bearer " + *token;
  }
  return SignedAuthorization(config_.ApiKey, config_.SharedKey, date);
}

Result<HttpResponse> Client::Get(std::string_view endpoint, const nlohmann::ordered_json& record) {
  auto query = Values(record);
  if (!query) return Fail(query.error());
  std::string url = UrlPrefix() + std::string(endpoint);
  if (!query->Empty()) url += "?" + query->Encode();
  return Send("GET", url, "");
}

Result<HttpResponse> Client::Post(std::string_view endpoint, const nlohmann::ordered_json& record) {
  return Send("POST", UrlPrefix() + std::string(endpoint), json_fields::Dump(record));
}

Result<HttpResponse> Client::Send(std::string_view method, const std::string& url,
                                  const std::string& body) {
  // Taken once: under signing the same text is signed and sent, and each retry repeats it.
  const std::string date = FormatDateHeader(clock_->Now());
  auto authorization = AuthHeader(config_.IsOauth ? "oauth" : "APIKey", date);
  if (!authorization) return Fail(authorization.error());
  // Header values never carry a line break, whatever the settings hold.
  if (authorization->find_first_of("\r\n") != std::string::npos)
    return Fail(Error::Plain("the authorization header would hold a line break"));
  const std::vector<std::string> headers = {"Date: " + date, "Authorization: " + *authorization,
                                            "Content-Type: application/json"};
  // RetryCount 2 means at most three attempts; a negative count still allows one.
  const int attempts = 1 + std::max(0, options_.RetryCount);
  Attempt attempt;
  int made = 0;
  while (made < attempts) {
    if (made > 0) {
      // Leaves attempt holding the previous failure, so that is the one reported.
      if (Cancelled(options_)) break;
      // On the injected clock, so that tests move time instead of sleeping.
      clock_->WaitUntil(clock_->Now().Add(options_.RetryWait), std::stop_token());
    }
    attempt = PerformOnce(method, url, headers, body, options_.RequestTimeout, options_);
    ++made;
    // Any complete HTTP answer ends the loop, even a 500; failed transfers alone are repeated.
    if (attempt.code == CURLE_OK || !Repeatable(attempt)) break;
  }
  if (attempt.code != CURLE_OK) {
    const Error failure = Error::Plain(Sprintf("%s %s giving up after %d attempt(s): %s", method,
                                               WithoutQuery(url), made, AttemptText(attempt)));
    // failure supplies the text and is also passed along whole; status 0 fits, as no complete
    // answer arrived.
    return Fail(Error(0, "", failure.Text(), nullptr, failure));
  }
  if (attempt.response.Status < 300) return std::move(attempt.response);
  return Fail(ServiceAnswerError(attempt.response.Body));
}

}  // namespace quorvel::cloud
