// Offline licences on a fake clock: request texts (read and checked with OpenSSL by the tests' own
// decoder), activation and update files for licences and bundles, and what bad files leave behind
// (nothing). Nothing here ever reaches the licensing service.
#include "core/offline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/seat_pool.h"
#include "core/service_world.h"
#include "core/version.h"
#include "support/offline_texts.h"

namespace quorvel::core {
namespace {

using ::testing::ElementsAre;
using testing::ServiceWorld;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using testing::BundleFile;
using testing::File;
using testing::KeysOf;

// The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b. Lowercase digits are required.
const std::regex kRequestId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class OfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = ServiceWorld::Make();
    ASSERT_NE(world_, nullptr);
  }
  void TearDown() override {
    // Offline means offline.
    if (world_) {
      // TearDown runs even after a fatal failure in SetUp, hence the null check around this. The
      // expectation covers each test of the fixture, also the one that runs a synchronisation pass
      // over an offline licence.
      EXPECT_TRUE(world_->Service->Calls().empty());
    }
  }
  ServiceWorld& w() { return *world_; }
  const OfflineLicensing& offline() { return *world_->Offline; }

  void Settings(bool oauth, std::string api_key, std::string client_id, std::string secret) {
    CloudConfig settings;
    settings.APIKey = std::move(api_key);
    settings.SharedKey = testing::kTestSharedKey;
    settings.UseOAuth = oauth;
    settings.ClientId = std::move(client_id);
    settings.ClientSecret = std::move(secret);
    settings.DisableSync = true;
    ASSERT_TRUE(w().Storage.SaveCloudConfig(settings));
  }
  // Gives an object even when the request failed or did not decode, because the callers index the
  // result by name, which nlohmann::json refuses for a list or a text. The ordered variant keeps
  // the members as they stand in the text; plain json would sort them and the key order could not
  // be checked.
  ojson Decoded(const Result<std::string>& text) {
    EXPECT_TRUE(text.has_value()) << text.error().Text();
    if (!text) return ojson::object();
    ojson request = testing::DecodeRequestText(*text);
    EXPECT_TRUE(request.is_object()) << *text;
    return request.is_object() ? request : ojson::object();
  }
  void Upload(const json& entry) { ASSERT_TRUE(offline().ActivateLicenseOffline(File(entry))); }
  // Activation takes the entries wrapped by BundleFile, whereas a bundle update is the bare list
  // passed through File.
  void UploadBundle(const json& entries) {
    ASSERT_TRUE(offline().ActivateBundleOffline(BundleFile(entries)));
  }
  void Consume(std::int64_t id, std::int64_t amount, std::int64_t feature = 0) {
    ASSERT_TRUE(UpdateConsumption(w().Storage, id, {.Amount = amount}));
    if (feature != 0) {
      ASSERT_TRUE(UpdateFeatureConsumption(w().Storage, id, "f1", feature));
    }
  }
  // Changes the stored document directly, for states the tests need to set on demand, such as a
  // cleared IsDirty.
  void Edit(std::int64_t id, const std::function<void(license::LicenseData&)>& change) {
    testing::EditLicense(w().Storage, id, change);
  }
  std::vector<std::string> Snapshot() { return testing::LicenseRows(w().Storage); }
  std::string Today() {
    return testing::RequestDate(w().Clock->Now().seconds.time_since_epoch().count());
  }

  std::unique_ptr<ServiceWorld> world_;
};

