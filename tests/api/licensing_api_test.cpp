// Licences and bundles from the licensing service, over HTTP on SQLite and PostgreSQL, against a
// fake service: adding and removing them, the synchronisation pass, and what bad input and a
// failing service leave behind (nothing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/api_server.h"
#include "support/fake_service.h"

namespace quorvel::http {
namespace {

using testing::Backend;
using testing::BackendParamName;
using ::testing::ElementsAre;
using testing::Failure;
using ::testing::HasSubstr;
using json = nlohmann::json;

using testing::Answer;

class LicensingApiTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.DisableUserAuth = true;
    config.JWTSigningKey = "signing key of the licensing api tests, long enough";
    server_ = testing::TestServer::Start(GetParam(), config);
    if (!server_) GTEST_SKIP() << "back-end not available";
    CloudConfig settings;
    settings.BaseURL = service_.base_url();
    settings.APIKey = "test-api-key";
    settings.SharedKey = "test-shared-key";
    settings.DisableSync = true;
    ASSERT_TRUE(storage().SaveCloudConfig(settings));
    // Adding, removing and synchronising are administrator routes.
    headers_ = server_->AdminHeaders();
    ASSERT_FALSE(headers_.empty());
  }

  const storage::DBStorage& storage() const { return server_->storage(); }

  Answer Send(const std::string& method, const std::string& path, const std::string& body = "") {
    auto client = server_->Client();
    client.set_read_timeout(std::chrono::seconds(60));
    httplib::Result res = method == "POST" ? client.Post(path, headers_, body, "application/json")
                          : method == "DELETE" ? client.Delete(path, headers_)
                                               : client.Get(path, headers_);
    if (!res) return {};
    return {res->status, res->body};
  }
  Answer AddLicense(const std::string& product, const std::string& key) {
    return Send("POST", "/api/v5/license", json{{"product", product}, {"license_key", key}}.dump());
  }
  Answer Trigger() { return Send("POST", "/api/v5/sync/trigger"); }
  // Records local consumption of licence 21 (and of its feature "f1" when `feature` is not 0).
  void Consume(std::int64_t amount, std::int64_t feature = 0) {
    ASSERT_EQ(
        Send("POST", "/api/v5/license/21/consumption/add", json{{"consumptions", amount}}.dump())
            .status,
        200);
    if (feature == 0) return;
    ASSERT_EQ(Send("POST", "/api/v5/license/21/consumption/feature/add",
                   json{{"feature", "f1"}, {"consumptions", feature}}.dump())
                  .status,
              200);
  }

  license::LicenseData Stored(std::int64_t id) { return server_->StoredLicense(id); }
  std::size_t StoredCount() { return server_->StoredLicenseCount(); }
  // A consumption licence answer with one consumption feature "f1".
  static json ConsumptionAnswer(std::int64_t id, const std::string& key) {
    json answer = testing::ActivationAnswer(id, "prod", key);
    answer["license_type"] = "consumption";
    answer["max_consumptions"] = 100;
    answer["total_consumptions"] = 10;
    answer["product_features"] = json::array({{{"id", 1},
                                               {"code", "f1"},
                                               {"name", "f1"},
                                               {"feature_type", "consumption"},
                                               {"max_consumption", 50},
                                               {"total_consumptions", 0}}});
    return answer;
  }
  void ExpectRefusal(const Answer& answer, int status, const std::string& code,
                     const std::string& message) {
    EXPECT_EQ(answer.status, status) << answer.body;
    auto body = answer.Json();
    EXPECT_EQ(body.value("code", ""), code) << answer.body;
    EXPECT_EQ(body.value("message", ""), message) << answer.body;
  }

  testing::FakeLicensingService service_;
  std::unique_ptr<testing::TestServer> server_;
  httplib::Headers headers_;
};

// ---- adding and removing licences

