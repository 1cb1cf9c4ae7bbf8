// Offline activation, update and deactivation over HTTP on SQLite and PostgreSQL: the request texts
// (read and checked here with OpenSSL, not with the server's code), the upload of the service's
// activation and update files for licences and bundles, and what bad files leave behind (nothing).
// No test here lets the server reach the licensing service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "core/version.h"
#include "support/api_server.h"
#include "support/fake_service.h"
#include "support/offline_texts.h"
#include "support/raw_client.h"

namespace quorvel::http {
namespace {

using testing::Backend;
using testing::BackendParamName;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char* kApiKey = "offline-api-key";
constexpr const char* kSharedKey = "offline shared key";
// The server's body cap in these tests; uploads above it are refused by the transport.
constexpr std::int64_t kBodyCap = 256 * 1024;

constexpr const char* kLicenseActivationGenerate = "/api/v5/license/offline/activation/generate";
constexpr const char* kLicenseDeactivationGenerate =
    "/api/v5/license/offline/deactivation/generate";
constexpr const char* kBundleActivationGenerate = "/api/v5/bundle/offline/activation/generate";
constexpr const char* kBundleDeactivationGenerate = "/api/v5/bundle/offline/deactivation/generate";
constexpr const char* kLicenseUpload = "/api/v5/license/offline/activation/upload";
constexpr const char* kBundleUpload = "/api/v5/bundle/offline/activation/upload";
constexpr const char* kLicenseUpdate = "/api/v5/license/offline/update";
constexpr const char* kBundleUpdate = "/api/v5/bundle/offline/update";

constexpr const char* kGeneratePaths[] = {kLicenseActivationGenerate, kLicenseDeactivationGenerate,
                                          kBundleActivationGenerate, kBundleDeactivationGenerate};
constexpr const char* kUploadPaths[] = {kLicenseUpload, kBundleUpload, kLicenseUpdate,
                                        kBundleUpdate};

using testing::Answer;

std::string File(const json& content, std::size_t line_length = 0) {
  return testing::EncodeBase64(content.dump(), line_length);
}
std::string BundleFile(const json& entries) { return File(json{{"licenses", entries}}); }

std::vector<std::string> KeysOf(const ojson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class OfflineApiTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.DisableUserAuth = true;
    config.JWTSigningKey = "signing key of the offline api tests, long enough";
    config.MaxRequestBodyBytes = kBodyCap;
    server_ = testing::TestServer::Start(GetParam(), config);
    if (!server_) GTEST_SKIP() << "back-end not available";
    SaveSettings(false, kApiKey, "", "");
    // Every offline route is an administrator's.
    headers_ = server_->AdminHeaders();
    ASSERT_FALSE(headers_.empty());
  }

  void TearDown() override {
    // Offline means offline: nothing ever reaches the service the settings name.
    EXPECT_TRUE(service_.requests().empty());
  }

  void SaveSettings(bool oauth, const std::string& api_key, const std::string& client_id,
                    const std::string& client_secret) {
    CloudConfig settings;
    settings.BaseURL = service_.base_url();
    settings.APIKey = api_key;
    settings.SharedKey = kSharedKey;
    settings.UseOAuth = oauth;
    settings.ClientId = client_id;
    settings.ClientSecret = client_secret;
    settings.DisableSync = true;
    ASSERT_TRUE(storage().SaveCloudConfig(settings));
  }

  const storage::DBStorage& storage() const { return server_->storage(); }

  Answer Reply(const httplib::Result& res) {
    if (!res) return {};
    return {res->status, res->body};
  }
  Answer Post(const std::string& path, const std::string& body,
              const std::string& content_type = "application/json") {
    auto client = server_->Client();
    return Reply(client.Post(path, headers_, body, content_type));
  }
  Answer Get(const std::string& path) {
    auto client = server_->Client();
    return Reply(client.Get(path, headers_));
  }
  Answer Generate(const std::string& path, const std::string& product, const std::string& key) {
    return Post(path, json{{"product", product}, {"license_key", key}}.dump());
  }
  // The file in the form part `part`, as a browser or curl -F sends it.
  Answer Upload(const std::string& path, const std::string& file,
                const std::string& part = "file") {
    auto client = server_->Client();
    httplib::MultipartFormDataItems items = {
        {"note", "uploaded by the tests", "", ""},
        {part, file, "license.txt", "application/octet-stream"},
    };
    return Reply(client.Post(path, headers_, items));
  }
  // The request object of a generate answer, as read by the tests' own decoder.
  ojson RequestOf(const Answer& answer) {
    auto body = answer.Json();
    EXPECT_EQ(body.value("status", ""), "ok") << answer.body;
    const std::string text = body.value("request_data", "");
    ojson request = testing::DecodeRequestText(text);
    EXPECT_TRUE(request.is_object()) << text;
    return request.is_object() ? request : ojson::object();
  }