TEST_F(OfflineTest, ActivationRequestTextsAreSignedForThisInstallationAndStoreNothing) {
  using Make =
      Result<std::string> (OfflineLicensing::*)(const std::string&, const std::string&) const;
  // Licence and bundle requests differ here in the method and the product code alone, so a pointer
  // to member runs one set of checks over both.
  struct Case {
    Make make;
    std::string code;
  };
  for (const Case& c : {Case{&OfflineLicensing::CreateOfflineActivationFile, "prod"},
                        Case{&OfflineLicensing::CreateOfflineBundleActivationFile, "suite"}}) {
    // The parentheses around `offline().*c.make` are needed: a call binds tighter than `.*`.
    ojson request = Decoded((offline().*c.make)(c.code, "K-1"));
    // ElementsAre fixes the order as well as the set of members, so a new member in the request
    // has to be added here at its place.
    EXPECT_THAT(KeysOf(request),
                ElementsAre("hardware_id", "product", "license_key", "app_ver", "api_key", "date",
                            "request", "signature", "request_id"));
    EXPECT_EQ(request["hardware_id"], w().DeviceId());
    EXPECT_EQ(request["product"], c.code);
    EXPECT_EQ(request["license_key"], "K-1");
    EXPECT_EQ(request["app_ver"], "qv_" + std::string(kVersion));
    EXPECT_EQ(request["api_key"], testing::kTestApiKey);
    EXPECT_EQ(request["date"], Today());
    EXPECT_EQ(request["request"], "activation");
    EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, testing::kTestSharedKey));
    EXPECT_TRUE(std::regex_match(request["request_id"].get<std::string>(), kRequestId));

    // Made again a little later: another id, another date, another signature.
    w().Clock->Advance(std::chrono::seconds(2));
    ojson again = Decoded((offline().*c.make)(c.code, "K-1"));
    EXPECT_NE(again["request_id"], request["request_id"]);
    EXPECT_NE(again["date"], request["date"]);
    // Checked against the second request's own contents, then compared with the first, so a
    // signature carried over from the earlier request would be noticed.
    EXPECT_EQ(again["signature"], testing::ExpectedSignature(again, testing::kTestSharedKey));
    EXPECT_NE(again["signature"], request["signature"]);
  }
  // Asking for activation leaves no licence in the store; one appears when an activation file is
  // uploaded.
  EXPECT_EQ(w().StoredCount(), 0u);
}

TEST_F(OfflineTest, OAuthRequestsCarryTheClientIdentifierSignedWithItsSecret) {
  Settings(true, "", "offline-client", "offline client secret");
  ojson request = Decoded(offline().CreateOfflineActivationFile("prod", "K-1"));
  EXPECT_FALSE(request.contains("api_key"));
  EXPECT_EQ(request["client_id"], "offline-client");
  EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, "offline client secret"));
  // The shared key is still configured in this mode, so this rules out that the request was signed
  // with it.
  EXPECT_NE(request["signature"], testing::ExpectedSignature(request, testing::kTestSharedKey));
}

TEST_F(OfflineTest, RequestsWithoutTheServiceCredentialAreRefusedAndChangeNothing) {
  // A stored, active licence is needed so that a refused deactivation request would have something
  // to change.
  Upload(testing::LicenseFileEntry(21, "prod", "K-1"));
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
    // The secret is set in both cases: the missing API key or client id alone must cause the
    // refusal.
    Settings(c.oauth, "", "", "a secret");
    testing::ExpectError(offline().CreateOfflineActivationFile("prod", "K-1"), c.code, c.message);
    testing::ExpectError(offline().CreateOfflineDeactivationFile("prod", "K-1"), c.code, c.message);
    testing::ExpectError(offline().CreateOfflineBundleActivationFile("prod", "K-1"), c.code,
                         c.message);
    testing::ExpectError(offline().CreateBundleOfflineDeactivationFile("prod", "K-1"), c.code,
                         c.message);
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_TRUE(w().Stored(21).IsActive);
  // The settings still lack the client id from the last case, yet the error names the licence: the
  // key is looked up before the credential is checked.
  testing::ExpectError(offline().CreateOfflineDeactivationFile("prod", "K-404"),
                       "license_not_found", "License with the provided license key not found");
}

