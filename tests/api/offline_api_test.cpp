// Offline activation, update and deactivation over HTTP on SQLite and PostgreSQL: what each route
// reads from its body or upload, the answers it gives, and what bad requests and uploads leave
// behind (nothing). What the request texts hold and what the files do to the stored licences is
// checked without HTTP in tests/core/offline_test.cpp. No test here lets the server reach the
// licensing service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_server.h"
#include "support/offline_texts.h"
#include "support/raw_client.h"

namespace quorvel::http {
namespace {

using testing::Answer;
using testing::Backend;
using testing::BackendParamName;
using ::testing::ElementsAre;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The server's body cap in these tests; uploads above it are refused by the transport.
constexpr std::int64_t kBodyCap = 256 * 1024;

// Licences and bundles have parallel sets of routes. The two arrays below group them by kind of
// request, so that a test can demand the same answer from each route in a group.
constexpr const char* kLicenseActivationGenerate = "/api/v5/license/offline/activation/generate";
constexpr const char* kLicenseDeactivationGenerate =
    "/api/v5/license/offline/deactivation/generate";
constexpr const char* kBundleActivationGenerate = "/api/v5/bundle/offline/activation/generate";
constexpr const char* kBundleDeactivationGenerate = "/api/v5/bundle/offline/deactivation/generate";
constexpr const char* kLicenseUpload = "/api/v5/license/offline/activation/upload";
constexpr const char* kBundleUpload = "/api/v5/bundle/offline/activation/upload";
constexpr const char* kLicenseUpdate = "/api/v5/license/offline/update";
constexpr const char* kBundleUpdate = "/api/v5/bundle/offline/update";

// The tests for bad requests and for the missing credential loop over this list, so a generate
// route added here is covered by both.
constexpr const char* kGeneratePaths[] = {kLicenseActivationGenerate, kLicenseDeactivationGenerate,
                                          kBundleActivationGenerate, kBundleDeactivationGenerate};
// Activation and update routes are listed together because they answer a request without a file
// alike.
constexpr const char* kUploadPaths[] = {kLicenseUpload, kBundleUpload, kLicenseUpdate,
                                        kBundleUpdate};

using testing::BundleFile;
using testing::File;
using testing::KeysOf;

// Fixture for the offline routes. Tests build files with the shared text helpers, upload them, and
// look at the answer and the stored licences; TearDown adds one more check to each test.
class OfflineApiTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    // The cap is set before the server starts. At 256 * 1024 = 262144 bytes it is small enough to
    // exceed in a test, yet leaves room for the files uploaded here.
    StartServer([](ServerConfig& config) { config.MaxRequestBodyBytes = kBodyCap; });
    if (!server_) return;
    SaveServiceSettings();
    // Every offline route is an administrator's.
    LogInAsAdministrator();
  }

  // Runs even after a test that ended at a failed ASSERT, so a test whose own checks pass still
  // fails if the server contacted the service.
  void TearDown() override {
    // Offline means offline: nothing ever reaches the service the settings name.
    EXPECT_TRUE(service_.requests().empty());
  }

