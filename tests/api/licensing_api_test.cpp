// Licences and bundles from the licensing service, over HTTP on SQLite and PostgreSQL, against a
// fake service: what the routes read and answer, what goes over the wire to the service, how its
// failures are answered, and the requests that must not wait on it. What the operations do to the
// stored licences is checked without HTTP in tests/core/licensing_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/api_server.h"

namespace quorvel::http {
namespace {

using testing::Answer;
using testing::Backend;
using testing::BackendParamName;
using testing::Failure;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Fixture for the online routes. Each test first scripts the fake service by action and licence
// key, then calls a route, and last compares the answer with what the service recorded and what is
// stored.
class LicensingApiTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    StartServer();
    // The steps below need a running server, so set-up stops here when StartServer left none.
    if (!server_) return;
    SaveServiceSettings();
    // Adding, removing and synchronising are administrator routes.
    LogInAsAdministrator();
  }

  // Building the body with dump() escapes the product and key. The answer comes back unchecked, so
  // tests of success and of refusal can share this helper.
  Answer AddLicense(const std::string& product, const std::string& key) {
    return Post("/api/v5/license", json{{"product", product}, {"license_key", key}}.dump());
  }
  // The tests read the service's records straight after this returns, so they rely on the pass
  // having ended by the time the route answers.
  Answer Trigger() { return Post("/api/v5/sync/trigger", ""); }
  // Records local consumption of licence 21 (and of its feature "f1" when `feature` is not 0).
  void Consume(std::int64_t amount, std::int64_t feature = 0) {
    // A failed ASSERT leaves only this helper, not the test that called it. A test that must stop
    // as well wraps its call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(
        Post("/api/v5/license/21/consumption/add", json{{"consumptions", amount}}.dump()).status,
        200);
    if (feature == 0) return;
    // The feature's amount is posted separately and is not added to the licence's: Consume(7, 3)
    // leaves 7 to report for the licence and 3 for the feature.
    ASSERT_EQ(Post("/api/v5/license/21/consumption/feature/add",
                   json{{"feature", "f1"}, {"consumptions", feature}}.dump())
                  .status,
              200);
  }
  // Fixes the product to "prod", the one these tests add. The qualifier in the call is needed,
  // because inside the class the bare name finds this two-argument member first.
  static json ConsumptionAnswer(std::int64_t id, const std::string& key) {
    return testing::ConsumptionAnswer(id, "prod", key);
  }
  // Licence 21 ("K-1") added with 5 consumed locally, and the service's answers to the next pass.
  void AddLicenseWithLocalConsumption() {
    service_.Answer("activate_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
    ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
    Consume(5);
    // In these tests the scripted total is the local amount plus 10: 15 for 5 here, and further
    // down 17 for 7 and 14 for 4.
    service_.Answer("add_consumption", "K-1", 200,
                    R"({"total_consumptions":15,"max_consumptions":100})");
    service_.Answer("check_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  }
};

// ---- adding and removing licences

TEST_P(LicensingApiTest, AddingALicenseActivatesItForThisInstallationAndStoresTheAnswer) {
  service_.Answer("activate_license", "K-1", 200,
                  testing::ActivationAnswer(21, "prod", "K-1").dump());
  auto added = AddLicense("prod", "K-1");
  ASSERT_EQ(added.status, 200) << added.body;
  // Compared as text, so the order of the members counts too; the expected text has them sorted by
  // name.
  EXPECT_EQ(added.body,
            R"({"license_id":21,"message":"license added","product":"prod","status":"ok"})");

  // Reading the licence back through its own route shows that the service's answer was stored and
  // not merely passed on.
  auto read = Get("/api/v5/license/21").Json();
  EXPECT_EQ(read["license_key"], "K-1");
  EXPECT_EQ(read["product"], "prod");
  EXPECT_EQ(read["license_active"], true);

  // What the service receives: the device identifier (derived, not the machine id), the version,
  // the product and the key.
  auto sent = service_.requests("activate_license");
  // Must stop the test on failure, since the next line indexes the first request.
  ASSERT_EQ(sent.size(), 1u);
  const std::string device = sent[0].json["hardware_id"];
  // regex_match has to cover the whole text, so anything but exactly 64 lower-case hexadecimal
  // digits fails.
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{64}"))) << device;
  EXPECT_EQ(sent[0].json["app_ver"], "qv_v2.5.1");
  EXPECT_EQ(sent[0].json["product"], "prod");
  EXPECT_EQ(sent[0].json["license_key"], "K-1");
}

// Goes from requests the server refuses by itself, through a refusal by the service, to service
// answers that cannot be used. The count at the end covers all of them.
TEST_P(LicensingApiTest, BadRequestsAndRefusalsStoreNothing) {
  struct Case {
    std::string body;
    int status;
    std::string expected;  // the exact answer body
  };
  // The shapes differ between cases: a missing product puts "missing_parameter" in status, while a
  // missing or empty key puts it in code and makes status the number 400. That is why whole bodies
  // are listed.
  const Case cases[] = {
      {"not json", 400, R"({"message":"invalid JSON input","status":"error"})"},
      {R"({"product": 5, "license_key": "K"})", 400,
       R"({"message":"invalid JSON input","status":"error"})"},
      {R"({"license_key": "K"})", 400,
       R"({"message":"product is required","status":"missing_parameter"})"},
      {R"({"product": "prod"})", 400,
       R"({"code":"missing_parameter","message":"license_key is required","status":400})"},
      {R"({"product": "prod", "license_key": ""})", 400,
       R"({"code":"missing_parameter","message":"license_key is required","status":400})"},
  };
  for (const auto& c : cases) {
    auto answer = Post("/api/v5/license", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    // Both sides are parsed, so the order of members does not matter here.
    EXPECT_EQ(json::parse(answer.body), json::parse(c.expected)) << c.body;
  }
  // Has to come before the scripts below, whose requests do reach the service.
  EXPECT_TRUE(service_.requests().empty());

  // The service refuses: its code and message reach the operator.
  service_.Answer("activate_license", "K-9", 400,
                  R"({"status":400,"code":"license_not_found","message":"License not found."})");
  ExpectRefusal(AddLicense("unknown", "K-9"), "license_not_found", "License not found.");
  // An answer without an identifier.
  service_.Answer("activate_license", "K-0", 200,
                  testing::ActivationAnswer(0, "prod", "K-0").dump());
  // An identifier of 0 counts as missing. The service answered 200, yet the operator gets a
  // refusal and no licence is kept.
  ExpectRefusal(AddLicense("prod", "K-0"), "internal_error", "Unexpected server error.");
  // An answer that is not JSON.
  service_.Fail(Failure::kHtml502, "activate_license", 1);
  auto html = AddLicense("prod", "K-1");
  // The service's 502 is not passed on: the operator gets 400 with the message of the failed
  // decoding.
  EXPECT_EQ(html.status, 400) << html.body;
  EXPECT_EQ(html.Json()["message"], "unable to unmarshal JSON") << html.body;
  EXPECT_EQ(StoredCount(), 0u);
}

TEST_P(LicensingApiTest, AServiceWithoutAnswerIsTriedFourTimes) {
  service_.Answer("activate_license", "K-1", 200,
                  testing::ActivationAnswer(21, "prod", "K-1").dump());
  // Only one attempt goes unanswered, so the second one succeeds and the count below is 2.
  service_.Fail(Failure::kNoAnswer, "activate_license", 1);
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  EXPECT_EQ(service_.attempts("activate_license"), 2);

  // Resets the attempt count as well as the scripts. Without this the last count would be 2 + 4 =
  // 6 instead of 4.
  service_.clear();
  // 100 is far more than the attempts made for one request, so none of them can succeed.
  service_.Fail(Failure::kNoAnswer, "activate_license", 100);
  auto failed = AddLicense("prod", "K-2");
  EXPECT_EQ(failed.status, 400) << failed.body;
  // A missing message is read as an empty text, which fails the match with a clear report.
  EXPECT_THAT(failed.Json().value("message", ""), HasSubstr("giving up after 4 attempt(s)"));
  EXPECT_EQ(service_.attempts("activate_license"), 4);
  // The one stored licence is K-1 from the first half; K-2 left nothing behind.
  EXPECT_EQ(StoredCount(), 1u);
}

TEST_P(LicensingApiTest, AHangingServiceHoldsNoWorkerThatClientsNeed) {
  service_.Answer("activate_license", "K-1", 200,
                  testing::ActivationAnswer(21, "prod", "K-1").dump());
  // Licence 21 must exist before the service hangs, because the two timed requests below use it.
  // This also accounts for the first of the ten attempts awaited later.
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  // More operator requests wait on the service than the server has workers (8); each first
  // attempt hangs until it times out.
  service_.Fail(Failure::kHang, "activate_license", 9);
  std::vector<std::thread> operators;
  // Each thread adds its own key, K-H0 to K-H8. The answers are dropped because only the requests
  // made meanwhile are under test.
  for (int i = 0; i < 9; ++i)
    operators.emplace_back([this, i] { (void)AddLicense("prod", "K-H" + std::to_string(i)); });
  // Every one of them is held at the service.
  ASSERT_TRUE(service_.AwaitAttempts("activate_license", 10));
  auto start = std::chrono::steady_clock::now();
  auto read = Get("/api/v5/license/21");
  auto seat = Post("/api/v5/license/21/user/register", R"({"username":"ann"})");
  // Taken before the join, which waits for the held requests and would otherwise be counted in.
  auto waited = std::chrono::steady_clock::now() - start;
  for (auto& t : operators) t.join();
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(seat.status, 200) << seat.body;
  // The limit covers the read and the seat together.
  EXPECT_LT(waited, std::chrono::seconds(1));
}

TEST_P(LicensingApiTest, RemovingALicenseAnswersAndShowsItInactive) {
  // No licence 77 was added, so the server refuses by itself; the check below shows the service
  // was not asked.
  ExpectRefusal(Send("DELETE", "/api/v5/license/77"), "license_not_found",
                "License with the provided license ID not found");
  auto unreadable = Send("DELETE", "/api/v5/license/x");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.Json(),
            (json{{"message", "invalid product/bundle license ID"}, {"status", "error"}}));
  EXPECT_TRUE(service_.requests().empty());

  json answer = testing::ActivationAnswer(21, "prod", "K-1");
  // Starts at 2 so that the removal can be seen to lower it: the last read expects 2 - 1 = 1.
  answer["times_activated"] = 2;
  service_.Answer("activate_license", "K-1", 200, answer.dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);

  service_.Answer("deactivate_license", "K-1", 500,
                  R"({"status":500,"code":"server_error","message":"try later"})");
  // A failed deactivation must leave the licence removable, for the same DELETE is sent again
  // below and then succeeds.
  ExpectRefusal(Send("DELETE", "/api/v5/license/21"), "server_error", "try later");

  // An empty body with status 200 is enough for success; no JSON is needed from the service here.
  service_.Answer("deactivate_license", "K-1", 200, "");
  auto removed = Send("DELETE", "/api/v5/license/21");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The whole body is one JSON string, quotes included, and not an object.
  EXPECT_EQ(removed.body, R"("license_deactivated")");
  auto read = Get("/api/v5/license/21").Json();
  // Removal does not delete the record: it can still be read, now inactive.
  EXPECT_EQ(read["license_active"], false);
  EXPECT_EQ(read["times_activated"], 1);
  EXPECT_EQ(service_.requests("deactivate_license").back().json["license_key"], "K-1");
}

// ---- bundles

TEST_P(LicensingApiTest, ABundleIsAddedAndRemovedThroughItsRoutes) {
  // The bundle's own entry, 30, stands between its members, so neither the first nor the last
  // entry can simply be taken for the bundle. The answer must still name 30 and list 31 and 32.
  json entries = json::array({testing::ActivationAnswer(31, "a", "B-1"),
                              testing::ActivationAnswer(30, "suite", "B-1"),
                              testing::ActivationAnswer(32, "b", "B-1")});
  service_.Answer("activate_bundle", "B-1", 200, entries.dump());
  auto added = Post("/api/v5/bundle", R"({"bundle":"suite","license_key":"B-1"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(
      added.body,
      R"({"bundle_license_id":30,"license_ids":[31,32],"message":"bundle added","status":"ok"})");
  // The bundle's code travels to the service under "product", though the route reads it from
  // "bundle".
  EXPECT_EQ(service_.requests("activate_bundle")[0].json["product"], "suite");

  // Deactivation fails at the service: its code and message reach the operator.
  service_.Answer("deactivate_bundle", "B-1", 400,
                  R"({"status":400,"code":"bundle_error","message":"refused"})");
  ExpectRefusal(Send("DELETE", "/api/v5/bundle/30"), "bundle_error", "refused");

  service_.Answer("deactivate_bundle", "B-1", 200, "{}");
  auto removed = Send("DELETE", "/api/v5/bundle/30");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.Json(), (json{{"status", "ok"}, {"message", "bundle deactivated"}}));
  auto listed = Get("/api/v5/license").Json();
  // All three records outlive the removal. Without this size check the loop below would also pass
  // on an empty list.
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& license : listed) EXPECT_EQ(license["license_active"], false);
}

