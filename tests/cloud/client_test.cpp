// The transport to the licensing service against a fake service on a loopback port: URLs, headers
// and signatures, query strings, retries, error answers, OAuth tokens, and what each operation
// sends and reads.
#include "cloud/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <regex>
#include <thread>

#include "cloud/license_client.h"
#include "cloud/license_manager.h"
#include "cloud/query.h"
#include "support/fake_clock.h"
#include "support/fake_service.h"

namespace quorvel::cloud {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FakeLicensingService;
using ::testing::HasSubstr;
using json = nlohmann::json;

// HMAC-SHA-256 and base64 with OpenSSL directly, not with the code under test.
std::string ExpectedSignature(const std::string& key, const std::string& date) {
  // The signed text is two lines without a final line break. The date enters it character by
  // character, so the value signed and the Date header sent must be the same string.
  const std::string text = "ardentis\ndate: " + date;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  // The 32 bytes of a SHA-256 code become 44 base64 characters, and EVP_EncodeBlock adds a
  // terminating NUL, so 64 is enough and the result can be read as a C string.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, mac, static_cast<int>(length));
  return reinterpret_cast<char*>(encoded);
}

// The joining styles put the separator into the value before encoding, so a comma appears as %2C,
// a semicolon as %3B and a blank as '+'. The other styles write one pair per element, with
// kNumbered counting from 0.
TEST(QueryValues, ListsFollowTheirStyle) {
  struct Case {
    ListStyle style;
    std::string encoded;
  };
  const Case cases[] = {
      {ListStyle::kComma, "k=1%2C2%2C3"},
      {ListStyle::kBrackets, "k%5B%5D=1&k%5B%5D=2&k%5B%5D=3"},
      {ListStyle::kNumbered, "k0=1&k1=2&k2=3"},
      {ListStyle::kRepeat, "k=1&k=2&k=3"},
      {ListStyle::kSpace, "k=1+2+3"},
      {ListStyle::kSemicolon, "k=1%3B2%3B3"},
  };
  for (const auto& c : cases) {
    QueryValues values;
    values.AddList("k", {"1", "2", "3"}, c.style);
    EXPECT_EQ(values.Encode(), c.encoded);
  }
  QueryValues empty;
  // An empty list adds nothing at all, not even "k=".
  empty.AddList("k", {}, ListStyle::kComma);
  EXPECT_EQ(empty.Encode(), "");
}

TEST(QueryValues, RecordsEncodeSortedAndLeaveOutEmptyMembers) {
  license::LicenseRequest request;
  request.HardwareId = "A";
  request.Product = "P";
  // Only the two members set above may appear; the others are still empty and are left out.
  auto values = Values(license::ToJson(request));
  ASSERT_TRUE(values);
  EXPECT_EQ(values->Encode(), "hardware_id=A&product=P");

  // The ordered JSON keeps z before a, so the sorted result shows that encoding does the ordering.
  // An inner object becomes a[b], with the brackets percent-encoded.
  auto nested = Values(nlohmann::ordered_json{{"z", true}, {"a", {{"b", 5}}}, {"t", "x y&"}});
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Encode(), "a%5Bb%5D=5&t=x+y%26&z=true");

  // Only an object has names to use as keys, so an array is refused, and the error names the type
  // found.
  auto wrong = Values(nlohmann::ordered_json::array({1, 2}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "query: Values() expects struct input. Got array");

  QueryValues times;
  Time at;
  at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  times.AddTime("s", at, TimeStyle::kUnix);
  times.AddTime("m", at, TimeStyle::kUnixMilli);
  // Without a style the time is written as RFC 3339 text, and its colons are encoded as %3A.
  times.AddTime("r", at);
  EXPECT_EQ(times.Encode(), "m=1700000000000&r=2023-11-14T22%3A13%3A20Z&s=1700000000");
}

TEST(Headers, DateIsRfc1123InTheLocalZoneAndTheSignatureCoversItExactly) {
  Time at;
  at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1749564187));  // 2025-06-10 14:03:07Z
  // The host's zone is not known here, so the expression checks the layout only and takes whatever
  // zone name stands at the end.
  const std::string date = FormatDateHeader(at);
  EXPECT_TRUE(std::regex_match(
      date,
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d \S+)")))
      << date;

  auto header = SignedAuthorization("key-1", "shared", date);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, R"(algorithm="hmac-sha256",headers="date",signature=")" +
                         ExpectedSignature("shared", date) + R"(",apikey="key-1")");
  std::string other_date = date;
  // Changes one character, the last digit of the seconds when the zone name has three letters.
  // With another length it hits a different character, but the text differs from the original in
  // either case, which is all the comparison below needs.
  other_date[other_date.size() - 5] = other_date[other_date.size() - 5] == '1' ? '2' : '1';
  auto other = SignedAuthorization("key-1", "shared", other_date);
  ASSERT_TRUE(other);
  EXPECT_NE(*header, *other);
}