TEST_F(OfflineTest, ADeactivationRequestReportsLocalConsumptionAndTheLicenseKeepsIt) {
  json entry = testing::ConsumptionFileEntry(21, "prod", "K-1");
  // 2 leaves room to see one deactivation as 1 and a wrongly counted second one as 0.
  entry["times_activated"] = 2;
  Upload(entry);
  Consume(21, 4, 2);
  Edit(21, [](license::LicenseData& data) {
    license::DeviceVariable variable;
    variable.Name = "site";
    variable.Value = "north";
    data.Variables = {variable};
  });

  ojson request = Decoded(offline().CreateOfflineDeactivationFile("prod", "K-1"));
  // The three report members follow request_id, and they are present because there is something to
  // put in them; the plain licence further down sends none.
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
  EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, testing::kTestSharedKey));
  auto stored = w().Stored(21);
  // Inactive as soon as the request text is made, without waiting for an answer from the service.
  EXPECT_FALSE(stored.IsActive);
  EXPECT_EQ(stored.TimesActivated, 1);
  // The counters are kept because the text may be made again: the second request below has to
  // report the same 4.
  EXPECT_EQ(stored.LocalConsumptions, 4);
  EXPECT_EQ((*stored.GetFeature("f1"))->LocalConsumptions, 2);

  // A second request reports the same and counts no second deactivation.
  EXPECT_EQ(Decoded(offline().CreateOfflineDeactivationFile("prod", "K-1"))["consumptions"], 4);
  // Still 1: the licence was inactive already, so the second request had no active state to end.
  EXPECT_EQ(w().Stored(21).TimesActivated, 1);

  // A licence with nothing to report sends no report members.
  Upload(testing::LicenseFileEntry(22, "prod", "K-2"));
  // No consumption and no variables, so the request ends at request_id instead of carrying empty
  // lists.
  ojson plain = Decoded(offline().CreateOfflineDeactivationFile("prod", "K-2"));
  EXPECT_THAT(KeysOf(plain), ElementsAre("hardware_id", "product", "license_key", "app_ver",
                                         "api_key", "date", "request", "signature", "request_id"));
  EXPECT_FALSE(w().Stored(22).IsActive);
}

TEST_F(OfflineTest, BundleDeactivationMarksTheBundleAndEveryMemberInactive) {
  // The member 31 has a lower id than its bundle: looking the key up must still find the bundle.
  UploadBundle(json::array({testing::LicenseFileEntry(40, "suite", "B-1"),
                            testing::LicenseFileEntry(31, "a", "B-1"),
                            testing::LicenseFileEntry(41, "b", "B-1")}));
  ojson request = Decoded(offline().CreateBundleOfflineDeactivationFile("suite", "B-1"));
  EXPECT_THAT(KeysOf(request),
              ElementsAre("hardware_id", "product", "license_key", "app_ver", "api_key", "date",
                          "request", "signature", "request_id"));
  EXPECT_EQ(request["product"], "suite");
  EXPECT_EQ(request["license_key"], "B-1");
  EXPECT_EQ(request["request"], "deactivation");
  EXPECT_EQ(request["signature"], testing::ExpectedSignature(request, testing::kTestSharedKey));
  for (std::int64_t id : {40, 31, 41}) EXPECT_FALSE(w().Stored(id).IsActive) << id;
  // Deactivation clears IsActive and leaves the structure: the bundle flag, the members' link and
  // the list of two.
  EXPECT_TRUE(w().Stored(40).IsBundle);
  EXPECT_EQ(w().Stored(31).BundleLicenseId, 40);
  EXPECT_EQ(w().Stored(40).BundleLicenses.size(), 2u);
}

TEST_F(OfflineTest, AnActivationFileIsStoredAsAnOfflineLicenseThatServesSeats) {
  // Base64 in lines, with a final line break, as files are saved.
  auto id = offline().ActivateLicenseOffline(
      File(testing::LicenseFileEntry(21, "prod", "K-1"), 76) + "\n");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 21);
  auto stored = w().Stored(21);
  EXPECT_EQ(stored.Key, "K-1");
  EXPECT_EQ(stored.ProductCode, "prod");
  EXPECT_TRUE(stored.IsOfflineActivated);
  EXPECT_TRUE(stored.IsActive);
  EXPECT_TRUE(stored.IsValid);

  // Seats are served from the stored licence, so an offline one must grant them without the
  // service. One user in an empty pool makes one device in use.
  auto seat = RegisterOrRenewFloatingUser(w().Storage, 21, "ann", "");
  ASSERT_TRUE(seat) << seat.error().Text();
  EXPECT_EQ(seat->FloatingInUseDevices, 1);
  // The synchronisation leaves it alone (nothing reaches the service: see TearDown).
  EXPECT_TRUE(w().Licensing->CheckAllLicenses());

  // A later activation file replaces the stored licence.
  json entry = testing::LicenseFileEntry(21, "prod", "K-1");
  // A changed limit and an unchanged count together show that the second file replaced the row of
  // licence 21 and did not add another.
  entry["max_activations"] = 7;
  Upload(entry);
  EXPECT_EQ(w().Stored(21).MaxActivations, 7);
  EXPECT_EQ(w().StoredCount(), 1u);
}