TEST_P(LicensingApiTest, AddingALicenseActivatesItForThisInstallationAndStoresTheAnswer) {
  service_.Answer("activate_license", "K-1", 200,
                  testing::ActivationAnswer(21, "prod", "K-1").dump());
  auto added = AddLicense("prod", "K-1");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body,
            R"({"license_id":21,"message":"license added","product":"prod","status":"ok"})");

  auto read = Send("GET", "/api/v5/license/21").Json();
  EXPECT_EQ(read["license_key"], "K-1");
  EXPECT_EQ(read["product"], "prod");
  EXPECT_EQ(read["license_active"], true);

  // The device identifier: derived (not the machine id), stored, the same for every request.
  auto sent = service_.requests("activate_license");
  ASSERT_EQ(sent.size(), 1u);
  const std::string device = sent[0].json["hardware_id"];
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{64}"))) << device;
  EXPECT_EQ(sent[0].json["app_ver"], "qv_v2.5.1");
  service_.Answer("activate_license", "K-2", 200,
                  testing::ActivationAnswer(22, "prod", "K-2").dump());
  ASSERT_EQ(AddLicense("prod", "K-2").status, 200);
  EXPECT_EQ(service_.requests("activate_license")[1].json["hardware_id"], device);
  auto stored = storage().InstallationDeviceID([] { return Result<std::string>("other"); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, device);
}

TEST_P(LicensingApiTest, BadRequestsAndRefusalsStoreNothing) {
  struct Case {
    std::string body;
    int status;
    std::string expected;  // the exact answer body
  };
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
    auto answer = Send("POST", "/api/v5/license", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(json::parse(answer.body), json::parse(c.expected)) << c.body;
  }
  EXPECT_TRUE(service_.requests().empty());

  // The service refuses: its code and message reach the operator.
  service_.Answer("activate_license", "K-9", 400,
                  R"({"status":400,"code":"license_not_found","message":"License not found."})");
  ExpectRefusal(AddLicense("unknown", "K-9"), 400, "license_not_found", "License not found.");
  // An answer without an identifier.
  service_.Answer("activate_license", "K-0", 200,
                  testing::ActivationAnswer(0, "prod", "K-0").dump());
  auto no_id = AddLicense("prod", "K-0");
  EXPECT_EQ(no_id.status, 400);
  EXPECT_EQ(no_id.Json()["code"], "internal_error");
  EXPECT_EQ(no_id.Json()["message"], "Unexpected server error.");
  // An answer that is not JSON, and one that is not a licence.
  service_.Fail(Failure::kHtml502, "activate_license", 1);
  auto html = AddLicense("prod", "K-1");
  EXPECT_EQ(html.Json()["message"], "unable to unmarshal JSON") << html.body;
  service_.Answer("activate_license", "K-3", 200, R"({"id": "twenty"})");
  EXPECT_GE(AddLicense("prod", "K-3").status, 400);
  EXPECT_EQ(StoredCount(), 0u);
}

TEST_P(LicensingApiTest, AServiceWithoutAnswerIsTriedFourTimes) {
  service_.Answer("activate_license", "K-1", 200,
                  testing::ActivationAnswer(21, "prod", "K-1").dump());
  service_.Fail(Failure::kNoAnswer, "activate_license", 1);
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  EXPECT_EQ(service_.attempts("activate_license"), 2);

  service_.clear();
  service_.Fail(Failure::kNoAnswer, "activate_license", 100);
  auto failed = AddLicense("prod", "K-2");
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_THAT(failed.Json().value("message", ""), HasSubstr("giving up after 4 attempt(s)"));
  EXPECT_EQ(service_.attempts("activate_license"), 4);
  EXPECT_EQ(StoredCount(), 1u);
}

