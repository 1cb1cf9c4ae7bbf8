#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "support/raw_client.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Signed with the default shared key by the openssl command line:
// printf 'ardentis\ndate: <kDate>' | openssl dgst -sha256 -hmac test-shared-key -binary | base64
constexpr const char* kDate = "Tue, 10 Jun 2025 14:03:07 CET";
// Covers the date line but neither the target nor the body, so tests can vary those two and still
// reuse this value. Changing kDate or the service's default shared key means computing it again.
constexpr const char* kSignature = "0uerbrWlWyQ8UgDDGcAQXSn4umfPJp2r3MwOfdNOcgo=";

// The API key is not part of the signed text, so passing another key with the default signature
// yields a header whose signature is still correct and whose key alone is wrong.
std::string Authorization(const std::string& signature = kSignature,
                          const std::string& api_key = "test-api-key") {
  return "algorithm=\"hmac-sha256\",headers=\"date\",signature=\"" + signature + "\",apikey=\"" +
         api_key + "\"";
}

struct Reply {
  RawResponse response;  // status 0: no whole answer
  bool closed = false;   // the service closed the connection after it
  int status() const { return response.status; }
  const std::string& body() const { return response.body; }
  // Parses without exceptions: a body that is not JSON becomes a discarded value. Indexing that
  // value by name throws and fails the test, while a member missing from an object reads as null
  // and fails the comparison.
  nlohmann::json json() const { return nlohmann::json::parse(response.body, nullptr, false); }
};

// The defaults form a complete, correctly signed activation for key K1, so a test names just the
// fields that differ and {} sends the plain request. Designated initializers must follow
// declaration order, so reordering these fields breaks the calls below.
struct Call {
  std::string method = "POST";
  std::string target = "/api/v4/activate_license";
  std::string body = R"({"license_key":"K1","product":"cadpro","hardware_id":"hw-1"})";
  std::string date = kDate;
  std::string authorization = Authorization();
  std::string content_type = "application/json";
};

// An empty date or authorization drops the whole header line instead of sending it blank, which is
// how the tests express a missing header.
std::string Bytes(const Call& call) {
  std::string out = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!call.date.empty()) out += "Date: " + call.date + "\r\n";
  if (!call.authorization.empty()) out += "Authorization: " + call.authorization + "\r\n";
  // Asking for the connection to be closed lets Send check for the close after an ordinary answer
  // too, not just after a fault.
  out += "Content-Type: " + call.content_type + "\r\nConnection: close\r\n";
  // The length is taken from the body actually sent: 60 for the default body, 0 for a GET with an
  // empty one.
  out += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n" + call.body;
  return out;
}

// Opens one connection per call, so a fault that closes a connection cannot affect the next
// request. The send check is an EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Reply Send(const FakeLicensingService& service, const Call& call) {
  RawConnection connection(service.port());
  EXPECT_TRUE(connection.Send(Bytes(call)));
  Reply reply{connection.Read(5s)};
  reply.closed = connection.ClosedWithin(5s);
  return reply;
}

TEST(FakeServiceTest, SignedRequestIsAnsweredAndRecorded) {
  FakeLicensingService service;
  service.Answer("activate_license", "K1", 200, ActivationAnswer(42, "cadpro", "K1").dump());

  Reply reply = Send(service, {});
  EXPECT_EQ(reply.status(), 200) << reply.body();
  EXPECT_EQ(reply.json()["id"], 42);
  EXPECT_EQ(reply.json()["product_details"]["short_code"], "cadpro");
  EXPECT_EQ(reply.json()["license_key"], "K1");

  auto seen = service.requests("activate_license");
  // Must stop the test on failure, since indexing an empty vector below would be undefined.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v4/activate_license");
  EXPECT_EQ(seen[0].headers.at("date"), kDate);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].json["hardware_id"], "hw-1");
  EXPECT_EQ(seen[0].license_key, "K1");
  EXPECT_EQ(service.attempts("activate_license"), 1);
}