TEST(Headers, UtcDateIsTheSameInstantWhateverTheHostZone) {
  Time at;
  at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1749564187));  // 2025-06-10 14:03:07Z
  EXPECT_EQ(FormatDateHeader(at, DateZone::kUtc), "Tue, 10 Jun 2025 14:03:07 UTC");
  // The last second of a year: any shift to a zone east of UTC would show up in the weekday, the
  // day, the month and the year at once.
  at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1830297599));  // 2027-12-31 23:59:59Z
  EXPECT_EQ(FormatDateHeader(at, DateZone::kUtc), "Fri, 31 Dec 2027 23:59:59 UTC");
}

// Gives each test a fake service and a fake clock of its own, and builds clients that talk to that
// service. A test registers answers or failures first, then calls the client and looks at the
// requests the service recorded.
class ClientTest : public ::testing::Test {
 protected:
  // Without further changes this configuration makes the client sign its requests with the shared
  // key.
  LicenseClientConfiguration Config(std::string prefix = "/api/v4/") {
    LicenseClientConfiguration config;
    config.ApiKey = "test-api-key";
    config.SharedKey = "test-shared-key";
    config.ProductCode = "prod";
    config.HardwareId = "device-1";
    config.AppVersion = "qv_v2.5.1";
    config.Core.BaseUrl = service_.base_url();
    config.Core.ApiPrefix = std::move(prefix);
    return config;
  }
  // Switches to bearer tokens. The secret is a parameter so that a test can pass one the service
  // does not accept.
  LicenseClientConfiguration OAuthConfig(std::string secret) {
    auto config = Config();
    config.IsOauth = true;
    config.OauthClientID = "client-1";
    config.OauthClientSecret = std::move(secret);
    return config;
  }
  TransportOptions Options() {
    TransportOptions options;
    // Has to pass in real time, since no test moves the fake clock for a hanging request. Four
    // attempts that hang take about 2.8 seconds, so a larger value slows the suite directly.
    options.RequestTimeout = std::chrono::milliseconds(700);
    // The wait between attempts is on the fake clock, which stands still unless a test moves it.
    options.RetryWait = std::chrono::milliseconds(0);
    options.OAuthTimeout = std::chrono::milliseconds(700);
    return options;
  }
  // The client shares clock_ with the fixture, so a test can move the time of a client already
  // built.
  LicenseClient Make(LicenseClientConfiguration config) {
    return LicenseClient(std::move(config), clock_, Options());
  }

  std::shared_ptr<testing::FakeClock> clock_ =
      std::make_shared<testing::FakeClock>(SystemClock().Now());
  FakeLicensingService service_;
};

TEST_F(ClientTest, ActivationSendsExactlyItsMembersSigned) {
  service_.Answer("activate_license", "K-1", 200,
                  testing::ActivationAnswer(11, "prod", "K-1").dump());
  auto client = Make(Config());
  license::ActivationRequest request;
  request.LicenseKey = "K-1";
  request.AppVer = "qv_v2.5.1";
  // Must not reach the service: the product of the configuration replaces it, and the device id,
  // not set here at all, comes from there too.
  request.Product = "ignored";
  auto answer = client.ActivateLicense(request);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Id, 11);

  auto received = service_.requests("activate_license");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/api/v4/activate_license");
  // Compares the whole body, so a member sent in addition, even an empty one, fails the test.
  EXPECT_EQ(received[0].json, (json{{"hardware_id", "device-1"},
                                    {"product", "prod"},
                                    {"license_key", "K-1"},
                                    {"app_ver", "qv_v2.5.1"}}));
  EXPECT_EQ(received[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(received[0].headers.at("authorization"),
            R"(algorithm="hmac-sha256",headers="date",signature=")" +
                ExpectedSignature("test-shared-key", received[0].headers.at("date")) +
                R"(",apikey="test-api-key")");
}