TEST_P(LicensingApiTest, AHangingServiceHoldsNoWorkerThatClientsNeed) {
  service_.Answer("activate_license", "K-1", 200,
                  testing::ActivationAnswer(21, "prod", "K-1").dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  // More operator requests wait on the service than the server has workers (8); each first
  // attempt hangs until it times out.
  service_.Fail(Failure::kHang, "activate_license", 9);
  std::vector<std::thread> operators;
  for (int i = 0; i < 9; ++i)
    operators.emplace_back([this, i] { (void)AddLicense("prod", "K-H" + std::to_string(i)); });
  // Every one of them is held at the service.
  ASSERT_TRUE(service_.AwaitAttempts("activate_license", 10));
  auto start = std::chrono::steady_clock::now();
  auto read = Send("GET", "/api/v5/license/21");
  auto seat = Send("POST", "/api/v5/license/21/user/register", R"({"username":"ann"})");
  auto waited = std::chrono::steady_clock::now() - start;
  for (auto& t : operators) t.join();
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(seat.status, 200) << seat.body;
  EXPECT_LT(waited, std::chrono::seconds(1));
}

TEST_P(LicensingApiTest, ALocalLicenseKeyIsNeverSentToTheService) {
  license::LicenseData local;
  local.ID = 5;
  local.Key = "LOCAL-1";
  local.ProductCode = "prod";
  local.ProductDetails.ShortCode = "prod";
  local.IsLocalLicense = true;
  ASSERT_TRUE(storage().SaveLicense(local));
  auto added = AddLicense("prod", "LOCAL-1");
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(added.Json()["license_id"], 0);
  EXPECT_EQ(Send("DELETE", "/api/v5/license/5").status, 200);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(Stored(5).IsLocalLicense);
}

TEST_P(LicensingApiTest, RemovingALicenseKeepsItInactive) {
  ExpectRefusal(Send("DELETE", "/api/v5/license/77"), 400, "license_not_found",
                "License with the provided license ID not found");
  ExpectRefusal(Send("DELETE", "/api/v5/license/x"), 400, "", "invalid product/bundle license ID");
  EXPECT_TRUE(service_.requests().empty());

  json answer = testing::ActivationAnswer(21, "prod", "K-1");
  answer["times_activated"] = 2;
  service_.Answer("activate_license", "K-1", 200, answer.dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);

  service_.Answer("deactivate_license", "K-1", 500,
                  R"({"status":500,"code":"server_error","message":"try later"})");
  ExpectRefusal(Send("DELETE", "/api/v5/license/21"), 400, "server_error", "try later");
  EXPECT_TRUE(Stored(21).IsActive);

  service_.Answer("deactivate_license", "K-1", 200, "");
  auto removed = Send("DELETE", "/api/v5/license/21");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"("license_deactivated")");
  auto read = Send("GET", "/api/v5/license/21").Json();
  EXPECT_EQ(read["license_active"], false);
  EXPECT_EQ(read["times_activated"], 1);
  EXPECT_EQ(service_.requests("deactivate_license").back().json["license_key"], "K-1");
}

// ---- bundles

TEST_P(LicensingApiTest, ABundleIsStoredWithItsMembersLinked) {
  json entries = json::array({testing::ActivationAnswer(31, "a", "B-1"),
                              testing::ActivationAnswer(30, "suite", "B-1"),
                              testing::ActivationAnswer(32, "b", "B-1")});
  service_.Answer("activate_bundle", "B-1", 200, entries.dump());
  auto added = Send("POST", "/api/v5/bundle", R"({"bundle":"suite","license_key":"B-1"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(
      added.body,
      R"({"bundle_license_id":30,"license_ids":[31,32],"message":"bundle added","status":"ok"})");
  auto bundle = Stored(30);
  EXPECT_TRUE(bundle.IsBundle);
  EXPECT_TRUE(bundle.IsBundleActivated);
  ASSERT_EQ(bundle.BundleLicenses.size(), 2u);
  for (std::int64_t id : {31, 32}) {
    auto member = Stored(id);
    EXPECT_FALSE(member.IsBundle);
    EXPECT_TRUE(member.IsBundleActivated);
    EXPECT_EQ(member.BundleLicenseId, 30);
  }
  EXPECT_EQ(service_.requests("activate_bundle")[0].json["product"], "suite");

  // Deactivation fails at the service: nothing changes.
  service_.Answer("deactivate_bundle", "B-1", 400,
                  R"({"status":400,"code":"bundle_error","message":"refused"})");
  ExpectRefusal(Send("DELETE", "/api/v5/bundle/30"), 400, "bundle_error", "refused");
  for (std::int64_t id : {30, 31, 32}) EXPECT_TRUE(Stored(id).IsActive) << id;

  service_.Answer("deactivate_bundle", "B-1", 200, "{}");
  auto removed = Send("DELETE", "/api/v5/bundle/30");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.Json(), (json{{"status", "ok"}, {"message", "bundle deactivated"}}));
  auto listed = Send("GET", "/api/v5/license").Json();
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& license : listed) EXPECT_EQ(license["license_active"], false);
}