TEST_P(LicensingApiTest, BadBundlesStoreNothing) {
  // Unlike the licence route, this one does not name the missing field: an empty key, an absent
  // key, an array and a numeric bundle all get the same answer.
  for (const char* body : {R"({"bundle":"suite","license_key":""})", R"({"bundle":"suite"})", "[]",
                           R"({"bundle":1,"license_key":"B"})"}) {
    auto answer = Post("/api/v5/bundle", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.Json(), (json{{"status", "error"}, {"message", "invalid JSON input"}}));
  }
  EXPECT_TRUE(service_.requests().empty());

  // A member without an identifier.
  json entries = json::array({testing::ActivationAnswer(30, "suite", "B-1"),
                              testing::ActivationAnswer(31, "a", "B-1"),
                              testing::ActivationAnswer(0, "b", "B-1")});
  service_.Answer("activate_bundle", "B-1", 200, entries.dump());
  // One unusable member refuses the whole bundle. The two entries with good identifiers are not
  // stored either, as the count of 0 shows.
  ExpectRefusal(Post("/api/v5/bundle", R"({"bundle":"suite","license_key":"B-1"})"),
                "internal_error", "Unexpected server error.");
  EXPECT_EQ(StoredCount(), 0u);

  // Only the bundle's own licence: no members.
  service_.Answer("activate_bundle", "B-3", 200,
                  json::array({testing::ActivationAnswer(50, "suite", "B-3")}).dump());
  auto alone = Post("/api/v5/bundle", R"({"bundle":"suite","license_key":"B-3"})");
  ASSERT_EQ(alone.status, 200) << alone.body;
  // Expects an empty array to be present; a missing member would read as null and fail.
  EXPECT_EQ(alone.Json()["license_ids"], json::array());
}