  // Serves licence and bundle routes alike: a bundle's code is sent as "product" here, not as
  // "bundle" as on the online route.
  Answer Generate(const std::string& path, const std::string& product, const std::string& key) {
    return Post(path, json{{"product", product}, {"license_key", key}}.dump());
  }
  // The request object of a generate answer, as read by the tests' own decoder.
  ojson RequestOf(const Answer& answer) {
    auto body = answer.Json();
    EXPECT_EQ(body.value("status", ""), "ok") << answer.body;
    const std::string text = body.value("request_data", "");
    ojson request = testing::DecodeRequestText(text);
    EXPECT_TRUE(request.is_object()) << text;
    // Falls back to an empty object, so a caller's lookups give null and fail their comparisons
    // instead of throwing on a value of another type.
    return request.is_object() ? request : ojson::object();
  }
  // Takes the licence's identifier, so it also works for licences other than 21. For 21 the second
  // request goes to /api/v5/license/21/consumption/feature/add.
  void Consume(std::int64_t id, std::int64_t amount, std::int64_t feature = 0) {
    const std::string base = "/api/v5/license/" + std::to_string(id) + "/consumption/";
    auto added = Post(base + "add", json{{"consumptions", amount}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    if (feature == 0) return;
    added = Post(base + "feature/add", json{{"feature", "f1"}, {"consumptions", feature}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
  }
};

// ---- request texts

TEST_P(OfflineApiTest, EachGenerateRouteAnswersTheRequestTextOfItsBody) {
  // Deactivation is generated only for stored keys, so K-1 and B-1 are uploaded first. The
  // activation cases use K-2 and B-2, which are not stored and need not be.
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::LicenseFileEntry(21, "prod", "K-1"))).status, 200);
  ASSERT_EQ(
      Upload(kBundleUpload, BundleFile(json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                                                    testing::LicenseFileEntry(31, "a", "B-1")})))
          .status,
      200);
  struct Case {
    const char* path;
    std::string code;
    std::string key;
    std::string request;
  };
  const Case cases[] = {
      {kLicenseActivationGenerate, "prod", "K-2", "activation"},
      {kBundleActivationGenerate, "suite", "B-2", "activation"},
      {kLicenseDeactivationGenerate, "prod", "K-1", "deactivation"},
      {kBundleDeactivationGenerate, "suite", "B-1", "deactivation"},
  };
  for (const auto& c : cases) {
    auto answer = Generate(c.path, c.code, c.key);
    ASSERT_EQ(answer.status, 200) << c.path << ": " << answer.body;
    // Demands exactly these two members in this order; an extra one would fail.
    EXPECT_THAT(KeysOf(ojson::parse(answer.body)), ElementsAre("request_data", "status"));
    ojson request = RequestOf(answer);
    EXPECT_EQ(request["product"], c.code) << c.path;
    EXPECT_EQ(request["license_key"], c.key) << c.path;
    EXPECT_EQ(request["request"], c.request) << c.path;
    // The tests work out the signature again from the decoded request and the shared key, so a
    // request changed after signing or signed with another key does not match.
    EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, testing::kServiceSharedKey))
        << c.path;
  }
}

TEST_P(OfflineApiTest, RequestsWithoutTheServiceCredentialAreRefused) {
  // With the licence stored, the deactivation route for licences has no unknown key to complain
  // about, and the empty credential is what remains to refuse.
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::LicenseFileEntry(21, "prod", "K-1"))).status, 200);
  // Replaces the settings saved in SetUp while the server is running; the requests below must see
  // the change without a restart.
  SaveServiceSettings([](CloudConfig& settings) { settings.APIKey = ""; });
  for (const char* path : kGeneratePaths)
    ExpectRefusal(Generate(path, "prod", "K-1"), "empty_api_key",
                  "API Key cannot be empty. Please reconfigure", path);
}

TEST_P(OfflineApiTest, BadGenerateRequestsAreRefusedAndChangeNothing) {
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::LicenseFileEntry(21, "prod", "K-1"))).status, 200);
  struct Case {
    std::string body;
    std::string expected;  // the exact answer body, always with status 400
  };
  // A missing product is answered with status "error" here, not with "missing_parameter" as on the
  // online route. A missing or empty key gets the same answer on both.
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
  // Taken after the upload, so the comparison at the end also covers changes to licence 21 and not
  // just added records.
  const auto before = Snapshot();
  // Each of the six bodies goes to each of the four routes, 24 requests in all, since the routes
  // must read their bodies in the same way.
  for (const char* path : kGeneratePaths) {
    for (const auto& c : cases) {
      auto answer = Post(path, c.body);
      EXPECT_EQ(answer.status, 400) << path << " " << c.body;
      EXPECT_EQ(answer.Json(), json::parse(c.expected)) << path << " " << c.body;
    }
  }
  // Only deactivation looks the key up among the stored licences. Activation is left out because a
  // key that is not stored is the normal case there.
  for (const char* path : {kLicenseDeactivationGenerate, kBundleDeactivationGenerate})
    ExpectRefusal(Generate(path, "prod", "K-404"), "license_not_found",
                  "License with the provided license key not found", path);
  EXPECT_EQ(Snapshot(), before);
}