TEST(FakeServiceTest, QueryIsDecodedInOrderAndPicksTheAnswer) {
  FakeLicensingService service;
  // The key is given in decoded form: the query's K+1 becomes "K 1" before the lookup, as the plus
  // sign stands for a space.
  service.Answer("check_license", "K 1", 200, R"({"id":7})");
  Reply reply = Send(service, {.method = "GET",
                               .target = "/api/v4/check_license?app_ver=qv_v2.5.1&hardware_id=a%2Fb"
                                         "&license_key=K+1&k%5B%5D=1&k%5B%5D=2",
                               .body = ""});
  EXPECT_EQ(reply.status(), 200) << reply.body();
  EXPECT_EQ(reply.json()["id"], 7);

  auto seen = service.requests("check_license").at(0);
  EXPECT_EQ(seen.path, "/api/v4/check_license");
  EXPECT_EQ(seen.query.at("hardware_id"), "a/b");
  // k%5B%5D occurs twice, with 1 and then 2. The map keeps the last value, while query_pairs below
  // must still hold both in order.
  EXPECT_EQ(seen.query.at("k[]"), "2");
  std::vector<std::pair<std::string, std::string>> expected = {{"app_ver", "qv_v2.5.1"},
                                                               {"hardware_id", "a/b"},
                                                               {"license_key", "K 1"},
                                                               {"k[]", "1"},
                                                               {"k[]", "2"}};
  EXPECT_EQ(seen.query_pairs, expected);
  EXPECT_TRUE(seen.json.is_discarded());
}