  license::LicenseData Stored(std::int64_t id) { return server_->StoredLicense(id); }
  std::size_t StoredCount() { return server_->StoredLicenseCount(); }
  // Every stored row of the licence tables, ciphertexts included: a document saved again, even
  // unchanged, gets a new one.
  std::vector<std::string> Snapshot() {
    std::vector<std::string> rows;
    for (const char* table : {"licenses", "products", "features", "vendors"}) {
      auto result = storage().DB->Query(std::string("SELECT * FROM ") + table + " ORDER BY 1");
      EXPECT_TRUE(result.has_value()) << result.error().Text();
      if (!result) continue;
      for (const auto& row : result->rows) {
        std::string line = table;
        for (std::size_t i = 0; i < row.size(); ++i)
          line += "|" + (row.IsNull(i) ? std::string("NULL") : *row.Raw(i));
        rows.push_back(std::move(line));
      }
    }
    return rows;
  }
  // Changes the stored document of `id` under its lock, as the server's own writers do.
  void Edit(std::int64_t id, const std::function<void(license::LicenseData&)>& change) {
    ASSERT_TRUE(storage().WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
      auto data = tx.LoadLicenseByID(id);
      if (!data) return Fail(data.error());
      change(*data);
      return tx.SaveLicense(*data);
    }));
  }
  void Consume(std::int64_t id, std::int64_t amount, std::int64_t feature = 0) {
    const std::string base = "/api/v5/license/" + std::to_string(id) + "/consumption/";
    auto added = Post(base + "add", json{{"consumptions", amount}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    if (feature == 0) return;
    added = Post(base + "feature/add", json{{"feature", "f1"}, {"consumptions", feature}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
  }
  void ExpectRefused(const Answer& answer, const std::string& code, const std::string& message,
                     const std::string& context) {
    EXPECT_EQ(answer.status, 400) << context << ": " << answer.body;
    auto body = answer.Json();
    EXPECT_EQ(body.value("code", ""), code) << context << ": " << answer.body;
    EXPECT_EQ(body.value("message", ""), message) << context << ": " << answer.body;
  }
  std::string DeviceId() {
    auto stored = storage().InstallationDeviceID([] { return Result<std::string>("unused"); });
    EXPECT_TRUE(stored.has_value());
    return stored ? *stored : "";
  }
  std::string Today() {
    return testing::RequestDate(server_->clock().Now().seconds.time_since_epoch().count());
  }

  testing::FakeLicensingService service_;
  std::unique_ptr<testing::TestServer> server_;
  httplib::Headers headers_;
};

const std::regex kRequestId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// ---- request texts

TEST_P(OfflineApiTest, ActivationRequestTextsAreSignedForThisInstallationAndStoreNothing) {
  struct Case {
    const char* path;
    std::string code;
  };
  for (const Case& c :
       {Case{kLicenseActivationGenerate, "prod"}, Case{kBundleActivationGenerate, "suite"}}) {
    auto answer = Generate(c.path, c.code, "K-1");
    ASSERT_EQ(answer.status, 200) << c.path << ": " << answer.body;
    EXPECT_THAT(KeysOf(ojson::parse(answer.body)), ElementsAre("request_data", "status"));
    ojson request = RequestOf(answer);
    EXPECT_THAT(KeysOf(request),
                ElementsAre("hardware_id", "product", "license_key", "app_ver", "api_key", "date",
                            "request", "signature", "request_id"))
        << c.path;
    EXPECT_EQ(request["hardware_id"], DeviceId());
    EXPECT_EQ(request["product"], c.code);
    EXPECT_EQ(request["license_key"], "K-1");
    EXPECT_EQ(request["app_ver"], "qv_" + std::string(Version));
    EXPECT_EQ(request["api_key"], kApiKey);
    EXPECT_EQ(request["date"], Today());
    EXPECT_EQ(request["request"], "activation");
    EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, kSharedKey)) << c.path;
    EXPECT_TRUE(std::regex_match(request["request_id"].get<std::string>(), kRequestId));

    // Made again a little later: another id, another date, another signature.
    server_->clock().Advance(std::chrono::seconds(2));
    ojson again = RequestOf(Generate(c.path, c.code, "K-1"));
    EXPECT_NE(again["request_id"], request["request_id"]);
    EXPECT_NE(again["date"], request["date"]);
    EXPECT_EQ(again["signature"], testing::ExpectedSignature(again, kSharedKey));
    EXPECT_NE(again["signature"], request["signature"]);
  }
  EXPECT_EQ(StoredCount(), 0u);
}

TEST_P(OfflineApiTest, OAuthRequestsCarryTheClientIdentifierSignedWithItsSecret) {
  SaveSettings(true, "", "offline-client", "offline client secret");
  ojson request = RequestOf(Generate(kLicenseActivationGenerate, "prod", "K-1"));
  EXPECT_FALSE(request.contains("api_key"));
  EXPECT_EQ(request["client_id"], "offline-client");
  EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, "offline client secret"));
  EXPECT_NE(request["signature"], testing::ExpectedSignature(request, kSharedKey));
}