// ---- activation and update files

TEST_P(OfflineApiTest, AnUploadedActivationFileIsAnsweredAndServedLikeAnOnlineLicense) {
  // Base64 in lines, with a final line break, as files are saved.
  const std::string file = File(testing::LicenseFileEntry(21, "prod", "K-1"), 76) + "\n";
  // Success here shows that the decoder accepts line breaks both within the Base64 text and after
  // it.
  auto answer = Upload(kLicenseUpload, file);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The identifier's member is "license ID", with a space, where the online route answers
  // "license_id". The text comparison holds that difference fixed.
  EXPECT_EQ(answer.body, R"({"license ID":21,"message":"license added","status":"ok"})");
  auto read = Get("/api/v5/license/21").Json();
  EXPECT_EQ(read["license_key"], "K-1");
  EXPECT_EQ(read["product"], "prod");

  // A seat can be taken on a licence that came from a file, and the next read counts it as one
  // device in use.
  auto seat = Post("/api/v5/license/21/user/register", R"({"username":"ann"})");
  EXPECT_EQ(seat.status, 200) << seat.body;
  EXPECT_EQ(Get("/api/v5/license/21").Json()["floating_in_use_devices"], 1);
  // The synchronisation leaves it alone (nothing reaches the service: see TearDown).
  EXPECT_EQ(Post("/api/v5/sync/trigger", "").status, 200);
}

TEST_P(OfflineApiTest, BundleActivationFilesAreStoredWholeThroughEitherEndpoint) {
  struct Case {
    const char* path;
    std::int64_t bundle;
    std::string key;
  };
  // The rounds use separate identifiers, 30 to 32 and 50 to 52, so the second bundle cannot
  // overwrite the first and the final count can be 6.
  for (const Case& c : {Case{kLicenseUpload, 30, "B-1"}, Case{kBundleUpload, 50, "B-2"}}) {
    json entries = json::array({testing::LicenseFileEntry(c.bundle, "suite", c.key),
                                testing::LicenseFileEntry(c.bundle + 1, "a", c.key),
                                testing::LicenseFileEntry(c.bundle + 2, "b", c.key)});
    auto answer = Upload(c.path, BundleFile(entries));
    ASSERT_EQ(answer.status, 200) << c.path << ": " << answer.body;
    // The two numbers in inner braces become a JSON array, because a braced list turns into an
    // object only when its elements are pairs that start with a string. For bundle 30 that gives
    // [31,32].
    EXPECT_EQ(answer.Json(), (json{{"status", "ok"},
                                   {"message", "bundle added"},
                                   {"license_ids", {c.bundle + 1, c.bundle + 2}},
                                   {"bundle_license_id", c.bundle}}));
    EXPECT_TRUE(Stored(c.bundle).IsBundle) << c.path;
    // Each member points back to its bundle, as 31 does to 30; reading the stored record checks
    // this link, which the answer does not show.
    EXPECT_EQ(Stored(c.bundle + 1).BundleLicenseId, c.bundle) << c.path;
  }
  // Two bundles of three records each: the bundle's own licence is stored beside its members.
  EXPECT_EQ(StoredCount(), 6u);
}