TEST(FakeServiceTest, RefusedRequestsAreRecorded) {
  struct Case {
    const char* name;
    Call call;
    int status;
    const char* code;
  };
  // Each case departs from the accepted default request in one respect, so the expected status can
  // be put down to that change. The altered date is one second later than the signed one, which is
  // enough to invalidate the signature.
  const Case cases[] = {
      {"no authorization", {.authorization = ""}, 401, "unauthorized"},
      {"no date", {.date = ""}, 401, "unauthorized"},
      {"date changed after signing",
       {.date = "Tue, 10 Jun 2025 14:03:08 CET"},
       401,
       "unauthorized"},
      {"wrong api key",
       {.authorization = Authorization(kSignature, "other-key")},
       401,
       "unauthorized"},
      {"bearer without oauth", {.authorization = "Bearer abc"}, 401, "unauthorized"},
      {"no answer set for the key", {.body = R"({"license_key":"K2"})"}, 404, "license_not_found"},
      {"body not JSON", {.body = "license_key=K1"}, 400, "bad_request"},
      {"wrong method", {.method = "GET"}, 405, "method_not_allowed"},
      {"outside the prefix", {.target = "/api/v3/activate_license"}, 404, "not_found"},
      {"doubled slash", {.target = "//api/v4/activate_license"}, 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLicensingService service;
    service.Answer("activate_license", "K1", 200, R"({"id":1})");
    Reply reply = Send(service, c.call);
    EXPECT_EQ(reply.status(), c.status) << reply.body();
    EXPECT_EQ(reply.json()["code"], c.code);
    EXPECT_EQ(reply.json()["status"], c.status);
    ASSERT_EQ(service.requests().size(), 1u);
    // Comparing the path with the whole target works because no case has a query. The doubled
    // slash must be recorded as sent, not collapsed.
    EXPECT_EQ(service.requests()[0].path, c.call.target);
  }
}

TEST(FakeServiceTest, AnswerForAnyKeyAndPrefixSetting) {
  FakeLicensingService service;
  service.SetApiPrefix("/licensing/");
  service.Answer("deactivate_license", "", 200, "{}");
  service.Answer("deactivate_license", "K9", 409, R"({"status":409,"code":"busy"})");
  // The default body carries K1, which has no answer of its own, so the answer stored under the
  // empty key applies. K9 below has its own and gets 409 instead.
  EXPECT_EQ(Send(service, {.target = "/licensing/deactivate_license"}).status(), 200);
  EXPECT_EQ(
      Send(service, {.target = "/licensing/deactivate_license", .body = R"({"license_key":"K9"})"})
          .status(),
      409);
  EXPECT_EQ(Send(service, {.target = "/api/v4/deactivate_license"}).status(), 404);
}

TEST(FakeServiceTest, FailureModesAnswerAsTold) {
  struct Case {
    const char* name;
    Failure mode;
    int status;  // 0: no answer at all
    std::string body_start;
  };
  // The JSON error starts with "code" because nlohmann::json sorts object keys by default, putting
  // it before "message" and "status".
  const Case cases[] = {
      {"json error", Failure::kJsonError, 400, R"({"code":"bad_request")"},
      {"html 502", Failure::kHtml502, 502, "<html>"},
      {"empty 200", Failure::kEmpty200, 200, ""},
      {"no answer", Failure::kNoAnswer, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLicensingService service;
    service.Answer("activate_license", "K1", 200, R"({"id":1})");
    service.Fail(c.mode, "activate_license");
    Reply reply = Send(service, {});
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.status(), c.status) << reply.body();
    EXPECT_TRUE(reply.body().starts_with(c.body_start)) << reply.body();
    // Every string starts with an empty prefix, so the check above proves nothing for this mode
    // and the body needs an exact comparison.
    if (c.mode == Failure::kEmpty200) {
      EXPECT_EQ(reply.body(), "");
    }
    // The fault is used up: the next request gets the canned answer.
    EXPECT_EQ(Send(service, {}).json()["id"], 1);
    EXPECT_EQ(service.attempts("activate_license"), 2);
  }
}

TEST(FakeServiceTest, FaultsCountAndMatchTheirEndpoint) {
  FakeLicensingService service;
  service.Answer("activate_license", "K1", 200, R"({"id":1})");
  service.Fail(Failure::kNone, "activate_license", 1);
  service.Fail(Failure::kHtml502, "activate_license", 2);
  // Stays queued throughout: the fourth activation below gets 200 although this fault is still
  // waiting, because it belongs to another endpoint.
  service.Fail(Failure::kJsonError, "check_license", 5);
  EXPECT_EQ(Send(service, {}).status(), 200);
  EXPECT_EQ(Send(service, {}).status(), 502);
  EXPECT_EQ(Send(service, {}).status(), 502);
  EXPECT_EQ(Send(service, {}).status(), 200);
  service.Fail(Failure::kEmpty200);  // any endpoint
  // The path lies outside the prefix and would get 404, so the 200 shows that the fault is applied
  // before the path is judged. It also passes over the check_license fault queued ahead of it.
  EXPECT_EQ(Send(service, {.target = "/nowhere"}).status(), 200);
  EXPECT_EQ(Send(service, {.target = "/nowhere"}).status(), 404);
  EXPECT_EQ(service.attempts("activate_license"), 4);
}

TEST(FakeServiceTest, SlowAnswerComesAfterTheDelay) {
  FakeLicensingService service;
  service.Answer("activate_license", "K1", 200, R"({"id":1})");
  service.Fail(Failure::kSlow, "activate_license", 1, 1500ms);
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.Send(Bytes({})));
  // Status 0 after 200 ms shows that nothing complete arrived early. The second read must use the
  // same connection, since the delayed answer comes there.
  EXPECT_EQ(connection.Read(200ms).status, 0);
  RawResponse late = connection.Read(10s);
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, R"({"id":1})");
}

TEST(FakeServiceTest, HangKeepsTheConnectionOpenWithoutAnswer) {
  FakeLicensingService service;
  service.Fail(Failure::kHang, "activate_license");
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.Send(Bytes({})));
  EXPECT_EQ(connection.Read(500ms).status, 0);
  EXPECT_FALSE(connection.ClosedWithin(200ms));
  EXPECT_EQ(service.attempts("activate_license"), 1);
  // Other connections are served meanwhile.
  EXPECT_EQ(Send(service, {}).status(), 404);
}