TEST_P(OfflineApiTest, RequestsWithoutTheServiceCredentialAreRefusedAndChangeNothing) {
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::LicenseFileEntry(21, "prod", "K-1"))).status, 200);
  struct Case {
    bool oauth;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {false, "empty_api_key", "API Key cannot be empty. Please reconfigure"},
      {true, "empty_oauth_client_id",
       "in OAuth mode, client ID cannot be empty. Please reconfigure"},
  };
  const auto before = Snapshot();
  for (const auto& c : cases) {
    SaveSettings(c.oauth, "", "", "a secret");
    for (const char* path : kGeneratePaths) {
      ExpectRefused(Generate(path, "prod", "K-1"), c.code, c.message, path);
      EXPECT_EQ(Snapshot(), before) << path;
    }
  }
  EXPECT_TRUE(Stored(21).IsActive);
}

TEST_P(OfflineApiTest, BadGenerateRequestsAreRefusedAndChangeNothing) {
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::LicenseFileEntry(21, "prod", "K-1"))).status, 200);
  struct Case {
    std::string body;
    std::string expected;  // the exact answer body, always with status 400
  };
  const Case cases[] = {
      {"not json", R"({"status":"error","message":"invalid JSON"})"},
      {R"({"product": 5, "license_key": "K-1"})", R"({"status":"error","message":"invalid JSON"})"},
      {R"([{"product": "prod", "license_key": "K-1"}])",
       R"({"status":"error","message":"invalid JSON"})"},
      {R"({"license_key": "K-1"})", R"({"status":"error","message":"product is required"})"},
      {R"({"product": "prod"})",
       R"({"code":"missing_parameter","message":"license_key is required","status":400})"},
      {R"({"product": "prod", "license_key": ""})",
       R"({"code":"missing_parameter","message":"license_key is required","status":400})"},
  };
  const auto before = Snapshot();
  for (const char* path : kGeneratePaths) {
    for (const auto& c : cases) {
      auto answer = Post(path, c.body);
      EXPECT_EQ(answer.status, 400) << path << " " << c.body;
      EXPECT_EQ(answer.Json(), json::parse(c.expected)) << path << " " << c.body;
    }
  }
  for (const char* path : {kLicenseDeactivationGenerate, kBundleDeactivationGenerate})
    ExpectRefused(Generate(path, "prod", "K-404"), "license_not_found",
                  "License with the provided license key not found", path);
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(OfflineApiTest, ADeactivationRequestReportsLocalConsumptionAndTheLicenseKeepsIt) {
  json entry = testing::ConsumptionFileEntry(21, "prod", "K-1");
  entry["times_activated"] = 2;
  ASSERT_EQ(Upload(kLicenseUpload, File(entry)).status, 200);
  Consume(21, 4, 2);
  Edit(21, [&](license::LicenseData& data) {
    license::DeviceVariable variable;
    variable.Name = "site";
    variable.Value = "north";
    data.Variables = {variable};
  });

  auto answer = Generate(kLicenseDeactivationGenerate, "prod", "K-1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ojson request = RequestOf(answer);
  EXPECT_THAT(KeysOf(request), ElementsAre("hardware_id", "product", "license_key", "app_ver",
                                           "api_key", "date", "request", "signature", "request_id",
                                           "consumptions", "product_features", "variables"));
  EXPECT_EQ(request["request"], "deactivation");
  EXPECT_EQ(request["consumptions"], 4);
  EXPECT_EQ(request["product_features"],
            ojson::parse(R"([{"feature":"f1","consumptions":2,"event":null}])"));
  ASSERT_EQ(request["variables"].size(), 1u);
  EXPECT_EQ(request["variables"][0]["name"], "site");
  EXPECT_EQ(request["variables"][0]["value"], "north");
  EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, kSharedKey));

  // Inactive at once, still stored, its unreported consumption kept.
  auto stored = Stored(21);
  EXPECT_FALSE(stored.IsActive);
  EXPECT_EQ(stored.TimesActivated, 1);
  EXPECT_EQ(stored.LocalConsumptions, 4);
  EXPECT_EQ((*stored.GetFeature("f1"))->LocalConsumptions, 2);

  // A second request for the inactive licence reports the same and counts no second deactivation.
  ojson again = RequestOf(Generate(kLicenseDeactivationGenerate, "prod", "K-1"));
  EXPECT_EQ(again["consumptions"], 4);
  EXPECT_EQ(Stored(21).TimesActivated, 1);

  // A licence with nothing to report sends no report members.
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::LicenseFileEntry(22, "prod", "K-2"))).status, 200);
  ojson plain = RequestOf(Generate(kLicenseDeactivationGenerate, "prod", "K-2"));
  EXPECT_THAT(KeysOf(plain), ElementsAre("hardware_id", "product", "license_key", "app_ver",
                                         "api_key", "date", "request", "signature", "request_id"));
  EXPECT_FALSE(Stored(22).IsActive);
}