TEST_F(ClientTest, CheckSendsTheQueryAndFillsAMissingDeviceId) {
  json body = testing::ActivationAnswer(11, "prod", "K-1");
  // The service may leave the device id out of its answer; the client then fills in the one from
  // its configuration.
  body.erase("hardware_id");
  // An inactive license is still a successful answer, not an error.
  body["license_active"] = false;
  service_.Answer("check_license", "K-1", 200, body.dump());
  auto client = Make(Config());
  license::ActivationRequest request;
  request.LicenseKey = "K-1";
  request.AppVer = "qv_v2.5.1";
  auto answer = client.CheckLicense(request);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->HardwareId, "device-1");
  EXPECT_FALSE(answer->LicenseActive);

  auto received = service_.requests("check_license");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  // The parameters arrive in alphabetical order, not in the order the request's members were set.
  EXPECT_EQ(received[0].target,
            "/api/v4/check_license?app_ver=qv_v2.5.1&hardware_id=device-1&license_key=K-1&"
            "product=prod");
}

TEST_F(ClientTest, ConsumptionReportsLeaveOutEmptyFiguresButAlwaysSendEvents) {
  service_.Answer("add_consumption", "K-1", 200, R"({"total_consumptions": 5})");
  service_.Answer("add_feature_consumption", "K-1", 200, R"({"total_consumptions": 2})");
  auto client = Make(Config());
  // Zero figures and a false flag are left out of the body, while the event list is sent along
  // even with nothing to count.
  ASSERT_TRUE(client.AddConsumption("K-1", 0, 0, false, {"consumption_add"}));
  ASSERT_TRUE(client.AddFeatureConsumption("K-1", "f1", 3, {"consumption_add"}));
  auto received = service_.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].json, (json{{"hardware_id", "device-1"},
                                    {"product", "prod"},
                                    {"license_key", "K-1"},
                                    {"event", {"consumption_add"}}}));
  EXPECT_EQ(received[1].json, (json{{"hardware_id", "device-1"},
                                    {"product", "prod"},
                                    {"license_key", "K-1"},
                                    {"feature", "f1"},
                                    {"consumptions", 3},
                                    {"event", {"consumption_add"}}}));
}

TEST_F(ClientTest, PrefixesAreJoinedAsTheyStand) {
  auto config = Config("/api/v4/");
  // The base address now ends in a slash and the prefix starts with one. Both are kept, hence the
  // double slash in the path below; the client does not tidy up what was configured.
  config.Core.BaseUrl = service_.base_url() + "/";
  LicenseClient client = Make(config);
  (void)client.DeactivateLicense("K-1");
  auto received = service_.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "//api/v4/deactivate_license");
}

TEST_F(ClientTest, ServiceErrorsReachTheCallerAsTheServiceWroteThem) {
  // Status, code and message are taken from the JSON body, and the checks below expect them
  // unchanged.
  service_.Answer("activate_license", "K-404", 404,
                  R"({"status":404,"code":"license_not_found","message":"no such key"})");
  auto client = Make(Config());
  license::ActivationRequest request;
  request.LicenseKey = "K-404";
  auto missing = client.ActivateLicense(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Status(), 404);
  EXPECT_EQ(missing.error().Code(), "license_not_found");
  EXPECT_EQ(missing.error().Text(), "no such key");

  struct Case {
    Failure mode;
    std::string text;
  };
  // An empty text means that only the status is checked. The HTML page is no readable error
  // record, so the caller gets status 0 rather than 502, whereas the JSON error keeps its own
  // status 400.
  for (const auto& c :
       {Case{Failure::kHtml502, "unable to unmarshal JSON"}, Case{Failure::kJsonError, ""}}) {
    // The count of 1 limits the failure to the next attempt, so the cases do not run into each
    // other.
    service_.Fail(c.mode, "activate_license", 1);
    request.LicenseKey = "K-1";
    auto failed = client.ActivateLicense(request);
    ASSERT_FALSE(failed);
    if (!c.text.empty()) {
      EXPECT_EQ(failed.error().Text(), c.text);
      EXPECT_EQ(failed.error().Status(), 0);
    } else {
      EXPECT_EQ(failed.error().Status(), 400);
    }
  }
  // A success whose body is not the record is refused like an unreadable failure: a refusal of
  // the service with a clear text, never an internal fault of this server.
  service_.Fail(Failure::kEmpty200, "activate_license", 1);
  auto empty = client.ActivateLicense(request);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "unable to unmarshal JSON");
  EXPECT_EQ(empty.error().Status(), 0);
  // An answer of any status is never repeated.
  EXPECT_EQ(service_.attempts("activate_license"), 4);
}

