// A stand-in for the licensing service: a real HTTP/1.1 server on a free loopback port that checks
// each request's signature (or OAuth bearer token) on its own, records what it received and answers
// what the test set up, including the faults a real service and network produce.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct RecordedRequest {
  std::string method, target, path;  // target = path + "?" + query as received; path not decoded
  std::map<std::string, std::string> query;                      // decoded parameters (last wins)
  std::vector<std::pair<std::string, std::string>> query_pairs;  // decoded, in received order
  std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined by ", "
  std::string body;
  nlohmann::json json;      // body parsed, or discarded when not JSON
  std::string endpoint;     // the last path segment ("activate_license", "token", "oauth_url")
  std::string license_key;  // from the JSON body, else from the query
};

// Faults for the next requests to an endpoint. Every faulty request is recorded and its OnRequest
// hook runs.
enum class Failure {
  kNone,       // answered as usual: queued before another fault, it lets the first requests pass
  kJsonError,  // 400 {"status":400,"code":"bad_request","message":...}
  kHtml502,    // 502 with an HTML body
  kNoAnswer,   // the request is read, then the connection is closed without a byte
  kSlow,       // the normal answer, sent after the delay given to Fail
  kEmpty200,   // 200 with an empty body
  // The request is handled as usual (a Handler runs and may change its state), then the connection
  // is closed without the answer: the service acted but the client never hears of it.
  kCloseAfterRequest,
  kHang,  // the connection stays open and unanswered until the client gives up
};

class FakeLicensingService {
 public:
  explicit FakeLicensingService(std::string api_key = "test-api-key",
                                std::string shared_key = "test-shared-key");
  ~FakeLicensingService();  // stops and joins
  FakeLicensingService(const FakeLicensingService&) = delete;
  FakeLicensingService& operator=(const FakeLicensingService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  int port() const;
  // The path prefix of the service endpoints, "/api/v4/" unless set. The OAuth discovery path
  // stays "/api/v4/oauth_url" whatever the prefix.
  void SetApiPrefix(std::string prefix);

  // The answer for an endpoint and licence key. A key of "" answers every key that has no answer
  // of its own. Requests without an answer get 404 license_not_found.
  void Answer(const std::string& endpoint, const std::string& license_key, int status,
              std::string body);
  // A fault for the next `times` requests to `endpoint` ("" = any endpoint), applied before the
  // signature check and the answer. Faults queue up in the order they were given.
  void Fail(Failure mode, const std::string& endpoint = "", int times = 1,
            std::chrono::milliseconds slow_delay = std::chrono::milliseconds(0));
  // Runs on the service's thread when a request to `endpoint` arrives, before anything else. It
  // blocks the service while it runs, so it must not wait for another request to this service.
  void OnRequest(const std::string& endpoint, std::function<void(const RecordedRequest&)> hook);
  // Computes the answer (status, body) of a signed request to `endpoint`; takes precedence over
  // Answer. Runs on the service's thread, like OnRequest.
  void Handler(const std::string& endpoint,
               std::function<std::pair<int, std::string>(const RecordedRequest&)> handler);
  // Serves GET /api/v4/oauth_url?login_type=client_credentials and POST /token (form body with
  // grant_type, client_id, client_secret); from then on service requests must carry
  // "Authorization: Bearer <a token issued here>" instead of the API-key signature.
  void EnableOAuth(std::string client_id, std::string client_secret, int expires_in_seconds);
  // Forgets the tokens issued so far, as when they expire at the service: later requests that
  // carry one get 401.
  void RevokeTokens();

  std::vector<RecordedRequest> requests() const;  // everything received, in order
  std::vector<RecordedRequest> requests(const std::string& endpoint) const;
  int attempts(const std::string& endpoint) const;  // requests received for it, faulty ones too
  // Waits (in real time, at most `patience`) until `count` requests to `endpoint` ("" = any) have
  // been received, faulty ones too; false when they have not.
  bool AwaitAttempts(const std::string& endpoint, int count,
                     std::chrono::milliseconds patience = std::chrono::seconds(20)) const;
  void clear();  // forgets the recorded requests, answers, faults, hooks and handlers

 private:
  struct State;
  struct Loop;
  std::shared_ptr<State> state_;
  std::unique_ptr<Loop> loop_;
};

// A full activation answer for a licence: floating with 10 users, one floating feature and one
// consumption feature; the test changes what it needs before dumping it.
nlohmann::json ActivationAnswer(std::int64_t id, const std::string& product,
                                const std::string& key);
// A consumption licence's answer: the activation answer with a licence limit of
// `max_consumptions`, 10 used, and one consumption feature "f1" (limit 50, none used) in place of
// the others.
nlohmann::json ConsumptionAnswer(std::int64_t id, const std::string& product,
                                 const std::string& key, std::int64_t max_consumptions = 100);

}  // namespace quorvel::testing