// ---- synchronisation

TEST_P(LicensingApiTest, APassSendsTheLocalConsumptionToTheService) {
  service_.Answer("activate_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  Consume(7, 3);
  service_.Answer("add_consumption", "K-1", 200,
                  R"({"total_consumptions":17,"max_consumptions":100})");
  service_.Answer("add_feature_consumption", "K-1", 200,
                  R"({"total_consumptions":3,"max_consumptions":50})");
  json check = ConsumptionAnswer(21, "K-1");
  // The check repeats the totals given in answer to the reports, as a service that had booked both
  // amounts would.
  check["total_consumptions"] = 17;
  check["product_features"][0]["total_consumptions"] = 3;
  service_.Answer("check_license", "K-1", 200, check.dump());

  auto synced = Trigger();
  ASSERT_EQ(synced.status, 200) << synced.body;
  // A bare JSON string, compared letter for letter in the spelling the route sends.
  EXPECT_EQ(synced.body, R"("sync was succesful")");
  auto reported = service_.requests("add_consumption");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].json["consumptions"], 7);
  EXPECT_EQ(reported[0].json["event"], json::array({"consumption_add"}));
  ASSERT_EQ(service_.requests("add_feature_consumption").size(), 1u);
  // The feature's 3 goes out in its own request and is not part of the licence's 7.
  EXPECT_EQ(service_.requests("add_feature_consumption")[0].json["consumptions"], 3);
}