// Uploading the activation file of a stored licence again replaces its document but keeps what
// clients consumed and the service has not been told yet.
TEST_F(OfflineTest, AnActivationFileUploadedAgainKeepsUnreportedConsumption) {
  // The same entry is uploaded twice, so the second file knows nothing of the 40 and 7 used in
  // between; they have to be carried over from the stored licence.
  const json entry = testing::ConsumptionFileEntry(21, "prod", "K-1");
  Upload(entry);
  Consume(21, 40, 7);
  Upload(entry);
  auto stored = w().Stored(21);
  EXPECT_EQ(stored.LocalConsumptions, 40);
  EXPECT_EQ((*stored.GetFeature("f1"))->LocalConsumptions, 7);
}

TEST_F(OfflineTest, ABundleFileIsStoredWholeWithItsMembersLinked) {
  auto added = offline().ActivateBundleOffline(BundleFile(json::array(
      {testing::LicenseFileEntry(30, "suite", "B-1"), testing::LicenseFileEntry(31, "a", "B-1"),
       testing::LicenseFileEntry(32, "b", "B-1")})));
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->BundleLicenseID, 30);
  EXPECT_EQ(added->LicenseIDs, (std::vector<std::int64_t>{31, 32}));
  auto bundle = w().Stored(30);
  EXPECT_TRUE(bundle.IsBundle);
  EXPECT_TRUE(bundle.IsOfflineActivated);
  EXPECT_EQ(bundle.Key, "B-1");
  EXPECT_EQ(bundle.BundleLicenses.size(), 2u);
  for (std::int64_t id : {31, 32}) {
    auto member = w().Stored(id);
    EXPECT_EQ(member.BundleLicenseId, 30) << id;
    EXPECT_TRUE(member.IsBundleActivated) << id;
    EXPECT_TRUE(member.IsOfflineActivated) << id;
    EXPECT_FALSE(member.IsBundle) << id;
    // Members carry the bundle's key, which is why a key alone does not say which of the three is
    // meant.
    EXPECT_EQ(member.Key, "B-1") << id;
  }
  EXPECT_EQ(w().StoredCount(), 3u);
}

TEST_F(OfflineTest, AnUpdateKeepsLocalConsumptionAndRestoresADeactivatedLicense) {
  // While clients' consumption is unreported the document keeps its counters; a document that is
  // not marked so takes the file's counters and its local consumption is applied again.
  for (bool dirty : {true, false}) {
    const std::int64_t id = dirty ? 21 : 22;
    const std::string key = dirty ? "K-1" : "K-2";
    Upload(testing::ConsumptionFileEntry(id, "prod", key));
    Consume(id, 5, 2);
    // Set after Consume so that recording the consumption cannot decide the flag.
    Edit(id, [&](license::LicenseData& data) { data.IsDirty = dirty; });
    // Makes the licence inactive, so that the update has something to restore.
    ASSERT_TRUE(offline().CreateOfflineDeactivationFile("prod", key));

    json entry = testing::UpdateFileEntry(testing::ConsumptionFileEntry(id, "prod", key));
    entry["max_activations"] = 9;
    // The stored total is 10; a different one in the file shows which side's counters win.
    entry["total_consumptions"] = 20;
    auto updated = offline().OfflineUpdate(File(entry));
    ASSERT_TRUE(updated) << updated.error().Text();
    EXPECT_EQ(*updated, id);
    auto stored = w().Stored(id);
    EXPECT_EQ(stored.LocalConsumptions, 5) << dirty;
    EXPECT_EQ((*stored.GetFeature("f1"))->LocalConsumptions, 2) << dirty;
    // Local consumption is 5 in both rounds. Marked dirty, the stored total of 10 stands against
    // the file's 20; not marked, 20 is taken and the 5 are kept beside it as local consumption,
    // not added to the total.
    EXPECT_EQ(stored.TotalConsumptions, dirty ? 10 : 20);
    EXPECT_EQ(stored.MaxActivations, 9);
    EXPECT_TRUE(stored.IsActive);
    EXPECT_TRUE(stored.IsEnabled);
    EXPECT_TRUE(stored.IsValid);
    EXPECT_TRUE(stored.IsOfflineActivated);
  }
}