TEST_P(OfflineApiTest, BundleDeactivationMarksTheBundleAndEveryMemberInactive) {
  // The member 31 has a lower id than its bundle: looking the key up must still find the bundle.
  json entries = json::array({testing::LicenseFileEntry(40, "suite", "B-1"),
                              testing::LicenseFileEntry(31, "a", "B-1"),
                              testing::LicenseFileEntry(41, "b", "B-1")});
  ASSERT_EQ(Upload(kBundleUpload, BundleFile(entries)).status, 200);

  auto answer = Generate(kBundleDeactivationGenerate, "suite", "B-1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ojson request = RequestOf(answer);
  EXPECT_THAT(KeysOf(request),
              ElementsAre("hardware_id", "product", "license_key", "app_ver", "api_key", "date",
                          "request", "signature", "request_id"));
  EXPECT_EQ(request["product"], "suite");
  EXPECT_EQ(request["license_key"], "B-1");
  EXPECT_EQ(request["request"], "deactivation");
  EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, kSharedKey));
  for (std::int64_t id : {40, 31, 41}) EXPECT_FALSE(Stored(id).IsActive) << id;
  EXPECT_TRUE(Stored(40).IsBundle);
  EXPECT_EQ(Stored(31).BundleLicenseId, 40);
  EXPECT_EQ(Stored(40).BundleLicenses.size(), 2u);
}

// ---- activation and update files