TEST_P(LicensingApiTest, ConsumptionAddedDuringASlowPassIsReportedOnceByTheNext) {
  ASSERT_NO_FATAL_FAILURE(AddLicenseWithLocalConsumption());

  // While the service holds the report, a client adds 2 and takes a seat: neither waits for the
  // service, and neither is lost.
  std::atomic<int> during{0};
  service_.OnRequest("add_consumption", [&](const testing::RecordedRequest&) {
    // exchange returns the old value, 0 for the first report and 1 afterwards. Without this the
    // second pass's report would add another 2, and the final count of 0 would fail.
    if (during.exchange(1) != 0) return;
    auto start = std::chrono::steady_clock::now();
    // If the pass kept the licence locked during its call to the service, this request would wait
    // for the pass while the pass waited for this callback.
    auto added = Post("/api/v5/license/21/consumption/add", R"({"consumptions":2})");
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
  ASSERT_EQ(Trigger().status, 200);
  // The pass takes off only what it reported: 5 + 2 - 5 leaves 2. Setting the counter to zero
  // instead would lose the client's 2.
  EXPECT_EQ(Stored(21).LocalConsumptions, 2);

  ASSERT_EQ(Trigger().status, 200);
  auto reported = service_.requests("add_consumption");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].json["consumptions"], 5);
  EXPECT_EQ(reported[1].json["consumptions"], 2);
  EXPECT_EQ(Stored(21).LocalConsumptions, 0);
}