TEST_F(ClientTest, AnAttemptWithoutAnswerIsRepeatedOnce) {
  service_.Answer("deactivate_license", "K-1", 200, "{}");
  auto client = Make(Config());
  // The failure takes precedence over the registered answer for one attempt; the repeat then gets
  // the 200.
  service_.Fail(Failure::kNoAnswer, "deactivate_license", 1);
  auto second = client.DeactivateLicense("K-1");
  EXPECT_TRUE(second) << second.error().Text();
  EXPECT_EQ(service_.attempts("deactivate_license"), 2);
}

TEST_F(ClientTest, TransportFailuresAreRepeatedUpToThreeTimesThenReported) {
  struct Case {
    const char* name;
    std::optional<Failure> mode;  // none: the address refuses connections
    int attempts_seen;            // what the service counts
  };
  // Four attempts are the first one and three repeats. A refused connection is tried as often, but
  // the service never sees it, so its count stays 0.
  for (const auto& c :
       {Case{"no answer", Failure::kNoAnswer, 4}, Case{"attempt timed out", Failure::kHang, 4},
        Case{"connection refused", std::nullopt, 0}}) {
    SCOPED_TRACE(c.name);
    // The service counts attempts across calls, and it is shared by the cases of this loop.
    service_.clear();
    auto config = Config();
    if (c.mode) {
      // Far more failures than attempts, so that no repeat can succeed.
      service_.Fail(*c.mode, "deactivate_license", 100);
    } else {
      // Relies on nothing listening on port 1 of the loopback address.
      config.Core.BaseUrl = "http://127.0.0.1:1";
    }
    auto client = Make(config);
    auto never = client.DeactivateLicense("K-1");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().Status(), 0);
    EXPECT_THAT(never.error().Text(), HasSubstr("giving up after 4 attempt(s)"));
    // The license key is part of the request and must not leak into an error text that may be
    // logged or shown.
    EXPECT_THAT(never.error().Text(), ::testing::Not(HasSubstr("K-1")));
    EXPECT_EQ(service_.attempts("deactivate_license"), c.attempts_seen);
  }
}

TEST_F(ClientTest, TheWaitBetweenAttemptsIsOnTheClientsClock) {
  service_.Answer("deactivate_license", "K-1", 200, "{}");
  service_.Fail(Failure::kNoAnswer, "deactivate_license", 1);
  auto options = Options();
  options.RetryWait = std::chrono::milliseconds(500);
  LicenseClient client(Config(), clock_, options);
  Result<void> done;
  // The call blocks until the fake clock moves, so it runs on a thread of its own while this one
  // moves the clock. The result is written there and may be read only after join().
  std::thread request([&] { done = client.DeactivateLicense("K-1"); });
  // The first attempt got no answer; the second waits for the clock.
  ASSERT_TRUE(clock_->AwaitWaitsBegun(1));
  EXPECT_EQ(service_.attempts("deactivate_license"), 1);
  // One millisecond short of the 500 configured, so the second attempt must not have started yet;
  // the next millisecond completes the wait.
  clock_->Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(service_.attempts("deactivate_license"), 1);
  clock_->Advance(std::chrono::milliseconds(1));
  request.join();
  EXPECT_TRUE(done) << done.error().Text();
  EXPECT_EQ(service_.attempts("deactivate_license"), 2);
}

TEST_F(ClientTest, OAuthTokensAreReusedUntilTheyExpire) {
  service_.EnableOAuth("client-1", "secret-1", 3600);
  service_.Answer("deactivate_license", "K-1", 200, "{}");
  auto config = OAuthConfig("secret-1");
  auto client = Make(config);
  // Three requests share one look-up of the token address and one token, as the counts below show.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.DeactivateLicense("K-1"));
  EXPECT_EQ(service_.requests("oauth_url").size(), 1u);
  EXPECT_EQ(service_.requests("token").size(), 1u);
  EXPECT_EQ(service_.requests("oauth_url")[0].query.at("login_type"), "client_credentials");
  EXPECT_THAT(service_.requests("deactivate_license")[0].headers.at("authorization"),
              ::testing::StartsWith("Bearer "));

  // Two hours exceed the token's lifetime of 3600 seconds, so the next request has to fetch a
  // second one.
  clock_->Advance(std::chrono::hours(2));
  ASSERT_TRUE(client.DeactivateLicense("K-1"));
  EXPECT_EQ(service_.requests("token").size(), 2u);
}

