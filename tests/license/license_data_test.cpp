/*
 * Pins the JSON form of a licence document in both directions. Fixtures or inline texts go through
 * UnmarshalLicenseData into a LicenseData, and MarshalLicenseData writes that back; written
 * results are compared as text, so key order, nulls and left-out keys count as much as the values.
 * Read and RoundTrip are the shared path and turn a failed read into a test failure that carries
 * the reader's message. Other tests look at the error texts, at what copies and clones share, at
 * the response wrapper and at nested records by themselves.
 */
#include "license/license_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorvel::license {
namespace {

// A file that cannot be opened fails the test by name without ending it: the fatal ASSERT macros
// need a void function, so this one goes on and returns an empty string.
std::string ReadFixture(const std::string& name) {
  std::ifstream file(std::string(QUORVEL_LICENSE_FIXTURES) + "/" + name);
  EXPECT_TRUE(file.good()) << name;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The fixture's own text without its layout; keys stay in the order the file has them.
std::string Compact(const std::string& text) { return nlohmann::ordered_json::parse(text).dump(); }

// When reading fails, the failure is recorded with the input and the reader's error, and the
// caller gets a default LicenseData, so that helpers can chain on the result.
LicenseData Read(std::string_view text) {
  auto data = UnmarshalLicenseData(text);
  EXPECT_TRUE(data.has_value()) << text << "\n" << (data ? "" : data.error().Text());
  return data ? std::move(*data) : LicenseData{};
}

// A text that cannot be read therefore gives one failure in Read and then the text of an empty
// document here, which usually fails the caller's comparison as well.
std::string RoundTrip(std::string_view text) { return MarshalLicenseData(Read(text)); }

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The second check feeds the writer's own output back in: the layout of the input must not matter,
// and writing must settle after one pass. The third shows that the JSON value and the marshalled
// text agree, key order included.
TEST(LicenseDataFixtures, FullDocumentRoundTripsExactly) {
  const std::string text = ReadFixture("full.json");
  const std::string expected = Compact(text);
  EXPECT_EQ(RoundTrip(text), expected);
  EXPECT_EQ(RoundTrip(expected), expected);
  EXPECT_EQ(LicenseDataToJson(Read(text)).dump(), expected);
}

// A round trip cannot notice two keys that are swapped in the reader and the writer alike, so the
// values are checked member by member here.
TEST(LicenseDataFixtures, FullDocumentFieldsLandInTheirMembers) {
  const LicenseData data = Read(ReadFixture("full.json"));
  EXPECT_EQ(data.Key, "ABCD-EFGH-IJKL-MNOP");
  EXPECT_EQ(data.ProductCode, "cadpro");
  EXPECT_TRUE(data.IsDirty);
  EXPECT_EQ(data.LocalConsumptions, -3);
  ASSERT_TRUE(data.LastCheckDate.has_value());
  // The offset is kept beside the instant, or the round trip could not write the same text: +01:00
  // is 3600 seconds, and a fraction of .12 seconds is 120,000,000 nanoseconds.
  EXPECT_EQ(data.LastCheckDate->offset_seconds, 3600);
  EXPECT_EQ(data.LastCheckDate->nanos, 120'000'000);
  EXPECT_FALSE(data.GracePeriodStartDate.has_value());
  ASSERT_TRUE(data.CustomFields.has_value());
  ASSERT_EQ(data.CustomFields->size(), 2u);
  EXPECT_EQ((*data.CustomFields)[1].DataType, "number");
  EXPECT_EQ(data.UserData.at("ticket"), "OPS-1187");
  EXPECT_EQ(data.Metadata->at("contract")["tier"], 2);
  EXPECT_EQ(data.ID, 90211);
  EXPECT_EQ(data.ValidityPeriod->offset_seconds, -5 * 3600);
  EXPECT_FALSE(data.MaintenancePeriod.has_value());
  EXPECT_EQ(data.ConsumptionPeriod, "monthly");
  EXPECT_FALSE(data.IsFloatingCloud);
  EXPECT_TRUE(data.IsFloating);
  EXPECT_EQ(data.MaxFloatingUsers, 25);
  EXPECT_EQ(data.FloatingInUseDevices, 2);
  EXPECT_EQ(data.TransferLimit, 5);
  EXPECT_EQ(data.SubscriptionGracePeriod, 24);
  EXPECT_EQ(data.Customer.City, "Göteborg");
  EXPECT_EQ(data.Customer.CustomerAccount->Id, 77);
  EXPECT_EQ(data.User->OrderId, 66);
  EXPECT_EQ(data.ProductDetails.ShortCode, "cadpro");
  // Empty is not the same as absent for this field: the writer keeps "validity_period":"" but
  // leaves the key out when it was missing or null. The installation file's size of 0 below
  // follows the same rule.
  EXPECT_EQ(data.ProductDetails.ValidityPeriod, "");
  EXPECT_EQ(data.InstallationFile->InstallationFileUrl,
            "https://downloads.example.org/cadpro-4.2.1.msi");
  EXPECT_EQ(data.InstallationFile->Size, 0);
  EXPECT_EQ(data.Size, "148 MB");
  EXPECT_EQ(data.Company->ID, 7);

  // Fatal on purpose, since the next lines index into the list.
  ASSERT_EQ(data.LicenseFeatures->size(), 2u);
  // The list holds its features through pointers, hence the second dereference;
  // CopiesShareFeaturesClonesDoNot depends on this.
  const LicenseFeature& render = *(*data.LicenseFeatures)[0];
  EXPECT_EQ(render.LocalConsumptions, 7);
  EXPECT_EQ(render.ConsumptionPeriod, "annualy");
  EXPECT_FALSE(render.FloatingStartDateTime.has_value());
  const LicenseFeature& simulate = *(*data.LicenseFeatures)[1];
  EXPECT_FALSE(simulate.IsFloating);
  EXPECT_TRUE(simulate.IsOfflineFloating);
  EXPECT_EQ(simulate.FloatingUsers, 4);
  EXPECT_EQ(simulate.FloatingInUseCount, 1);
  EXPECT_EQ(simulate.FloatingEndDateTime->offset_seconds, 3600);
  EXPECT_FALSE(simulate.ConsumptionPeriod.has_value());

  ASSERT_EQ(data.Variables.size(), 2u);
  EXPECT_TRUE(data.Variables[0].NeedUpdate);
  EXPECT_EQ(data.Variables[0].DeviceId, 5512);
  // A time that was never set is the zero time, which goes out as "0001-01-01T00:00:00Z" and not
  // as null.
  EXPECT_TRUE(data.Variables[1].CreatedAt.IsZero());

  ASSERT_EQ(data.BundleLicenses.size(), 1u);
  // A bundle member is a whole LicenseData of its own, with its own features and customer, so each
  // rule for the outer document is applied again one level down.
  const LicenseData& member = data.BundleLicenses[0];
  EXPECT_TRUE(member.IsBundleActivated);
  EXPECT_EQ(member.BundleLicenseId, 90211);
  // Set but empty, in contrast to the customer's metadata on the next line, which was never set.
  EXPECT_TRUE(member.CustomFields.has_value() && member.CustomFields->empty());
  EXPECT_FALSE(member.Customer.Metadata.has_value());
  const LicenseFeature& exporting = *(*member.LicenseFeatures)[0];
  EXPECT_TRUE(exporting.IsFloating);
  EXPECT_FALSE(exporting.IsOfflineFloating);
}

TEST(LicenseDataFixtures, MinimalDocumentWritesEveryAlwaysWrittenKey) {
  // The comparison covers the whole text, so a new key, a moved key or a changed default fails
  // here. Only id, license_type, is_floating and floating_users differ from the defaults; a key
  // that is dropped when empty, such as license_key, must not appear.
  EXPECT_EQ(
      RoundTrip(ReadFixture("minimal.json")),
      R"({"policy_id":0,"custom_fields":null,"metadata":null,"id":42,"license_active":false,)"
      R"("license_enabled":false,"is_expired":false,"license_type":"subscription",)"
      R"("start_date":null,"trial_days":0,"validity_period":null,"maintenance_period":null,)"
      R"("allow_overages":false,"max_overages":0,"max_consumptions":0,"total_consumptions":0,)"
      R"("allow_unlimited_consumptions":false,"reset_consumption":false,)"
      R"("consumption_period":null,"is_floating_cloud":false,"is_floating":true,)"
      R"("floating_timeout":0,"floating_in_use_devices":0,"floating_users":3,)"
      R"("max_borrow_time":0,"prevent_vm":false,"is_air_gapped":false,"times_activated":0,)"
      R"("max_activations":0,"transfer_count":0,"max_transfers":0,"is_borrowed":false,)"
      R"("grace_period":0,"customer":{"email":"","first_name":"","last_name":"",)"
      R"("company_name":"","phone":"","reference":"","address":"","postcode":"","city":"",)"
      R"("country":"","state":"","metadata":null},"product_details":{"product_id":0,)"
      R"("product_name":"","short_code":"","authorization_method":"","metadata":null,)"
      R"("company_id":0},"channel":"","enable_maintenance_period":false,"environment":"",)"
      R"("eula_link":"","hash_md5":"","is_hardware_key_auth":false,"release_date":"",)"
      R"("release_notes_link":"","requires_version":"","size":"","version":"",)"
      R"("max_license_users":0,"allow_grace_period":false,"allow_unlimited_activations":false,)"
      R"("can_borrow":false,"device_id":0,"order_store_id":"","product_features":null})");
  // An empty document and the minimal one differ only in what the minimal one sets.
  EXPECT_EQ(MarshalLicenseData(LicenseData{}), RoundTrip("{}"));
}

// An unset optional is written as null and a set one without elements as [] or {}. Code that
// replaced null by an empty list on reading would lose that difference.
TEST(LicenseDataJson, NeverSetListsAndMapsAreNullSetButEmptyOnesAreEmpty) {
  LicenseData data;
  std::string text = MarshalLicenseData(data);
  EXPECT_TRUE(Contains(text, R"("product_features":null)"));
  EXPECT_TRUE(Contains(text, R"("custom_fields":null)"));
  EXPECT_TRUE(Contains(text, R"("metadata":null)"));

  data.LicenseFeatures.emplace();
  data.CustomFields.emplace();
  data.Metadata.emplace();
  data.ProductDetails.Metadata.emplace();
  text = MarshalLicenseData(data);
  EXPECT_TRUE(Contains(text, R"("product_features":[])"));
  // Searching for both keys in one piece also pins that metadata follows custom_fields directly.
  EXPECT_TRUE(Contains(text, R"("custom_fields":[],"metadata":{})"));
  // The document, its customer and its product details each write a metadata key; the key in front
  // picks out the one in the product details.
  EXPECT_TRUE(Contains(text, R"("authorization_method":"","metadata":{})"));

  // Both survive a round trip, and so does the difference between them.
  EXPECT_EQ(RoundTrip(text), text);
  EXPECT_FALSE(Read(R"({"product_features":null})").LicenseFeatures.has_value());
  EXPECT_TRUE(Read(R"({"product_features":[]})").LicenseFeatures.has_value());
}

// An omitted object and an empty one differ: "user":null leaves the key out, while "user":{}
// writes a user with its defaults. In the installation file an id of 0 is dropped but a size of 0
// is kept, and only a null or missing size disappears.
TEST(LicenseDataJson, OmittedWhenEmptyFieldsAppearOnlyWhenSet) {
  struct Case {
    const char* input;
    // A piece of the written text, not just a key: it may hold the value and the neighbouring
    // keys, which then pins the field's place too.
    const char* key;
    bool written;
  } cases[] = {
      {R"({"local_consumptions":0})", R"("local_consumptions")", false},
      {R"({"local_consumptions":-3})", R"("local_consumptions":-3)", true},
      {R"({"user_data":{}})", R"("user_data")", false},
      {R"({"variables":[]})", R"("variables")", false},
      {R"({"bundle_licenses":[]})", R"("bundle_licenses")", false},
      {R"({"last_check":null})", R"("last_check")", false},
      {R"({"user":null})", R"("user")", false},
      {R"({"user":{}})", R"("user":{"id":0,"email":"")", true},
      {R"({"company":{}})", R"("company":{"id":0})", true},
      {R"({"installation_file":{}})", R"("installation_file":{})", true},
      {R"({"product_details":{}})", R"("validity_period":"")", false},
      {R"({"product_details":{"validity_period":""}})", R"("company_id":0,"validity_period":"")",
       true},
      {R"({"product_details":{"validity_period":null}})", R"("validity_period":"")", false},
      {R"({"installation_file":{"size":0}})", R"("installation_file":{"size":0})", true},
      {R"({"installation_file":{"id":0,"size":null}})", R"("installation_file":{})", true},
      {R"({"product_features":[{"floating_timeout":0,"local_consumptions":0}]})",
       R"("local_consumptions")", false},
      {R"({"product_features":[{"local_consumptions":-1}]})",
       R"("total_consumptions":0,"local_consumptions":-1,"allow_overages")", true},
      {R"({"customer":{"customer_account":null}})", R"("customer_account")", false},
      {R"({"customer":{"customer_account":{}}})",
       R"("state":"","customer_account":{"code":"","id":0,"name":""},"metadata":null})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Contains(RoundTrip(c.input), c.key), c.written) << c.input;
  }
}

// For a feature, IsFloating belongs to the key is_floating_cloud and IsOfflineFloating to
// is_floating. Reader and writer must both keep this crossing: changing one side alone would swap
// the two flags on each round trip.
TEST(LicenseDataJson, FeatureFloatingFlagsUseTheKeysCrosswise) {
  LicenseFeature feature;
  feature.IsFloating = true;
  EXPECT_TRUE(Contains(ToJson(feature).dump(), R"("is_floating_cloud":true,"is_floating":false)"));

  // The reading direction: "is_floating":true must set IsOfflineFloating and leave IsFloating
  // false.
  const LicenseData data = Read(R"({"product_features":[{"code":"a","is_floating":true}]})");
  EXPECT_TRUE((*data.LicenseFeatures)[0]->IsOfflineFloating);
  EXPECT_FALSE((*data.LicenseFeatures)[0]->IsFloating);
  // The document's own flags are not crossed.
  EXPECT_TRUE(Read(R"({"is_floating":true})").IsFloating);
  EXPECT_TRUE(Read(R"({"is_floating_cloud":true})").IsFloatingCloud);
}

// The whole dump is compared, which also shows that a DeviceId of 0 is left out while created_at
// is written even for the zero time.
TEST(LicenseDataJson, DeviceVariableChangeFlagKeyIsCapitalised) {
  DeviceVariable variable;
  variable.NeedUpdate = true;
  variable.Name = "seat";
  EXPECT_EQ(ToJson(variable).dump(),
            R"({"NeedUpdate":true,"name":"seat","created_at":"0001-01-01T00:00:00Z"})");
  const LicenseData data = Read(R"({"variables":[{"NeedUpdate":true},{"need_update":true}]})");
  EXPECT_TRUE(data.Variables[0].NeedUpdate);
  // A key in another spelling is ignored without an error, so the flag keeps its default.
  EXPECT_FALSE(data.Variables[1].NeedUpdate);
}

// How each kind of value is checked is the field codec's (tests/base/json_fields_test.cpp); these
// pin the kinds and paths of the document's own fields.
TEST(LicenseDataJson, WrongTypesMakeTheDocumentUnreadable) {
  // The path in a message joins object keys with dots and gives list positions from 0 in brackets:
  // the bad id in the second feature is "product_features[1].id". A document that is not an object
  // at all has no path to name.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"id":"12"})", R"(cannot read "id": expected an integer, found a string)"},
      {R"({"is_valid":1})", R"(cannot read "is_valid": expected a boolean, found an integer)"},
      {R"({"license_key":5})", R"(cannot read "license_key": expected a string, found an integer)"},
      {R"({"last_check":5})",
       R"(cannot read "last_check": expected an RFC 3339 time string, found an integer)"},
      {R"({"product_features":{}})",
       R"(cannot read "product_features": expected an array, found an object)"},
      {R"({"product_features":[{"code":"a"},{"id":"x"}]})",
       R"(cannot read "product_features[1].id": expected an integer, found a string)"},
      {R"({"customer":[]})", R"(cannot read "customer": expected an object, found an array)"},
      {R"({"customer":{"customer_account":{"id":true}}})",
       R"(cannot read "customer.customer_account.id": expected an integer, found a boolean)"},
      {R"({"user_data":{"a":1}})",
       R"(cannot read "user_data.a": expected a string, found an integer)"},
      {R"({"metadata":[]})", R"(cannot read "metadata": expected an object, found an array)"},
      {R"({"installation_file":"https://x/y.msi"})",
       R"(cannot read "installation_file": expected an object, found a string)"},
      {R"({"bundle_licenses":[{"product_features":[{"floating_end":"tomorrow"}]}]})",
       R"(cannot read "bundle_licenses[0].product_features[0].floating_end": )"
       R"(parsing time "tomorrow": not an RFC 3339 date and time)"},
      {"null", "expected a JSON object, found null"},
  };
  for (const auto& c : cases) {
    auto data = UnmarshalLicenseData(c.input);
    // Must be fatal, because the lines below take the error out of the result.
    ASSERT_FALSE(data.has_value()) << c.input;
    EXPECT_FALSE(data.error().IsStructured());
    EXPECT_EQ(data.error().Text(), c.error) << c.input;
  }
}

// Copying a LicenseData copies the pointers to its features, so a write through the copy reaches
// the original even though that is const. Clone makes new features, also inside the bundle
// members.
TEST(LicenseDataCopies, CopiesShareFeaturesClonesDoNot) {
  const LicenseData original = Read(ReadFixture("full.json"));
  LicenseData shared = original;
  (*shared.LicenseFeatures)[0]->LocalConsumptions = 99;
  // From here on the original holds 99 and no longer the fixture's 7, which is why the check after
  // the clone's write expects 99.
  EXPECT_EQ((*original.LicenseFeatures)[0]->LocalConsumptions, 99);

  LicenseData clone = original.Clone();
  (*clone.LicenseFeatures)[0]->LocalConsumptions = 1;
  (*clone.BundleLicenses[0].LicenseFeatures)[0]->Name = "changed";
  EXPECT_EQ((*original.LicenseFeatures)[0]->LocalConsumptions, 99);
  EXPECT_EQ((*original.BundleLicenses[0].LicenseFeatures)[0]->Name, "Export");
  // Emptying the clone's list shows that the list itself is separate too, not only the features in
  // it.
  clone.LicenseFeatures->clear();
  EXPECT_EQ(original.LicenseFeatures->size(), 2u);
  // Apart from that independence a clone is the same document.
  EXPECT_EQ(MarshalLicenseData(original.Clone()), MarshalLicenseData(original));
}

// The response adds no wrapping object: the sum follows the document's last key in the same
// object, and a sum of 0 is left out, giving exactly the document's own text.
TEST(LicenseResponseJson, DocumentKeysAtTopLevelThenTheConsumptionSum) {
  const LicenseData data = Read(ReadFixture("minimal.json"));
  std::string document = MarshalLicenseData(data);
  EXPECT_EQ(MarshalLicenseResponse({data, 0}), document);
  // Takes off the closing brace so that the sum can be added as one more key before a new one.
  document.pop_back();
  const std::string with_sum = document + R"(,"total_local_consumptions":-9})";
  EXPECT_EQ(MarshalLicenseResponse({data, -9}), with_sum);

  auto back = UnmarshalLicenseResponse(with_sum);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ConsumptionSum, -9);
  EXPECT_EQ(back->License.MaxFloatingUsers, 3);
}

TEST(NestedRecords, ReadAndWriteOnTheirOwn) {
  ProductDetails details;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"short_code":"p","prevent_vm":true})"), details)
                  .has_value());
  EXPECT_EQ(ToJson(details).dump(),
            R"({"product_id":0,"product_name":"","short_code":"p","authorization_method":"",)"
            R"("metadata":null,"company_id":0,"prevent_vm":true})");
  // Read by itself, a record reports paths from its own root: "product_id", without a
  // "product_details." in front.
  auto bad = FromJson(nlohmann::json::parse(R"({"product_id":"7"})"), details);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(cannot read "product_id": expected an integer, found a string)");
  EXPECT_EQ(ToJson(InstallationFileResponse{}).dump(), "{}");
}

}  // namespace
}  // namespace quorvel::license