// A pass's failures are logged, never answered: the trigger succeeds whatever the service does.
TEST_P(LicensingApiTest, ATriggerSucceedsWhenTheServiceFails) {
  service_.Answer("activate_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  service_.Answer("activate_license", "K-2", 200,
                  testing::ActivationAnswer(22, "prod", "K-2").dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  ASSERT_EQ(AddLicense("prod", "K-2").status, 200);
  // Only licence 21 gets local consumption; licence 22 goes through the pass with nothing
  // recorded.
  Consume(4, 1);
  // K-1: the licence report succeeds, the feature report is refused; no check is answered.
  service_.Answer("add_consumption", "K-1", 200,
                  R"({"total_consumptions":14,"max_consumptions":100})");
  service_.Answer("add_feature_consumption", "K-1", 400,
                  R"({"status":400,"code":"bad","message":"no"})");
  auto triggered = Trigger();
  EXPECT_EQ(triggered.status, 200) << triggered.body;
  // The same text as after a pass without failures, so the answer tells the caller nothing about
  // how the pass went.
  EXPECT_EQ(triggered.body, R"("sync was succesful")");

  // With the whole service unreachable the trigger still succeeds.
  service_.Fail(Failure::kNoAnswer, "", 1000);
  EXPECT_EQ(Trigger().status, 200);
}

TEST_P(LicensingApiTest, PassesNeverOverlap) {
  ASSERT_NO_FATAL_FAILURE(AddLicenseWithLocalConsumption());
  // Holding the first report for half a second gives the second trigger time to arrive while that
  // pass is still running.
  service_.Fail(Failure::kSlow, "add_consumption", 1, std::chrono::milliseconds(500));

  // It does not matter which of the two triggers starts first, since the expectations are the same
  // for both.
  std::thread second([&] { EXPECT_EQ(Trigger().status, 200); });
  EXPECT_EQ(Trigger().status, 200);
  second.join();
  auto reported = service_.requests("add_consumption");
  // Two passes running side by side could both read the 5 and report it twice, 10 in all. One
  // after the other, the second finds nothing left to report.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].json["consumptions"], 5);
  EXPECT_EQ(Stored(21).LocalConsumptions, 0);
}

// TEST_P bodies run only through an instantiation. This one runs each of them once per backend,
// with the backend in the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, LicensingApiTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);

}  // namespace
}  // namespace quorvel::http