TEST_F(OfflineTest, ABundleUpdateRefreshesTheBundleAndItsMembersAndKeepsTheirConsumption) {
  json entries = json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                              testing::ConsumptionFileEntry(31, "a", "B-1"),
                              testing::LicenseFileEntry(32, "b", "B-1")});
  UploadBundle(entries);
  Consume(31, 3, 1);
  json update = json::array();
  // Gives the entries limits of 5, 6 and 7, so that licences 30, 31 and 32 can be told apart and a
  // mix-up of members would show.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    json entry = testing::UpdateFileEntry(entries[i]);
    entry["max_activations"] = 5 + static_cast<int>(i);
    update.push_back(entry);
  }
  auto updated = offline().OfflineBundleUpdate(File(update));
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->BundleLicense.ID, 30);
  EXPECT_EQ(updated->BundleLicense.MaxActivations, 5);
  ASSERT_EQ(updated->Licenses.size(), 2u);
  EXPECT_EQ(updated->Licenses[0].ID, 31);
  EXPECT_EQ(updated->Licenses[1].MaxActivations, 7);
  auto bundle = w().Stored(30);
  EXPECT_TRUE(bundle.IsBundle);
  EXPECT_EQ(bundle.MaxActivations, 5);
  auto member = w().Stored(31);
  EXPECT_EQ(member.MaxActivations, 6);
  EXPECT_EQ(member.LocalConsumptions, 3);
  EXPECT_EQ((*member.GetFeature("f1"))->LocalConsumptions, 1);
  EXPECT_EQ(member.BundleLicenseId, 30);
  // The update entries are made from plain licence entries, so the tie to the bundle has to hold
  // without the test putting it into the file.
  EXPECT_TRUE(member.IsBundleActivated);
  EXPECT_EQ(w().Stored(32).MaxActivations, 7);
}