TEST_P(LicensingApiTest, BadBundlesStoreNothing) {
  for (const char* body : {R"({"bundle":"suite","license_key":""})", R"({"bundle":"suite"})", "[]",
                           R"({"bundle":1,"license_key":"B"})"}) {
    auto answer = Send("POST", "/api/v5/bundle", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.Json(), (json{{"status", "error"}, {"message", "invalid JSON input"}}));
  }
  EXPECT_TRUE(service_.requests().empty());

  // A member without an identifier: nothing of the bundle is stored.
  json entries = json::array({testing::ActivationAnswer(30, "suite", "B-1"),
                              testing::ActivationAnswer(31, "a", "B-1"),
                              testing::ActivationAnswer(0, "b", "B-1")});
  service_.Answer("activate_bundle", "B-1", 200, entries.dump());
  auto failed = Send("POST", "/api/v5/bundle", R"({"bundle":"suite","license_key":"B-1"})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Json()["code"], "internal_error");
  // An answer without the bundle's own licence.
  service_.Answer("activate_bundle", "B-2", 200,
                  json::array({testing::ActivationAnswer(41, "a", "B-2")}).dump());
  auto orphan = Send("POST", "/api/v5/bundle", R"({"bundle":"suite","license_key":"B-2"})");
  EXPECT_EQ(orphan.Json()["code"], "invalid_bundle") << orphan.body;
  EXPECT_EQ(StoredCount(), 0u);

  // Only the bundle's own licence: no members.
  service_.Answer("activate_bundle", "B-3", 200,
                  json::array({testing::ActivationAnswer(50, "suite", "B-3")}).dump());
  auto alone = Send("POST", "/api/v5/bundle", R"({"bundle":"suite","license_key":"B-3"})");
  ASSERT_EQ(alone.status, 200) << alone.body;
  EXPECT_EQ(alone.Json()["license_ids"], json::array());
}

// ---- synchronisation

TEST_P(LicensingApiTest, APassReportsLocalConsumptionAndRefreshesTheLicense) {
  service_.Answer("activate_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  Consume(7, 3);
  service_.Answer("add_consumption", "K-1", 200,
                  R"({"total_consumptions":17,"max_consumptions":100})");
  service_.Answer("add_feature_consumption", "K-1", 200,
                  R"({"total_consumptions":3,"max_consumptions":50})");
  json check = ConsumptionAnswer(21, "K-1");
  check["total_consumptions"] = 17;
  check["product_features"][0]["total_consumptions"] = 3;
  service_.Answer("check_license", "K-1", 200, check.dump());

  auto synced = Trigger();
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body, R"("sync was succesful")");
  auto reported = service_.requests("add_consumption");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].json["consumptions"], 7);
  EXPECT_EQ(reported[0].json["event"], json::array({"consumption_add"}));
  ASSERT_EQ(service_.requests("add_feature_consumption").size(), 1u);
  EXPECT_EQ(service_.requests("add_feature_consumption")[0].json["consumptions"], 3);

  auto data = Stored(21);
  EXPECT_EQ(data.LocalConsumptions, 0);
  EXPECT_EQ(data.TotalConsumptions, 17);
  EXPECT_TRUE(data.IsDirty);
  ASSERT_TRUE(data.LastUsageDate.has_value());
  auto feature = data.GetFeature("f1");
  ASSERT_TRUE(feature);
  EXPECT_EQ((*feature)->LocalConsumptions, 0);
  EXPECT_EQ((*feature)->TotalConsumptions, 3);

  // Nothing local is left: the next pass reports nothing.
  ASSERT_EQ(Trigger().status, 200);
  EXPECT_EQ(service_.requests("add_consumption").size(), 1u);
  EXPECT_EQ(service_.requests("check_license").size(), 2u);
}