// A lifetime of 0 means the token has expired as soon as it arrives, so three requests need three
// tokens; with 3600 seconds one is enough.
TEST_F(ClientTest, OAuthTokensAreFetchedOncePerLifetime) {
  struct Case {
    int expires_in;
    std::size_t tokens_for_three_requests;
  };
  for (const auto& c : {Case{3600, 1}, Case{0, 3}}) {
    SCOPED_TRACE(c.expires_in);
    service_.clear();
    service_.EnableOAuth("client-1", "secret-1", c.expires_in);
    service_.Answer("deactivate_license", "K-1", 200, "{}");
    // A new client for each case, because a token held from the previous case would spoil the
    // count.
    auto client = Make(OAuthConfig("secret-1"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.DeactivateLicense("K-1"));
    EXPECT_EQ(service_.requests("token").size(), c.tokens_for_three_requests);
  }
}

TEST_F(ClientTest, OAuthFailuresAreReportedByStep) {
  // The wrong secret matters only in the second half. In the first the token address cannot be
  // found, so the secret is not yet put to the test.
  auto config = OAuthConfig("wrong");
  {
    // No discovery endpoint yet.
    auto client = Make(config);
    auto failed = client.DeactivateLicense("K-1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Status(), 501);
    EXPECT_EQ(failed.error().Code(), "oauth_error");
    EXPECT_EQ(failed.error().Text(), "getting oauth url failed");
  }
  // From here on the look-up succeeds and the service refuses the secret, which moves the failure
  // to the next step and changes the text.
  service_.EnableOAuth("client-1", "secret-1", 3600);
  auto client = Make(config);
  auto failed = client.DeactivateLicense("K-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), "oauth_error");
  EXPECT_EQ(failed.error().Text(), "posting to oauth url failed");
  // Without a token the operation itself must not be sent, neither in this half nor in the one
  // before.
  EXPECT_TRUE(service_.requests("deactivate_license").empty());
}

TEST_F(ClientTest, BundleAnswersAreLists) {
  // An empty list is a valid answer and gives a success with no entries; the single object further
  // down is refused although it is valid JSON.
  service_.Answer("activate_bundle", "B-1", 200, "[]");
  auto client = Make(Config());
  license::ActivationRequest request;
  request.LicenseKey = "B-1";
  auto empty = client.ActivateBundle(request);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  service_.Answer("activate_bundle", "B-2", 200, R"({"id": 1})");
  request.LicenseKey = "B-2";
  EXPECT_FALSE(client.ActivateBundle(request));
}

TEST(ClientConfiguration, EmptySettingsTakeTheDefaultsAndTheDeviceIdIsRequired) {
  ServiceEnvironment env;
  env.Clock = std::make_shared<testing::FakeClock>(SystemClock().Now());
  env.AppVersion = "qv_v2.5.1";
  // The device id is obtained through a function that can fail, which the second half uses.
  env.DeviceId = [] { return Result<std::string>("device-1"); };
  CloudConfig settings;
  // Only the key is set; the address and the prefix stay empty and have to come out as the
  // defaults.
  settings.APIKey = "k";
  auto config = NewClientConfiguration(env, settings, "prod");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Core.BaseUrl, kDefaultBaseUrl);
  EXPECT_EQ(config->Core.ApiPrefix, "/api/v4/");
  EXPECT_EQ(config->ApiKey, "k");
  EXPECT_EQ(config->HardwareId, "device-1");

  // The plain error of the look-up is turned into a structured one, whose text does not repeat "no
  // database".
  env.DeviceId = [] { return Result<std::string>(Fail(Error::Plain("no database"))); };
  auto failed = NewClientConfiguration(env, settings, "prod");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Status(), 501);
  EXPECT_EQ(failed.error().Code(), "hardware_id_retrieval_failed");
  EXPECT_EQ(failed.error().Text(), "retrieving hardware id failed");
}

}  // namespace
}  // namespace quorvel::cloud