TEST_P(OfflineApiTest, AnUpdateIsAnsweredAndClientsSeeTheKeptLocalConsumption) {
  // While clients' consumption is unreported the document keeps its counters; a document that is
  // not marked so takes the file's counters and its local consumption is applied again.
  for (bool dirty : {true, false}) {
    // Each round has its own licence, so the second does not start from counters the first has
    // changed.
    const std::int64_t id = dirty ? 21 : 22;
    const std::string key = dirty ? "K-1" : "K-2";
    ASSERT_EQ(Upload(kLicenseUpload, File(testing::ConsumptionFileEntry(id, "prod", key))).status,
              200);
    Consume(id, 5, 2);
    // Sets the mark directly in the stored document after the consumption was recorded, so that
    // both rounds differ in nothing but this flag.
    testing::EditLicense(storage(), id, [&](license::LicenseData& data) { data.IsDirty = dirty; });
    // The update follows a deactivation request for the same key, and the licence must read as
    // active afterwards.
    ASSERT_EQ(Generate(kLicenseDeactivationGenerate, "prod", key).status, 200);

    json entry = testing::UpdateFileEntry(testing::ConsumptionFileEntry(id, "prod", key));
    // This limit is taken from the file in both rounds; the mark protects the counters and not the
    // other values.
    entry["max_activations"] = 9;
    entry["total_consumptions"] = 20;
    auto answer = Upload(kLicenseUpdate, File(entry));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"license ID":)" + std::to_string(id) +
                               R"(,"message":"license updated","status":"ok"})");
    auto read = Get("/api/v5/license/" + std::to_string(id)).Json();
    EXPECT_EQ(read["license_active"], true) << dirty;
    EXPECT_EQ(read["max_activations"], 9) << dirty;
    // With the mark the file's 20 is ignored and the licence keeps its earlier 15, the local 5
    // included. Without it the total is the file's 20 plus the local 5, which is 25.
    EXPECT_EQ(read["total_local_consumptions"], dirty ? 15 : 25);
  }
}

TEST_P(OfflineApiTest, ABundleUpdateAnswersTheBundleAndItsMembers) {
  json entries = json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                              testing::ConsumptionFileEntry(31, "a", "B-1"),
                              testing::LicenseFileEntry(32, "b", "B-1")});
  ASSERT_EQ(Upload(kBundleUpload, BundleFile(entries)).status, 200);

  json update = json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    json entry = testing::UpdateFileEntry(entries[i]);
    // Gives each entry its own limit by position: 5 for 30, 6 for 31 and 7 for 32. A value applied
    // to the wrong licence would therefore show in the checks below.
    entry["max_activations"] = 5 + static_cast<int>(i);
    update.push_back(entry);
  }
  // The update is an array wrapped by File, whereas the activation above was built by BundleFile.
  auto answer = Upload(kBundleUpdate, File(update));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(KeysOf(ojson::parse(answer.body)),
              ElementsAre("bundle_license", "licenses", "message", "status"));
  auto body = answer.Json();
  EXPECT_EQ(body["status"], "ok");
  // An update answers with the same message as an activation, so callers cannot tell the two apart
  // by it.
  EXPECT_EQ(body["message"], "bundle added");
  EXPECT_EQ(body["bundle_license"]["id"], 30);
  EXPECT_EQ(body["bundle_license"]["max_activations"], 5);
  // The bundle's own licence is not listed among its members. The check must stop the test on
  // failure, since the next lines index both entries.
  ASSERT_EQ(body["licenses"].size(), 2u);
  EXPECT_EQ(body["licenses"][0]["id"], 31);
  EXPECT_EQ(body["licenses"][1]["max_activations"], 7);
}

// ---- untrusted files