TEST_P(OfflineApiTest, AnUploadedActivationFileServesSeatsLikeAnOnlineLicense) {
  // Base64 in lines, with a final line break, as files are saved.
  const std::string file = File(testing::LicenseFileEntry(21, "prod", "K-1"), 76) + "\n";
  auto answer = Upload(kLicenseUpload, file);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"license ID":21,"message":"license added","status":"ok"})");
  auto stored = Stored(21);
  EXPECT_EQ(stored.Key, "K-1");
  EXPECT_EQ(stored.ProductCode, "prod");
  EXPECT_TRUE(stored.IsOfflineActivated);
  EXPECT_TRUE(stored.IsActive);
  EXPECT_TRUE(stored.IsValid);

  auto seat = Post("/api/v5/license/21/user/register", R"({"username":"ann"})");
  EXPECT_EQ(seat.status, 200) << seat.body;
  EXPECT_EQ(Get("/api/v5/license/21").Json()["floating_in_use_devices"], 1);
  // The synchronisation leaves it alone (nothing reaches the service: see TearDown).
  EXPECT_EQ(Post("/api/v5/sync/trigger", "").status, 200);

  // A later activation file replaces the stored licence.
  json entry = testing::LicenseFileEntry(21, "prod", "K-1");
  entry["max_activations"] = 7;
  ASSERT_EQ(Upload(kLicenseUpload, File(entry)).status, 200);
  EXPECT_EQ(Stored(21).MaxActivations, 7);
  EXPECT_EQ(StoredCount(), 1u);
}

TEST_P(OfflineApiTest, BundleActivationFilesAreStoredWholeThroughEitherEndpoint) {
  struct Case {
    const char* path;
    std::int64_t bundle;
    std::string key;
  };
  for (const Case& c : {Case{kLicenseUpload, 30, "B-1"}, Case{kBundleUpload, 50, "B-2"}}) {
    json entries = json::array({testing::LicenseFileEntry(c.bundle, "suite", c.key),
                                testing::LicenseFileEntry(c.bundle + 1, "a", c.key),
                                testing::LicenseFileEntry(c.bundle + 2, "b", c.key)});
    auto answer = Upload(c.path, BundleFile(entries));
    ASSERT_EQ(answer.status, 200) << c.path << ": " << answer.body;
    EXPECT_EQ(answer.Json(), (json{{"status", "ok"},
                                   {"message", "bundle added"},
                                   {"license_ids", {c.bundle + 1, c.bundle + 2}},
                                   {"bundle_license_id", c.bundle}}));
    auto bundle = Stored(c.bundle);
    EXPECT_TRUE(bundle.IsBundle);
    EXPECT_TRUE(bundle.IsOfflineActivated);
    EXPECT_EQ(bundle.Key, c.key);
    EXPECT_EQ(bundle.BundleLicenses.size(), 2u);
    for (std::int64_t id : {c.bundle + 1, c.bundle + 2}) {
      auto member = Stored(id);
      EXPECT_EQ(member.BundleLicenseId, c.bundle) << id;
      EXPECT_TRUE(member.IsBundleActivated) << id;
      EXPECT_TRUE(member.IsOfflineActivated) << id;
      EXPECT_FALSE(member.IsBundle) << id;
      EXPECT_EQ(member.Key, c.key) << id;
    }
  }
  EXPECT_EQ(StoredCount(), 6u);
}

TEST_P(OfflineApiTest, AnUpdateKeepsLocalConsumptionAndRestoresADeactivatedLicense) {
  // While clients' consumption is unreported the document keeps its counters; a document that is
  // not marked so takes the file's counters and its local consumption is applied again.
  for (bool dirty : {true, false}) {
    const std::int64_t id = dirty ? 21 : 22;
    const std::string key = dirty ? "K-1" : "K-2";
    ASSERT_EQ(Upload(kLicenseUpload, File(testing::ConsumptionFileEntry(id, "prod", key))).status,
              200);
    Consume(id, 5, 2);
    Edit(id, [&](license::LicenseData& data) { data.IsDirty = dirty; });
    ASSERT_EQ(Generate(kLicenseDeactivationGenerate, "prod", key).status, 200);
    ASSERT_FALSE(Stored(id).IsActive);

    json entry = testing::UpdateFileEntry(testing::ConsumptionFileEntry(id, "prod", key));
    entry["max_activations"] = 9;
    entry["total_consumptions"] = 20;
    auto answer = Upload(kLicenseUpdate, File(entry));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"license ID":)" + std::to_string(id) +
                               R"(,"message":"license updated","status":"ok"})");
    auto stored = Stored(id);
    EXPECT_EQ(stored.LocalConsumptions, 5) << dirty;
    EXPECT_EQ((*stored.GetFeature("f1"))->LocalConsumptions, 2) << dirty;
    EXPECT_EQ(stored.TotalConsumptions, dirty ? 10 : 20);
    EXPECT_EQ(stored.MaxActivations, 9);
    EXPECT_TRUE(stored.IsActive);
    EXPECT_TRUE(stored.IsEnabled);
    EXPECT_TRUE(stored.IsValid);
    EXPECT_TRUE(stored.IsOfflineActivated);
    // What clients see folds the kept local consumption in.
    EXPECT_EQ(Get("/api/v5/license/" + std::to_string(id)).Json()["total_local_consumptions"],
              dirty ? 15 : 25);
  }
}