TEST(FakeServiceTest, HandlerAndHookSeeTheRequest) {
  FakeLicensingService service;
  // Atomic because the hook and the handler change the counters on the service's thread while the
  // test reads them on its own.
  std::atomic<int> total = 10;
  std::atomic<int> hooked = 0;
  service.OnRequest("add_consumption", [&](const RecordedRequest&) { ++hooked; });
  service.Handler("add_consumption", [&](const RecordedRequest& r) {
    total += r.json.value("consumptions", 0);
    return std::pair{200, nlohmann::json{{"total_consumptions", total.load()}}.dump()};
  });
  Call call{.target = "/api/v4/add_consumption",
            .body = R"({"license_key":"K1","consumptions":5,"event":["consumption_add"]})"};
  EXPECT_EQ(Send(service, call).json()["total_consumptions"], 15);

  // The service acts on the request but the answer is lost on the way.
  service.Fail(Failure::kCloseAfterRequest, "add_consumption");
  Reply lost = Send(service, call);
  EXPECT_EQ(lost.status(), 0);
  EXPECT_TRUE(lost.closed);
  // 10 at the start, 15 after the answered call and 20 after the lost one: the handler ran even
  // though the client got no reply.
  EXPECT_EQ(total.load(), 20);
  // A refused request reaches the hook but not the handler.
  EXPECT_EQ(Send(service, {.target = call.target, .body = call.body, .authorization = ""}).status(),
            401);
  EXPECT_EQ(total.load(), 20);
  // The answered, the lost and the refused request each ran the hook.
  EXPECT_EQ(hooked.load(), 3);
}

TEST(FakeServiceTest, OAuthIssuesTokensThatReplaceTheSignature) {
  FakeLicensingService service;
  service.EnableOAuth("client-1", "secret-1", 300);
  service.SetApiPrefix("/v9/");  // discovery stays where it is
  service.Answer("activate_license", "K1", 200, R"({"id":1})");

  Reply discovery = Send(service, {.method = "GET",
                                   .target = "/api/v4/oauth_url?login_type=client_credentials",
                                   .body = "",
                                   .authorization = ""});
  ASSERT_EQ(discovery.status(), 200) << discovery.body();
  EXPECT_EQ(discovery.json()["url"], service.base_url() + "/token");
  EXPECT_EQ(discovery.json()["login_type"], "client_credentials");

  // Reused for three requests. The first has the wrong secret, and replacing the body then makes
  // it valid. It carries no signature, and its path is not under the prefix set above.
  Call token{.target = "/token",
             .body = "grant_type=client_credentials&client_id=client-1&client_secret=wrong",
             .authorization = "",
             .content_type = "application/x-www-form-urlencoded"};
  Reply refused = Send(service, token);
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.json()["error"], "unauthorized_client");

  token.body = "grant_type=client_credentials&client_id=client-1&client_secret=secret-1";
  Reply issued = Send(service, token);
  ASSERT_EQ(issued.status(), 200) << issued.body();
  EXPECT_EQ(issued.json()["token_type"], "Bearer");
  EXPECT_EQ(issued.json()["expires_in"], 300);
  auto access = issued.json()["access_token"].get<std::string>();
  // Sends a further token request, so two tokens are now issued. The first one is used below and
  // must still be accepted after the second was handed out.
  EXPECT_NE(access, Send(service, token).json()["access_token"].get<std::string>());

  Call call{.target = "/v9/activate_license", .authorization = "Bearer " + access};
  EXPECT_EQ(Send(service, call).status(), 200);
  EXPECT_EQ(Send(service, {.target = "/v9/activate_license"}).status(), 401);  // signed only
  EXPECT_EQ(Send(service, {.target = call.target, .authorization = "Bearer forged"}).status(), 401);
  service.RevokeTokens();
  EXPECT_EQ(Send(service, call).status(), 401);
  // The refused request, the issued one and the repeat inside the comparison above.
  EXPECT_EQ(service.attempts("token"), 3);
  EXPECT_EQ(service.attempts("oauth_url"), 1);
}

}  // namespace
}  // namespace quorvel::testing