// What each upload route answers for a file it refuses; every refusal of a file's content is
// checked in the core tests.
TEST_P(OfflineApiTest, BadUploadsAreRefusedAndLeaveTheStoreExactlyAsItWas) {
  ASSERT_EQ(Upload(kLicenseUpload, File(testing::ConsumptionFileEntry(21, "prod", "K-1"))).status,
            200);
  const json bundle_entries = json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                                           testing::LicenseFileEntry(31, "a", "B-1"),
                                           testing::LicenseFileEntry(32, "b", "B-1")});
  ASSERT_EQ(Upload(kBundleUpload, BundleFile(bundle_entries)).status, 200);

  // Has the identifier and key of the stored licence 21 but is built without its consumption. If a
  // refused file were stored after all, it could replace that licence without changing the number
  // of records, which is why snapshots are compared.
  const json licence = testing::LicenseFileEntry(21, "prod", "K-1");
  const std::string full = File(licence);
  json unreadable_member = bundle_entries[1];
  // A text where the identifier should be a number. The assignment changes a copy, so
  // bundle_entries stays as uploaded.
  unreadable_member["id"] = "x";
  json without_id = licence;
  without_id["id"] = 0;
  const std::string invalid = "License file is not valid or could not be decoded";
  struct Case {
    std::string name;
    const char* path;
    std::string file;
    std::string code;
    std::string message;
  };
  // The same fault can have a different answer on another route, so each case names its route. The
  // plain licence file in full, for example, is no bundle with members and gets "empty_bundle"
  // from the bundle route.
  const std::vector<Case> cases = {
      {"not base64", kLicenseUpload, "this is not base64!", "invalid_license_data", invalid},
      // A bundle file is read as one by the licence route too, and refused as one.
      {"a bundle with an unreadable member", kLicenseUpload,
       BundleFile(json::array({bundle_entries[0], unreadable_member})), "invalid_license_data",
       invalid},
      {"no licence id", kLicenseUpload, File(without_id), "internal_error",
       "Unexpected server error."},
      {"a licence file as a bundle", kBundleUpload, full, "empty_bundle",
       "No licenses found in provided bundle file"},
      {"an update of a licence not stored", kLicenseUpdate,
       File(testing::UpdateFileEntry(testing::LicenseFileEntry(99, "prod", "K-9"))),
       "license_not_found", "License with the provided license ID not found"},
      {"a bundle update that is not JSON", kBundleUpdate, testing::EncodeBase64("[{"),
       "invalid_bundle", "failed to unmarshal bundle refresh file"},
  };
  const auto before = Snapshot();
  for (const auto& c : cases) {
    ExpectRefusal(Upload(c.path, c.file), c.code, c.message, c.name);
    // Compared after each case and not just at the end, so that a change to the store is reported
    // with the name of the upload that caused it.
    EXPECT_EQ(Snapshot(), before) << c.name;
  }

  // Requests that carry no file at all.
  const std::string boundary = "----offline-test-boundary";
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  const std::string unterminated = "--" + boundary +
                                   "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" +
                                   full;  // the closing boundary never comes
  for (const char* path : kUploadPaths) {
    // Sends the body and content type exactly as given, which allows forms that a multipart
    // builder would not produce.
    auto plain = [&](const std::string& body, const std::string& type) {
      auto client = server_->Client();
      auto res = client.Post(path, headers_, body, type);
      // The result is empty when no response came, so it is tested before its status and body are
      // read.
      return res ? Answer{res->status, res->body} : Answer{};
    };
    // In order: the file's text inside JSON, an upload labelled "license", a form that breaks off,
    // and a form with an empty body.
    const Answer answers[] = {
        Post(path, json{{"file", full}}.dump()),
        Upload(path, full, "license"),
        plain(unterminated, multipart),
        plain("", multipart),
    };
    // All sixteen combinations of route and request must give this one answer, whose only member
    // is "error", without the status and message of the other refusals.
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.status, 400) << path << ": " << answer.body;
      EXPECT_EQ(answer.Json(), json::parse(R"({"error":"file required"})")) << path;
    }
  }
  EXPECT_EQ(Snapshot(), before);

  // A file over the body cap is refused by the transport before it is read.
  testing::RawConnection connection(server_->port());
  // Only the headers are sent, announcing 262144 + 1 = 262145 bytes that never follow. The server
  // has to refuse on Content-Length alone; one that waited for the body would not answer here. The
  // authorization value is taken from the first entry of headers_, so that entry must stay first.
  ASSERT_TRUE(connection.Send(std::string("POST ") + kLicenseUpload +
                              " HTTP/1.1\r\nHost: t\r\nAuthorization: " + headers_.begin()->second +
                              "\r\nContent-Type: " + multipart +
                              "\r\nContent-Length: " + std::to_string(kBodyCap + 1) + "\r\n\r\n"));
  EXPECT_EQ(connection.Read().status, 413);
  EXPECT_EQ(Snapshot(), before);
}

// Both backends must pass the same checks, including the snapshot comparisons, which look at the
// stored data and not only at the answers.
INSTANTIATE_TEST_SUITE_P(Backends, OfflineApiTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);

}  // namespace
}  // namespace quorvel::http