// Uploading the activation file of a stored licence again replaces its document but keeps what
// clients consumed and the service has not been told yet.
TEST_P(OfflineApiTest, AnActivationFileUploadedAgainKeepsUnreportedConsumption) {
  const json entry = testing::ConsumptionFileEntry(21, "prod", "K-1");
  ASSERT_EQ(Upload(kLicenseUpload, File(entry)).status, 200);
  Consume(21, 40, 7);
  ASSERT_EQ(Upload(kLicenseUpload, File(entry)).status, 200);
  auto stored = Stored(21);
  EXPECT_EQ(stored.LocalConsumptions, 40);
  EXPECT_EQ((*stored.GetFeature("f1"))->LocalConsumptions, 7);
}

TEST_P(OfflineApiTest, ABundleUpdateRefreshesTheBundleAndItsMembersAndKeepsTheirConsumption) {
  json entries = json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                              testing::ConsumptionFileEntry(31, "a", "B-1"),
                              testing::LicenseFileEntry(32, "b", "B-1")});
  ASSERT_EQ(Upload(kBundleUpload, BundleFile(entries)).status, 200);
  Consume(31, 3, 1);

  json update = json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    json entry = testing::UpdateFileEntry(entries[i]);
    entry["max_activations"] = 5 + static_cast<int>(i);
    update.push_back(entry);
  }
  auto answer = Upload(kBundleUpdate, File(update));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = answer.Json();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["message"], "bundle added");
  EXPECT_EQ(body["bundle_license"]["id"], 30);
  EXPECT_EQ(body["bundle_license"]["max_activations"], 5);
  ASSERT_EQ(body["licenses"].size(), 2u);
  EXPECT_EQ(body["licenses"][0]["id"], 31);
  EXPECT_EQ(body["licenses"][1]["max_activations"], 7);

  auto bundle = Stored(30);
  EXPECT_TRUE(bundle.IsBundle);
  EXPECT_EQ(bundle.MaxActivations, 5);
  auto member = Stored(31);
  EXPECT_EQ(member.MaxActivations, 6);
  EXPECT_EQ(member.LocalConsumptions, 3);
  EXPECT_EQ((*member.GetFeature("f1"))->LocalConsumptions, 1);
  EXPECT_EQ(member.BundleLicenseId, 30);
  EXPECT_TRUE(member.IsBundleActivated);
  EXPECT_EQ(Stored(32).MaxActivations, 7);
}

// ---- untrusted files