TEST_F(OfflineTest, BadFilesAreRefusedAndLeaveTheStoreExactlyAsItWas) {
  Upload(testing::ConsumptionFileEntry(21, "prod", "K-1"));
  Consume(21, 5, 2);
  const json bundle = json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                                   testing::LicenseFileEntry(31, "a", "B-1"),
                                   testing::LicenseFileEntry(32, "b", "B-1")});
  UploadBundle(bundle);
  const json licence = testing::LicenseFileEntry(21, "prod", "K-1");
  // Takes the entry by value, so `licence` and `bundle` stay intact for the cases after it.
  auto with = [](json entry, const std::string& key, json value) {
    entry[key] = std::move(value);
    return entry;
  };
  // `index` picks the entry and `id` is set on top, which lets a case name a licence that is not
  // stored, 98 or 99. The limit of 9 would show in the snapshot if an update were saved before a
  // later entry failed.
  auto updated = [&](std::size_t index, std::int64_t id) {
    json entry = testing::UpdateFileEntry(bundle[index]);
    entry["id"] = id;
    entry["max_activations"] = 9;
    return entry;
  };
  // The truncated case cuts this at size / 8 * 4, about half, rounded down to a multiple of 4:
  // 1000 characters give 500. Whole groups of Base64 still decode, so it is the broken JSON that
  // has to be noticed.
  const std::string full = File(licence);
  // Valid in syntax, but 40000 levels deep: code that recurses once per level could exhaust the
  // stack, so the depth has to be refused.
  const std::string deep_array = std::string(40000, '[') + std::string(40000, ']');
  // Here the outer object has the id and product code of a licence and the 5000 levels sit inside
  // one member, so a look at the top level would not find them.
  const std::string deep_member =
      R"({"id":21,"product_details":{"short_code":"prod"},"metadata":)" + std::string(5000, '[') +
      std::string(5000, ']') + "}";
  const std::string invalid = "License file is not valid or could not be decoded";
  // For a bundle update this message means that the text decoded but its content could not be
  // read; bad Base64 is still reported with `invalid`.
  const std::string bad_bundle = "failed to unmarshal bundle refresh file";
  // Tells which of the four entry points gets the file. A text can be good for one and refused by
  // another, as an update file is when uploaded as an activation.
  enum class Via { kLicense, kBundle, kUpdate, kBundleUpdate };
  struct Case {
    std::string name;
    Via via;
    std::string file;
    std::string code;
    std::string message;
  };
  // Codes show how far a file got: "invalid_license_data" for what cannot be read, a configuration
  // error for a missing product code, "internal_error" for an id of 0. In several lists the bad
  // entry comes after good ones with a changed limit, so saving entry by entry would leave a
  // trace.
  const std::vector<Case> cases = {
      {"not base64", Via::kLicense, "this is not base64!", "invalid_license_data", invalid},
      {"not JSON", Via::kLicense, testing::EncodeBase64(R"({"id": 21,)"), "invalid_license_data",
       invalid},
      {"truncated", Via::kLicense, full.substr(0, full.size() / 8 * 4), "invalid_license_data",
       invalid},
      {"a list", Via::kLicense, File(json::array({licence})), "invalid_license_data", invalid},
      {"nested absurdly deep", Via::kLicense, testing::EncodeBase64(deep_array),
       "invalid_license_data", invalid},
      {"a member nested absurdly deep", Via::kLicense, testing::EncodeBase64(deep_member),
       "invalid_license_data", invalid},
      {"an id of the wrong type", Via::kLicense, File(with(licence, "id", "twenty-one")),
       "invalid_license_data", invalid},
      {"a file member of the wrong type", Via::kLicense, File(with(licence, "user_name", 5)),
       "invalid_license_data", invalid},
      {"a date in another form", Via::kLicense, File(with(licence, "date", "2026-12-16T09:00:00Z")),
       "invalid_license_data", invalid},
      {"an update file", Via::kLicense, File(testing::UpdateFileEntry(licence)),
       "invalid_license_data", invalid},
      {"no product code", Via::kLicense,
       File(with(licence, "product_details", json{{"short_code", ""}})),
       "license_manager_configuration_error", "license client configuration is incomplete"},
      {"no licence id", Via::kLicense, File(with(licence, "id", 0)), "internal_error",
       "Unexpected server error."},
      {"a bundle with an unreadable member", Via::kBundle,
       BundleFile(json::array({bundle[0], with(bundle[1], "id", "x")})), "invalid_license_data",
       invalid},
      {"a licence file as a bundle", Via::kBundle, full, "empty_bundle",
       "No licenses found in provided bundle file"},
      {"a bundle that is not base64", Via::kBundle, "%%%%", "invalid_license_data", invalid},
      {"licenses that are no list", Via::kBundle, File(json{{"licenses", "all"}}),
       "invalid_license_data", invalid},
      {"a bundle member without an id", Via::kBundle,
       BundleFile(json::array(
           {with(bundle[0], "max_activations", 9), bundle[1], with(bundle[2], "id", 0)})),
       "internal_error", "Unexpected server error."},
      {"a bundle licence without an id", Via::kBundle,
       BundleFile(json::array({with(bundle[0], "id", 0), bundle[1]})), "internal_error",
       "Unexpected server error."},
      {"a bundle without its code", Via::kBundle,
       BundleFile(json::array({with(bundle[0], "product_details", json::object())})),
       "license_manager_configuration_error", "license client configuration is incomplete"},
      {"an update that is not base64", Via::kUpdate, "@@@@", "invalid_license_data", invalid},
      {"an update that is a list", Via::kUpdate, File(json::array({updated(0, 30)})),
       "invalid_license_data", invalid},
      {"an update of the wrong type", Via::kUpdate,
       File(with(testing::UpdateFileEntry(licence), "license_active", "yes")),
       "invalid_license_data", invalid},
      {"an update of a licence not stored", Via::kUpdate,
       File(testing::UpdateFileEntry(testing::LicenseFileEntry(99, "prod", "K-9"))),
       "license_not_found", "License with the provided license ID not found"},
      {"a bundle update that is not base64", Via::kBundleUpdate, "****", "invalid_license_data",
       invalid},
      {"a bundle update that is not JSON", Via::kBundleUpdate, testing::EncodeBase64("[{"),
       "invalid_bundle", bad_bundle},
      {"a licence update as a bundle update", Via::kBundleUpdate, File(updated(0, 30)),
       "invalid_bundle", bad_bundle},
      {"a bundle update with an unreadable entry", Via::kBundleUpdate,
       File(json::array({updated(0, 30), with(updated(1, 31), "id", "31")})), "invalid_bundle",
       bad_bundle},
      {"a bundle update nested absurdly deep", Via::kBundleUpdate,
       testing::EncodeBase64(deep_array), "invalid_bundle", bad_bundle},
      {"a bundle update of the bundle alone", Via::kBundleUpdate,
       File(json::array({updated(0, 30)})), "invalid_bundle", "not enough licenses in a bundle"},
      {"a bundle update with a member not stored", Via::kBundleUpdate,
       File(json::array({updated(0, 30), updated(1, 31), updated(2, 99)})), "license_not_found",
       "License with the provided license ID not found"},
      {"a bundle update of a bundle not stored", Via::kBundleUpdate,
       File(json::array({updated(0, 98), updated(1, 31)})), "license_not_found",
       "License with the provided license ID not found"},
  };
  // One snapshot serves the whole table, because a case that passes leaves the store equal to it.
  // It is taken with 5 and 2 unreported on licence 21.
  const auto before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.via) {
      case Via::kLicense:
        testing::ExpectError(offline().ActivateLicenseOffline(c.file), c.code, c.message);
        break;
      case Via::kBundle:
        testing::ExpectError(offline().ActivateBundleOffline(c.file), c.code, c.message);
        break;
      case Via::kUpdate:
        testing::ExpectError(offline().OfflineUpdate(c.file), c.code, c.message);
        break;
      case Via::kBundleUpdate:
        testing::ExpectError(offline().OfflineBundleUpdate(c.file), c.code, c.message);
        break;
    }
    // Inside the loop, so a change is blamed on the case that made it.
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(OfflineTest, AnUpdateThatNoLongerFitsItsLocalConsumptionChangesNothing) {
  Upload(testing::ConsumptionFileEntry(21, "prod", "K-1"));
  Consume(21, 5);
  // Needed for the refusal: a dirty licence would keep its own counters, and the local 5 would not
  // be applied again to the file's.
  Edit(21, [](license::LicenseData& data) { data.IsDirty = false; });
  const auto before = Snapshot();
  // The 12 passed here makes a file that the local 5 no longer fit into; in the update test above
  // the same 5 are accepted.
  json entry = testing::UpdateFileEntry(testing::ConsumptionFileEntry(21, "prod", "K-1", 12));
  testing::ExpectError(offline().OfflineUpdate(File(entry)), "license_not_enough_consumptions",
                       "Not enough consumptions left");
  EXPECT_EQ(Snapshot(), before);

  // In a bundle, the whole update is refused: the bundle's own licence stays as it was too.
  json entries = json::array({testing::LicenseFileEntry(30, "suite", "B-1"),
                              testing::ConsumptionFileEntry(31, "a", "B-1")});
  UploadBundle(entries);
  Consume(31, 5);
  Edit(31, [](license::LicenseData& data) { data.IsDirty = false; });
  const auto bundle_before = Snapshot();
  json update =
      json::array({testing::UpdateFileEntry(entries[0]),
                   testing::UpdateFileEntry(testing::ConsumptionFileEntry(31, "a", "B-1", 12))});
  // The bundle's licence comes first and has no local consumption to refuse it, so a 9 in the
  // store would show that it was saved before member 31 failed.
  update[0]["max_activations"] = 9;
  testing::ExpectError(offline().OfflineBundleUpdate(File(update)),
                       "license_not_enough_consumptions", "Not enough consumptions left");
  EXPECT_EQ(Snapshot(), bundle_before);
}

}  // namespace
}  // namespace quorvel::core