TEST_P(LicensingApiTest, AddingAStoredKeyAgainKeepsItsUnreportedConsumption) {
  service_.Answer("activate_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  Consume(40, 7);
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  auto data = Stored(21);
  EXPECT_EQ(data.LocalConsumptions, 40);
  auto feature = data.GetFeature("f1");
  ASSERT_TRUE(feature);
  EXPECT_EQ((*feature)->LocalConsumptions, 7);

  // The next pass reports them.
  service_.Answer("add_consumption", "K-1", 200, R"({"total_consumptions":50})");
  service_.Answer("add_feature_consumption", "K-1", 200, R"({"total_consumptions":7})");
  service_.Answer("check_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  ASSERT_EQ(Trigger().status, 200);
  ASSERT_EQ(service_.requests("add_consumption").size(), 1u);
  EXPECT_EQ(service_.requests("add_consumption")[0].json["consumptions"], 40);
  ASSERT_EQ(service_.requests("add_feature_consumption").size(), 1u);
  EXPECT_EQ(service_.requests("add_feature_consumption")[0].json["consumptions"], 7);
}

TEST_P(LicensingApiTest, ConsumptionAddedDuringASlowPassIsReportedOnceByTheNext) {
  service_.Answer("activate_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  Consume(5);
  service_.Answer("add_consumption", "K-1", 200,
                  R"({"total_consumptions":15,"max_consumptions":100})");
  service_.Answer("check_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());

  // While the service holds the report, a client adds 2 and takes a seat: neither waits for the
  // service, and neither is lost.
  std::atomic<int> during{0};
  service_.OnRequest("add_consumption", [&](const testing::RecordedRequest&) {
    if (during.exchange(1) != 0) return;
    auto start = std::chrono::steady_clock::now();
    auto added = Send("POST", "/api/v5/license/21/consumption/add", R"({"consumptions":2})");
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
  ASSERT_EQ(Trigger().status, 200);
  EXPECT_EQ(Stored(21).LocalConsumptions, 2);

  ASSERT_EQ(Trigger().status, 200);
  auto reported = service_.requests("add_consumption");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].json["consumptions"], 5);
  EXPECT_EQ(reported[1].json["consumptions"], 2);
  EXPECT_EQ(Stored(21).LocalConsumptions, 0);
}

TEST_P(LicensingApiTest, AFailingLicenseIsLoggedAndTheOthersAreStillChecked) {
  service_.Answer("activate_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  service_.Answer("activate_license", "K-2", 200,
                  testing::ActivationAnswer(22, "prod", "K-2").dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  ASSERT_EQ(AddLicense("prod", "K-2").status, 200);
  Consume(4, 1);
  // K-1: the licence report succeeds, the feature report fails; K-2 is refreshed.
  service_.Answer("add_consumption", "K-1", 200,
                  R"({"total_consumptions":14,"max_consumptions":100})");
  service_.Answer("add_feature_consumption", "K-1", 400,
                  R"({"status":400,"code":"bad","message":"no"})");
  json check = testing::ActivationAnswer(22, "prod", "K-2");
  check["max_activations"] = 9;
  service_.Answer("check_license", "K-2", 200, check.dump());

  ASSERT_EQ(Trigger().status, 200);
  auto first = Stored(21);
  EXPECT_EQ(first.LocalConsumptions, 0);
  EXPECT_EQ(first.TotalConsumptions, 14);
  EXPECT_EQ((*first.GetFeature("f1"))->LocalConsumptions, 1);
  EXPECT_TRUE(first.LastUsageDate.has_value());
  EXPECT_TRUE(service_.requests("check_license").size() == 1u);
  EXPECT_EQ(Stored(22).MaxActivations, 9);

  // With the whole service unreachable the trigger still succeeds.
  service_.Fail(Failure::kNoAnswer, "", 1000);
  EXPECT_EQ(Trigger().status, 200);
}

TEST_P(LicensingApiTest, OfflineLicensesAndBundleMembersAreNotCheckedOnTheirOwn) {
  license::LicenseData offline;
  offline.ID = 8;
  offline.Key = "OFF-1";
  offline.ProductCode = "prod";
  offline.ProductDetails.ShortCode = "prod";
  offline.IsOfflineActivated = true;
  offline.LocalConsumptions = 3;
  ASSERT_TRUE(storage().SaveLicense(offline));

  json entries = json::array(
      {testing::ActivationAnswer(30, "suite", "B-1"), testing::ActivationAnswer(31, "a", "B-1")});
  service_.Answer("activate_bundle", "B-1", 200, entries.dump());
  ASSERT_EQ(Send("POST", "/api/v5/bundle", R"({"bundle":"suite","license_key":"B-1"})").status,
            200);
  // A client records consumption on the member; the bundle check keeps it.
  ASSERT_TRUE(storage().WithLicenseLock(31, [](storage::DBStorage& tx) -> Result<void> {
    auto member = tx.LoadLicenseByID(31);
    if (!member) return Fail(member.error());
    member->LocalConsumptions = 6;
    return tx.SaveLicense(*member);
  }));
  json checked = entries;
  checked[1]["max_activations"] = 4;
  service_.Answer("check_bundle", "B-1", 200, checked.dump());

  ASSERT_EQ(Trigger().status, 200);
  EXPECT_EQ(service_.requests("check_bundle").size(), 1u);
  EXPECT_TRUE(service_.requests("check_license").empty());
  EXPECT_TRUE(service_.requests("add_consumption").empty());
  auto member = Stored(31);
  EXPECT_EQ(member.MaxActivations, 4);
  EXPECT_EQ(member.BundleLicenseId, 30);
  EXPECT_EQ(member.LocalConsumptions, 6);
  EXPECT_TRUE(Stored(30).IsBundle);
  auto untouched = Stored(8);
  EXPECT_EQ(untouched.LocalConsumptions, 3);
  EXPECT_FALSE(untouched.LastUsageDate.has_value());
}

TEST_P(LicensingApiTest, PassesNeverOverlap) {
  service_.Answer("activate_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  ASSERT_EQ(AddLicense("prod", "K-1").status, 200);
  Consume(5);
  service_.Answer("add_consumption", "K-1", 200,
                  R"({"total_consumptions":15,"max_consumptions":100})");
  service_.Answer("check_license", "K-1", 200, ConsumptionAnswer(21, "K-1").dump());
  service_.Fail(Failure::kSlow, "add_consumption", 1, std::chrono::milliseconds(500));

  std::thread second([&] { EXPECT_EQ(Trigger().status, 200); });
  EXPECT_EQ(Trigger().status, 200);
  second.join();
  auto reported = service_.requests("add_consumption");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].json["consumptions"], 5);
  EXPECT_EQ(Stored(21).LocalConsumptions, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, LicensingApiTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);

}  // namespace
}  // namespace quorvel::http