TEST_P(OfflineApiTest, BadUploadsAreRefusedAndLeaveTheStoreExactlyAsItWas) {
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::ConsumptionFileEntry(21, "prod", "K-1"))).status,
            200);
  Consume(21, 5, 2);
  const json bundle_entries = json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                                           testing::LicenseFileEntry(31, "a", "B-1"),
                                           testing::LicenseFileEntry(32, "b", "B-1")});
  ASSERT_EQ(Upload(kBundleUpload, BundleFile(bundle_entries)).status, 200);

  const json licence = testing::LicenseFileEntry(21, "prod", "K-1");
  auto with = [](json entry, const std::string& key, json value) {
    entry[key] = std::move(value);
    return entry;
  };
  auto updated = [&](std::int64_t index, std::int64_t id) {
    json entry = testing::UpdateFileEntry(bundle_entries[index]);
    entry["id"] = id;
    entry["max_activations"] = 9;
    return entry;
  };
  const std::string full = File(licence);
  const std::string deep_array = std::string(40000, '[') + std::string(40000, ']');
  const std::string deep_member =
      R"({"id":21,"product_details":{"short_code":"prod"},"metadata":)" + std::string(5000, '[') +
      std::string(5000, ']') + "}";
  const std::string invalid = "License file is not valid or could not be decoded";
  const std::string bad_bundle = "failed to unmarshal bundle refresh file";

  struct Case {
    std::string name;
    const char* path;
    std::string file;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not base64", kLicenseUpload, "this is not base64!", "invalid_license_data", invalid},
      {"not JSON", kLicenseUpload, testing::EncodeBase64(R"({"id": 21,)"), "invalid_license_data",
       invalid},
      {"truncated", kLicenseUpload, full.substr(0, full.size() / 8 * 4), "invalid_license_data",
       invalid},
      {"a list", kLicenseUpload, File(json::array({licence})), "invalid_license_data", invalid},
      {"nested absurdly deep", kLicenseUpload, testing::EncodeBase64(deep_array),
       "invalid_license_data", invalid},
      {"a member nested absurdly deep", kLicenseUpload, testing::EncodeBase64(deep_member),
       "invalid_license_data", invalid},
      {"an id of the wrong type", kLicenseUpload, File(with(licence, "id", "twenty-one")),
       "invalid_license_data", invalid},
      {"a file member of the wrong type", kLicenseUpload, File(with(licence, "user_name", 5)),
       "invalid_license_data", invalid},
      {"a date in another form", kLicenseUpload,
       File(with(licence, "date", "2026-12-16T09:00:00Z")), "invalid_license_data", invalid},
      {"an update file", kLicenseUpload, File(testing::UpdateFileEntry(licence)),
       "invalid_license_data", invalid},
      {"no product code", kLicenseUpload,
       File(with(licence, "product_details", json{{"short_code", ""}})),
       "license_manager_configuration_error", "license client configuration is incomplete"},
      {"no licence id", kLicenseUpload, File(with(licence, "id", 0)), "internal_error",
       "Unexpected server error."},
      {"a bundle with an unreadable member", kLicenseUpload,
       BundleFile(json::array({bundle_entries[0], with(bundle_entries[1], "id", "x")})),
       "invalid_license_data", invalid},
      {"a licence file as a bundle", kBundleUpload, full, "empty_bundle",
       "No licenses found in provided bundle file"},
      {"a bundle that is not base64", kBundleUpload, "%%%%", "invalid_license_data", invalid},
      {"licenses that are no list", kBundleUpload, File(json{{"licenses", "all"}}),
       "invalid_license_data", invalid},
      {"a bundle member without an id", kBundleUpload,
       BundleFile(json::array({with(bundle_entries[0], "max_activations", 9), bundle_entries[1],
                               with(bundle_entries[2], "id", 0)})),
       "internal_error", "Unexpected server error."},
      {"a bundle licence without an id", kBundleUpload,
       BundleFile(json::array({with(bundle_entries[0], "id", 0), bundle_entries[1]})),
       "internal_error", "Unexpected server error."},
      {"a bundle without its code", kBundleUpload,
       BundleFile(json::array({with(bundle_entries[0], "product_details", json::object())})),
       "license_manager_configuration_error", "license client configuration is incomplete"},
      {"an update that is not base64", kLicenseUpdate, "@@@@", "invalid_license_data", invalid},
      {"an update that is a list", kLicenseUpdate, File(json::array({updated(0, 30)})),
       "invalid_license_data", invalid},
      {"an update of the wrong type", kLicenseUpdate,
       File(with(testing::UpdateFileEntry(licence), "license_active", "yes")),
       "invalid_license_data", invalid},
      {"an update of a licence not stored", kLicenseUpdate,
       File(testing::UpdateFileEntry(testing::LicenseFileEntry(99, "prod", "K-9"))),
       "license_not_found", "License with the provided license ID not found"},
      {"a bundle update that is not base64", kBundleUpdate, "****", "invalid_license_data",
       invalid},
      {"a bundle update that is not JSON", kBundleUpdate, testing::EncodeBase64("[{"),
       "invalid_bundle", bad_bundle},
      {"a licence update as a bundle update", kBundleUpdate, File(updated(0, 30)), "invalid_bundle",
       bad_bundle},
      {"a bundle update with an unreadable entry", kBundleUpdate,
       File(json::array({updated(0, 30), with(updated(1, 31), "id", "31")})), "invalid_bundle",
       bad_bundle},
      {"a bundle update nested absurdly deep", kBundleUpdate, testing::EncodeBase64(deep_array),
       "invalid_bundle", bad_bundle},
      {"a bundle update of the bundle alone", kBundleUpdate, File(json::array({updated(0, 30)})),
       "invalid_bundle", "not enough licenses in a bundle"},
      {"a bundle update with a member not stored", kBundleUpdate,
       File(json::array({updated(0, 30), updated(1, 31), updated(2, 99)})), "license_not_found",
       "License with the provided license ID not found"},
      {"a bundle update of a bundle not stored", kBundleUpdate,
       File(json::array({updated(0, 98), updated(1, 31)})), "license_not_found",
       "License with the provided license ID not found"},
  };

  const auto before = Snapshot();
  for (const auto& c : cases) {
    ExpectRefused(Upload(c.path, c.file), c.code, c.message, c.name);
    EXPECT_EQ(Snapshot(), before) << c.name;
  }

  // Requests that carry no file at all.
  const std::string boundary = "----offline-test-boundary";
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  const std::string unterminated = "--" + boundary +
                                   "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" +
                                   full;  // the closing boundary never comes
  for (const char* path : kUploadPaths) {
    const Answer answers[] = {
        Post(path, json{{"file", full}}.dump()),
        Upload(path, full, "license"),
        Post(path, unterminated, multipart),
        Post(path, "", multipart),
    };
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.status, 400) << path << ": " << answer.body;
      EXPECT_EQ(answer.Json(), json::parse(R"({"error":"file required"})")) << path;
    }
  }
  EXPECT_EQ(Snapshot(), before);

  // A file over the body cap is refused by the transport before it is read.
  testing::RawConnection connection(server_->port());
  ASSERT_TRUE(connection.Send(std::string("POST ") + kLicenseUpload +
                              " HTTP/1.1\r\nHost: t\r\nAuthorization: " + headers_.begin()->second +
                              "\r\nContent-Type: " + multipart +
                              "\r\nContent-Length: " + std::to_string(kBodyCap + 1) + "\r\n\r\n"));
  EXPECT_EQ(connection.Read().status, 413);
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(OfflineApiTest, AnUpdateThatNoLongerFitsItsLocalConsumptionChangesNothing) {
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::ConsumptionFileEntry(21, "prod", "K-1"))).status,
            200);
  Consume(21, 5);
  // A document not marked as holding unreported consumption takes the file's counters; its local
  // consumption no longer fits the file's limit of 12 (10 used).
  Edit(21, [&](license::LicenseData& data) { data.IsDirty = false; });
  const auto before = Snapshot();
  json entry = testing::UpdateFileEntry(testing::ConsumptionFileEntry(21, "prod", "K-1", 12));
  ExpectRefused(Upload(kLicenseUpdate, File(entry)), "license_not_enough_consumptions",
                "Not enough consumptions left", "update");
  EXPECT_EQ(Snapshot(), before);

  // In a bundle, the whole update is refused: the bundle's own licence stays as it was too.
  json entries = json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                              testing::ConsumptionFileEntry(31, "a", "B-1")});
  ASSERT_EQ(Upload(kBundleUpload, BundleFile(entries)).status, 200);
  Consume(31, 5);
  Edit(31, [&](license::LicenseData& data) { data.IsDirty = false; });
  const auto bundle_before = Snapshot();
  json update =
      json::array({testing::UpdateFileEntry(entries[0]),
                   testing::UpdateFileEntry(testing::ConsumptionFileEntry(31, "a", "B-1", 12))});
  update[0]["max_activations"] = 9;
  ExpectRefused(Upload(kBundleUpdate, File(update)), "license_not_enough_consumptions",
                "Not enough consumptions left", "bundle update");
  EXPECT_EQ(Snapshot(), bundle_before);
}

INSTANTIATE_TEST_SUITE_P(Backends, OfflineApiTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);

}  // namespace
}  // namespace quorvel::http
