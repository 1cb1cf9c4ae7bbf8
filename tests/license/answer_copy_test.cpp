// The records exchanged with the licensing service, and copying its answers into a document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "license/license_data.h"
#include "license/service_records.h"
#include "support/temp_dir.h"

namespace quorvel::license {
namespace {

// Runs JSON text through the record codec and checks the records, the text written back and the
// document an answer is copied into. Read and ReadError parse a text, pass it to FromJson and
// return the record or the error text, so a test states its input in the form the service uses.
// The request and answer tests compare key order and presence as strings. The copy tests start
// from LocalDocument, whose values differ from those of kFullAnswer, and pass a fixed time to an
// update call, so a value found afterwards tells which side it came from.
template <typename T>
T Read(std::string_view text) {
  // Default-initialised, so the zeros and false values the tests expect for absent members must
  // come from the record types themselves.
  T record;
  // parse throws on malformed JSON, so a typo in a test's text ends the test with an exception and
  // never reaches FromJson's own error.
  auto read = FromJson(nlohmann::json::parse(text), record);
  // An ASSERT would not compile here, because it returns without a value and Read must return a
  // record. After a failure the caller therefore goes on with the record as FromJson left it.
  EXPECT_TRUE(read.has_value()) << text << "\n" << (read ? "" : read.error().Text());
  return record;
}

// Returns "no error" for a successful read, so a case that should have failed shows up as a text
// mismatch, and error() is not called on a result that holds a value.
template <typename T>
std::string ReadError(std::string_view text) {
  T record;
  auto read = FromJson(nlohmann::json::parse(text), record);
  return read ? std::string("no error") : std::string(read.error().Text());
}

// Builds expected times. A text that cannot be parsed fails the test and gives a default Time, so
// the empty result is not dereferenced.
Time At(std::string_view rfc3339) {
  auto parsed = ParseRFC3339(rfc3339);
  EXPECT_TRUE(parsed.has_value()) << rfc3339;
  return parsed ? *parsed : Time{};
}

// ---- Requests ----

TEST(ServiceRecords, RequestsWriteExactlyTheMembersSet) {
  // Four members are set; the others must be missing from the text altogether, not written as
  // empty strings or null.
  ActivationRequest activation;
  activation.LicenseKey = "K-1";
  activation.Product = "prod";
  activation.HardwareId = "dev-1";
  activation.AppVer = "qv_v2.5.1";

  // With thirteen members set, the expected text fixes the order of all these keys among
  // themselves. With fewer set, a swap of two keys could go unseen.
  ActivationRequest every;
  every.HardwareId = "h";
  every.Product = "p";
  every.LicenseKey = "k";
  every.Username = "u";
  every.Password = "pw";
  every.OsVersion = "os";
  every.Hostname = "host";
  every.Ip = "10.0.0.1";
  every.AppVer = "a";
  every.SdkVersion = "s";
  every.IsVm = "no";
  every.VmInfo = "vi";
  every.MacAddress = "m";

  // Consumptions, MaxOverages and AllowOverages keep their defaults, and the expected text has no
  // key for them: a consumption of zero is left out, not sent as 0.
  ConsumptionRequest nothing_to_report;
  nothing_to_report.HardwareId = "dev-1";
  nothing_to_report.Product = "prod";
  nothing_to_report.LicenseKey = "K-1";
  nothing_to_report.Event = {"consumption_add"};

  ConsumptionRequest no_events = nothing_to_report;
  no_events.Event.clear();

  // The amount -3 must go out as it is. A member is left out for being zero, not for being less
  // than one.
  ConsumptionRequest overages = nothing_to_report;
  overages.Consumptions = -3;
  overages.MaxOverages = 4;
  overages.AllowOverages = true;
  overages.Event = {"offline_floating_consumptions_sync"};

  FeatureConsumptionRequest feature;
  feature.LicenseKey = "K-1";
  feature.Feature = "f1";
  feature.Consumptions = 2;
  feature.Event = {"consumption_add"};

  // Nothing is set, so the expected text shows that event is the one member of this request
  // written whatever it holds.
  FeatureConsumptionRequest empty_feature;

  struct Case {
    const char* name;
    // ordered_json keeps keys in the order of insertion, while plain nlohmann::json sorts them.
    // The string comparison below depends on this type.
    nlohmann::ordered_json written;
    const char* expected;
  };
  // The deactivation row views the activation through its LicenseRequest base, and app_ver drops
  // out although it is set: the static type decides what ToJson writes.
  const Case cases[] = {
      {"activation", ToJson(activation),
       R"({"hardware_id":"dev-1","product":"prod","license_key":"K-1","app_ver":"qv_v2.5.1"})"},
      {"every activation member, base members first", ToJson(every),
       R"({"hardware_id":"h","product":"p","license_key":"k","username":"u","password":"pw",)"
       R"("os_version":"os","hostname":"host","ip":"10.0.0.1","app_ver":"a","sdk_version":"s",)"
       R"("is_vm":"no","vm_info":"vi","mac_address":"m"})"},
      {"deactivation", ToJson(static_cast<const LicenseRequest&>(activation)),
       R"({"hardware_id":"dev-1","product":"prod","license_key":"K-1"})"},
      {"no consumption, no overages", ToJson(nothing_to_report),
       R"({"hardware_id":"dev-1","product":"prod","license_key":"K-1","event":["consumption_add"]})"},
      {"no events still sends the list", ToJson(no_events),
       R"({"hardware_id":"dev-1","product":"prod","license_key":"K-1","event":[]})"},
      {"negative consumption and overages", ToJson(overages),
       R"({"hardware_id":"dev-1","product":"prod","license_key":"K-1","consumptions":-3,)"
       R"("max_overages":4,"allow_overages":true,"event":["offline_floating_consumptions_sync"]})"},
      {"feature consumption", ToJson(feature),
       R"({"license_key":"K-1","feature":"f1","consumptions":2,"event":["consumption_add"]})"},
      {"empty feature consumption", ToJson(empty_feature), R"({"event":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected) << c.name;

  // What a stand-in service reads back is what was sent.
  auto read = Read<ConsumptionRequest>(ToJson(overages).dump());
  EXPECT_EQ(read.LicenseKey, "K-1");
  EXPECT_EQ(read.Consumptions, -3);
  EXPECT_EQ(read.MaxOverages, 4);
  EXPECT_TRUE(read.AllowOverages);
  EXPECT_EQ(read.Event, std::vector<std::string>{"offline_floating_consumptions_sync"});
}

// ---- Answers ----

TEST(ServiceRecords, BaseAnswerReadsEveryKindOfMember) {
  // some_future_member is a key the record does not have. It must be skipped without an error, or
  // a service that adds a member would make its answers unreadable to clients already in use.
  auto answer = Read<BaseLicenseResponse>(R"({
    "id": 9007199254740993, "validity_period": "2025-01-31T00:00:00Z", "maintenance_period": null,
    "hardware_id": "dev-1", "license_type": "consumption", "license_key": "K-1",
    "is_trial": true, "license_active": true,
    "product_features": [null, {"code": "f1", "local_consumptions": 4, "is_floating": true}],
    "custom_fields": [{"name": "n", "data_type": "text", "value": "v"}],
    "customer": {"email": "a@b.c", "customer_account": {"code": "acc", "id": 3, "name": "Acc"}},
    "consumption_period": null, "floating_timeout": 30, "floating_in_use": true,
    "user": {"id": 5, "email": "u@b.c", "license_id": 77},
    "product_details": {"short_code": "prod", "validity_period": null},
    "start_date": "2024-01-01T10:00:00+02:00", "metadata": {"x": [1, 2]},
    "device_id": 12, "borrowed_until": "2024-06-01T00:00:00Z", "bundle_license_id": 99,
    "date": "Tue Mar 05 2024 14:07:09 GMT+0100", "company": {"id": 8},
    "some_future_member": {"ignored": true}
  })");
  // This id is 2^53 + 1, which a double cannot hold. Read by way of floating point it would come
  // back as 9007199254740992.
  EXPECT_EQ(answer.Id, 9007199254740993);
  // Comparing an optional with a plain Time is false when the optional is empty, so this checks
  // presence and value at once.
  EXPECT_EQ(answer.ValidityPeriod, At("2025-01-31T00:00:00Z"));
  EXPECT_FALSE(answer.MaintenancePeriod.has_value());
  EXPECT_TRUE(answer.LicenseActive);
  ASSERT_TRUE(answer.ProductFeatures.has_value());
  ASSERT_EQ(answer.ProductFeatures->size(), 1u);  // the null entry is left out
  EXPECT_EQ(answer.ProductFeatures->at(0)->LocalConsumptions, 4);
  // The JSON key is is_floating, but the member it fills is IsOfflineFloating; a search for the
  // key's name will not lead to the member.
  EXPECT_TRUE(answer.ProductFeatures->at(0)->IsOfflineFloating);
  ASSERT_TRUE(answer.CustomFields.has_value());
  EXPECT_EQ(answer.CustomFields->at(0).DataType, "text");
  ASSERT_TRUE(answer.Customer.CustomerAccount.has_value());
  EXPECT_EQ(answer.Customer.CustomerAccount->Name, "Acc");
  EXPECT_FALSE(answer.ConsumptionPeriod.has_value());
  EXPECT_TRUE(answer.FloatingInUse);
  ASSERT_TRUE(answer.User.has_value());
  EXPECT_EQ(answer.User->LicenseId, 77);
  EXPECT_EQ(answer.ProductDetails.ShortCode, "prod");
  // 10:00 at +02:00 is 08:00 UTC, so both sides name the same instant although their texts carry
  // different offsets.
  EXPECT_EQ(answer.StartDate, At("2024-01-01T08:00:00Z"));
  ASSERT_TRUE(answer.Metadata.has_value());
  EXPECT_EQ(answer.Metadata->at("x"), nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(answer.BorrowedUntil, At("2024-06-01T00:00:00Z"));
  EXPECT_EQ(answer.BundleLicenseId, 99);
  // This key has a text form of its own, unlike the RFC 3339 times above: 14:07:09 at GMT+0100 is
  // 13:07:09 UTC.
  EXPECT_EQ(answer.Date, At("2024-03-05T13:07:09Z"));
  ASSERT_TRUE(answer.Company.has_value());
  EXPECT_EQ(answer.Company->ID, 8);

  // Absent members keep their empty values; absent and empty lists are told apart.
  auto bare = Read<BaseLicenseResponse>("{}");
  EXPECT_EQ(bare.Id, 0);
  EXPECT_FALSE(bare.CustomFields.has_value());
  EXPECT_FALSE(bare.User.has_value());
  EXPECT_FALSE(bare.Company.has_value());
  EXPECT_FALSE(bare.Date.has_value());
  EXPECT_FALSE(bare.ProductFeatures.has_value());
  auto empty_list = Read<BaseLicenseResponse>(R"({"custom_fields": []})");
  ASSERT_TRUE(empty_list.CustomFields.has_value());
  EXPECT_TRUE(empty_list.CustomFields->empty());
  // A null list reads like a missing one, not like [].
  EXPECT_FALSE(Read<BaseLicenseResponse>(R"({"custom_fields": null})").CustomFields.has_value());
}

TEST(ServiceRecords, BaseAnswerWritesInRecordOrder) {
  BaseLicenseResponse answer;
  answer.Id = 4;
  // Both lists are present but empty and must be written as []. Once they are reset further down,
  // the same keys must show null.
  answer.CustomFields = std::vector<CustomField>{};
  answer.ProductFeatures.emplace();
  answer.Date = At("2024-03-05T14:07:09+01:00");
  const std::string written = ToJson(answer).dump();
  // rfind with position 0 can match nowhere but at the start, so a result of 0 means that the text
  // begins with this fragment.
  EXPECT_EQ(
      written.rfind(R"({"id":4,"validity_period":null,"maintenance_period":null,)"
                    R"("hardware_id":"","license_type":"","license_key":"","is_trial":false,)",
                    0),
      0u)
      << written;
  EXPECT_NE(written.find(R"("license_active":false,"product_features":[],"custom_fields":[],)"),
            std::string::npos)
      << written;
  // The offset +01:00 is written back as given and not turned into UTC. The date is written as RFC
  // 3339, a form the reader refuses for this key, so a written answer that has a date is not valid
  // input for FromJson.
  EXPECT_NE(
      written.find(R"("max_license_users":0,"date":"2024-03-05T14:07:09+01:00","company":null})"),
      std::string::npos)
      << written;

  answer.Date.reset();
  answer.CustomFields.reset();
  answer.ProductFeatures.reset();
  const std::string without = ToJson(answer).dump();
  // Emptiness is written in two ways: an empty date loses its key, while an empty optional list
  // stays as null. Code that compares written answers must expect both.
  EXPECT_EQ(without.find(R"("date")"), std::string::npos) << without;
  EXPECT_NE(without.find(R"("product_features":null,"custom_fields":null)"), std::string::npos)
      << without;
}

TEST(ServiceRecords, AnswerDateOnlyInTheServiceForm) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // a part of the error, or null when read
  };
  // Both spellings of the day give the same instant. A null date is an error, whereas a null
  // maintenance_period simply reads as absent; leaving the key out is the way to send no date.
  const Case cases[] = {
      {"two-digit day", R"({"date":"Tue Mar 05 2024 14:07:09 GMT+0100"})", nullptr},
      {"one-digit day", R"({"date":"Tue Mar 5 2024 14:07:09 GMT+0100"})", nullptr},
      {"RFC 3339", R"({"date":"2024-03-05T13:07:09Z"})", "cannot read \"date\": failed to parse"},
      {"null", R"({"date":null})", "cannot read \"date\": failed to parse time"},
      {"a number", R"({"date":5})", "cannot read \"date\": failed to parse time"},
  };
  for (const auto& c : cases) {
    const std::string error = ReadError<BaseLicenseResponse>(c.text);
    if (c.error == nullptr) {
      EXPECT_EQ(error, "no error") << c.name;
      EXPECT_EQ(Read<BaseLicenseResponse>(c.text).Date, At("2024-03-05T13:07:09Z")) << c.name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST(ServiceRecords, WrongTypesMakeTheAnswerUnreadableAndLeaveTheRecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The error names the path to the offending member: an index for a list element, as in
  // product_features[0].code, and dots for nested records. A fraction such as 1.5 is refused for a
  // count instead of being cut to 1. A string under installation_file is wrong for an activation
  // answer, though a check answer carries exactly that.
  const Case cases[] = {
      {R"({"id":"12"})", R"(cannot read "id": expected an integer)"},
      {R"({"floating_users":1.5})", R"(cannot read "floating_users")"},
      {R"({"product_features":[{"code":5}]})", R"(cannot read "product_features[0].code")"},
      {R"({"customer":{"customer_account":{"id":"x"}}})",
       R"(cannot read "customer.customer_account.id")"},
      {R"({"custom_fields":{}})", R"(cannot read "custom_fields": expected an array)"},
      {R"({"license_active":"yes"})", R"(cannot read "license_active": expected a boolean)"},
      {R"({"installation_file":"https://files/x"})", R"(cannot read "installation_file")"},
      {R"([])", "expected a JSON object"},
      {R"(null)", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    ActivationResponse record;
    // Filled before the failing read. Most of these texts have no id, so a reader that reset the
    // record first, or assigned defaults for missing members, would leave 0 here in place of 41. A
    // caller may thus keep using its earlier record after an error.
    record.Id = 41;
    record.LicenseKey = "kept";
    auto read = FromJson(nlohmann::json::parse(c.text), record);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().Text().find(c.error), std::string::npos)
        << c.text << ": " << read.error().Text();
    EXPECT_EQ(record.Id, 41) << c.text;
    EXPECT_EQ(record.LicenseKey, "kept") << c.text;
  }
}

// CheckResponse has a LicenseActive of its own beside the one in BaseLicenseResponse, and the JSON
// key fills the outer one alone. Seen through a base reference the flag stays false even when the
// service sent true, so code that is handed just the base part of a check answer cannot learn the
// state from it.
TEST(ServiceRecords, CheckAnswerOuterLicenseActive) {
  struct Case {
    const char* text;
    bool active;
  };
  // In the last row license_active is missing and the flag stays false although license_enabled is
  // true: neither flag is derived from the other.
  const Case cases[] = {
      {R"({"id":1,"license_active":false,"license_enabled":true})", false},
      {R"({"id":1,"license_active":true,"license_enabled":true})", true},
      {R"({"id":1,"license_enabled":true})", false},
  };
  for (const auto& c : cases) {
    auto check = Read<CheckResponse>(c.text);
    EXPECT_EQ(check.LicenseActive, c.active) << c.text;
    EXPECT_FALSE(static_cast<const BaseLicenseResponse&>(check).LicenseActive) << c.text;
    EXPECT_TRUE(check.LicenseEnabled) << c.text;
  }

  // Written once, at the outer place, after the installation-file members.
  CheckResponse check;
  check.LicenseActive = true;
  check.FullLink = "https://files/full";
  // A size of 0 is a value in its own right and must be written, while file members that were not
  // set, such as the version, leave no key behind.
  check.Size = 0;
  const std::string written = ToJson(check).dump();
  // The first and last find agree when the key occurs once, but also when it is missing; the next
  // check proves that it is there.
  EXPECT_EQ(written.find(R"("license_active")"), written.rfind(R"("license_active")")) << written;
  EXPECT_NE(written.find(R"("company":null,"full_link":"https://files/full","size":0,)"
                         R"("license_active":true,"license_enabled":false})"),
            std::string::npos)
      << written;
  // The text can be read back because Date was left empty. With a date in it, the RFC 3339 form
  // would be refused.
  auto again = Read<CheckResponse>(written);
  EXPECT_TRUE(again.LicenseActive);
  EXPECT_EQ(again.Size, 0);
}

TEST(ServiceRecords, CheckAndConsumptionAnswerMembers) {
  // In a check answer the file's members lie flat beside the licence members and installation_file
  // is a link, whereas an activation answer nests them all in an installation_file object.
  auto check = Read<CheckResponse>(R"({
    "installation_file_id": 31, "installation_file": "https://files/app.zip",
    "full_link": "https://files/full", "version": "2.0", "requires_version": "1.0",
    "hash_md_5": "abc", "release_date": "2024-02-01T00:00:00Z", "environment": "win",
    "eula_link": "https://eula", "release_notes_link": "https://notes", "channel": "beta",
    "size": 1024
  })");
  EXPECT_EQ(check.InstallationFileId, 31);
  EXPECT_EQ(check.InstallationFile, "https://files/app.zip");
  EXPECT_EQ(check.HashMd5, "abc");
  EXPECT_EQ(check.ReleaseDate, At("2024-02-01T00:00:00Z"));
  EXPECT_EQ(check.ReleaseNotesLink, "https://notes");
  EXPECT_EQ(check.Size, 1024);

  auto feature = Read<FeatureConsumptionResponse>(
      R"({"max_consumptions":10,"total_consumptions":7,"allow_overages":true,"max_overages":2,)"
      R"("allow_unlimited_consumptions":false,"allow_negative_consumptions":true,)"
      R"("reset_consumption":true,"consumption_period":"monthly"})");
  EXPECT_EQ(feature.MaxConsumptions, 10);
  EXPECT_EQ(feature.TotalConsumptions, 7);
  EXPECT_TRUE(feature.AllowOverages);
  EXPECT_EQ(feature.MaxOverages, 2);
  EXPECT_TRUE(feature.AllowNegativeConsumptions);
  EXPECT_TRUE(feature.ResetConsumption);
  EXPECT_EQ(feature.ConsumptionPeriod, "monthly");
  // Beyond the members of ConsumptionResponse written below, the feature answer ends with
  // reset_consumption and consumption_period.
  EXPECT_EQ(ToJson(feature).dump(),
            R"({"max_consumptions":10,"total_consumptions":7,"allow_overages":true,)"
            R"("max_overages":2,"allow_unlimited_consumptions":false,)"
            R"("allow_negative_consumptions":true,"reset_consumption":true,)"
            R"("consumption_period":"monthly"})");
  // Every value is zero or false, yet each key is written. Requests leave such members out; these
  // answers do not.
  EXPECT_EQ(ToJson(ConsumptionResponse{}).dump(),
            R"({"max_consumptions":0,"total_consumptions":0,"allow_overages":false,)"
            R"("max_overages":0,"allow_unlimited_consumptions":false,)"
            R"("allow_negative_consumptions":false})");
}

TEST(ServiceRecords, BundleAnswerList) {
  auto empty = ActivationResponseListFromJson(nlohmann::json::parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The first element alone has the short code and the second alone has the file, so the checks
  // below also show that the list keeps the order of the array.
  auto two = ActivationResponseListFromJson(nlohmann::json::parse(
      R"([{"id":1,"product_details":{"short_code":"bundle"}},
          {"id":2,"installation_file":{"id":5,"version":"1.2"}}])"));
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].ProductDetails.ShortCode, "bundle");
  EXPECT_FALSE((*two)[0].InstallationFile.has_value());
  ASSERT_TRUE((*two)[1].InstallationFile.has_value());
  EXPECT_EQ((*two)[1].InstallationFile->Version, "1.2");

  struct Case {
    const char* text;
    const char* error;
  };
  // One bad element fails the whole list, even after a good one: in the last row {} reads, then
  // the error points to [1].id. A null element is an error here, while a null inside
  // product_features is left out.
  const Case cases[] = {
      {"{}", "expected a JSON array"},
      {"null", "expected a JSON array"},
      {"[null]", R"(cannot read "[0]": expected an object)"},
      {R"([{}, {"id":"x"}])", R"(cannot read "[1].id": expected an integer)"},
  };
  for (const auto& c : cases) {
    auto list = ActivationResponseListFromJson(nlohmann::json::parse(c.text));
    ASSERT_FALSE(list.has_value()) << c.text;
    EXPECT_NE(list.error().Text().find(c.error), std::string::npos)
        << c.text << ": " << list.error().Text();
  }
}

// ---- Copying answers into the document ----

// Every copied member holds a value unlike the document's below.
constexpr const char* kFullAnswer = R"({
  "id": 501, "validity_period": "2026-01-01T00:00:00Z", "maintenance_period": "2026-06-01T00:00:00Z",
  "hardware_id": "dev-answer", "license_type": "consumption", "license_key": "K-answer",
  "is_trial": true, "license_active": true,
  "product_features": [{"code": "f1", "total_consumptions": 3}],
  "custom_fields": [{"name": "seat", "data_type": "text", "value": "A"}],
  "max_activations": 7, "times_activated": 3,
  "customer": {"email": "c@answer", "customer_account": {"code": "acc", "id": 1, "name": "A"}},
  "max_consumptions": 100, "total_consumptions": 40, "allow_overages": true, "max_overages": 9,
  "reset_consumption": true, "consumption_period": "daily", "allow_negative_consumptions": true,
  "prevent_vm": true, "is_floating_cloud": true, "is_floating": true, "floating_timeout": 45,
  "floating_in_use_devices": 2, "floating_in_use": true,
  "user": {"id": 6, "email": "user@answer"},
  "product_details": {"product_id": 2, "short_code": "prod-answer", "trial_days": 4},
  "order_store_id": "order-9", "trial_days": 14, "allow_grace_period": true, "grace_period": 48,
  "allow_unlimited_activations": true, "start_date": "2025-01-01T00:00:00Z",
  "transfer_count": 2, "max_transfers": 5, "allow_unlimited_consumptions": true,
  "floating_users": 11, "can_borrow": true, "max_borrow_time": 72,
  "metadata": {"tier": "gold"}, "device_id": 88, "is_borrowed": true,
  "borrowed_until": "2025-02-01T00:00:00Z", "offline_activated": true, "is_air_gapped": true,
  "is_bundle_activated": true, "bundle_license_id": 77, "enable_maintenance_period": true,
  "installation_file_id": 31, "is_expired": true, "is_hardware_key_auth": true,
  "max_license_users": 12, "date": "Tue Mar 05 2024 14:07:09 GMT+0100", "company": {"id": 3}
})";

// A document with local state and values unlike the answer's.
LicenseData LocalDocument() {
  // IsDirty is not set, and the tests rely on its being false: a dirty document would keep its own
  // counters and the comparison of the copied keys would fail.
  LicenseData data;
  data.Key = "K-local";
  data.Username = "local-user";
  data.ProductCode = "prod-local";
  data.HardwareID = "dev-local";
  data.LocalConsumptions = 6;
  data.TotalConsumptions = 1;
  data.MaxConsumptions = 2;
  data.TimesActivated = 1;
  data.BundleLicenseId = 5;
  // The answer says is_expired true, so a copied flag would show.
  data.IsExpired = false;
  data.UserData = {{"k", "v"}};
  data.User = User{.Id = 1, .Email = "old@local"};
  data.Company = Company{.ID = 9};
  data.InstallationFile = InstallationFileResponse{.ID = 2, .Version = "0.9"};
  data.LicenseFeatures = std::vector<std::shared_ptr<LicenseFeature>>{
      std::make_shared<LicenseFeature>(LicenseFeature{.Code = "old", .LocalConsumptions = 2})};
  return data;
}

TEST(AnswerCopy, BaseCopyMapsEachAnswerKeyToTheDocumentKey) {
  auto answer = Read<BaseLicenseResponse>(kFullAnswer);
  // Both sides as the codec writes them, so that nested records compare member by member.
  const auto answer_json = nlohmann::json::parse(ToJson(answer).dump());
  LicenseData data = LocalDocument();
  // This call takes over the base members alone. The installation file and the feature list are
  // handled by the activation and check calls, tested further down.
  data.UpdateDataFromBaseResponse(answer, At("2026-03-01T12:00:00+02:00"));
  const auto document = nlohmann::json::parse(LicenseDataToJson(data).dump());

  // Answer key -> the document key that must now hold the same JSON value.
  const std::pair<const char*, const char*> copied[] = {
      {"hardware_id", "hardware_id"},
      {"id", "id"},
      {"license_active", "license_active"},
      {"license_type", "license_type"},
      {"is_trial", "is_trial"},
      {"trial_days", "trial_days"},
      {"validity_period", "validity_period"},
      {"maintenance_period", "maintenance_period"},
      {"start_date", "start_date"},
      {"is_floating", "is_floating"},
      {"is_floating_cloud", "is_floating_cloud"},
      {"floating_timeout", "floating_timeout"},
      {"floating_users", "floating_users"},
      {"floating_in_use_devices", "floating_in_use_devices"},
      {"max_borrow_time", "max_borrow_time"},
      {"can_borrow", "can_borrow"},
      {"is_borrowed", "is_borrowed"},
      {"prevent_vm", "prevent_vm"},
      {"is_air_gapped", "is_air_gapped"},
      {"offline_activated", "offline_activated"},
      {"is_hardware_key_auth", "is_hardware_key_auth"},
      {"max_activations", "max_activations"},
      {"allow_unlimited_activations", "allow_unlimited_activations"},
      {"transfer_count", "transfer_count"},
      {"max_transfers", "max_transfers"},
      {"max_license_users", "max_license_users"},
      {"grace_period", "grace_period"},
      {"allow_grace_period", "allow_grace_period"},
      {"metadata", "metadata"},
      {"device_id", "device_id"},
      {"order_store_id", "order_store_id"},
      {"customer", "customer"},
      {"product_details", "product_details"},
      {"user", "user"},
      {"company", "company"},
      {"enable_maintenance_period", "enable_maintenance_period"},
      {"installation_file_id", "installation_file_id"},
      {"custom_fields", "custom_fields"},
      // Not dirty and a consumption licence: the counters too.
      {"times_activated", "times_activated"},
      {"total_consumptions", "total_consumptions"},
      {"max_consumptions", "max_consumptions"},
      {"max_overages", "max_overages"},
      {"allow_overages", "allow_overages"},
      {"allow_unlimited_consumptions", "allow_unlimited_consumptions"},
      {"reset_consumption", "reset_consumption"},
      {"consumption_period", "consumption_period"},
      {"allow_negative_consumptions", "allow_negative_consumptions"},
  };
  // The document can leave out a zero, as local_consumptions shows below. A zero in kFullAnswer
  // could therefore fail the contains check although the copy was right, so new entries need
  // values that are not empty.
  for (const auto& [from, to] : copied) {
    // document is const, and operator[] on a const json object must not be given a missing key.
    // ASSERT ends the test before that can happen.
    ASSERT_TRUE(document.contains(to)) << to;
    EXPECT_EQ(document[to], answer_json[from]) << from << " -> " << to;
  }
  // Comes from the nested product_details.short_code, which is why it has no row in the table.
  EXPECT_EQ(document["product"], "prod-answer");
  EXPECT_EQ(document["customer"]["customer_account"]["code"], "acc");
  // The policy id is the answer's id, 501, taken over because the answer sets is_air_gapped.
  // Without that flag the document keeps its own policy id.
  EXPECT_EQ(document["policy_id"], 501);  // air-gapped
  // 12:00 at +02:00 is stored as 10:00 UTC: the time of the check loses the caller's offset.
  EXPECT_EQ(document["last_check"], "2026-03-01T10:00:00Z");
  EXPECT_FALSE(document.contains("local_consumptions"));  // back to 0

  // Never copied: the credentials, the bundle link, the expiry, the features and the file.
  EXPECT_EQ(data.Key, "K-local");
  EXPECT_EQ(data.Username, "local-user");
  // The answer holds 77 and is_bundle_activated true, so this check and the next fail if either is
  // copied.
  EXPECT_EQ(data.BundleLicenseId, 5);
  EXPECT_FALSE(data.IsBundleActivated);
  EXPECT_FALSE(data.IsExpired);
  EXPECT_EQ(data.UserData.at("k"), "v");
  ASSERT_TRUE(data.LicenseFeatures.has_value());
  ASSERT_EQ(data.LicenseFeatures->size(), 1u);
  EXPECT_EQ(data.LicenseFeatures->at(0)->Code, "old");
  ASSERT_TRUE(data.InstallationFile.has_value());
  EXPECT_EQ(data.InstallationFile->Version, "0.9");
  EXPECT_FALSE(data.IsDirty);
}

// Two conditions decide which counters are taken over. A dirty document keeps them all,
// TimesActivated included. A clean one takes TimesActivated, 3 in place of 1, but the consumption
// counters just when the licence type is exactly "consumption". Copying them over a dirty document
// would lose the 6 consumptions counted locally.
TEST(AnswerCopy, LocalConsumptionSurvivesWhileDirty) {
  struct Case {
    const char* name;
    bool dirty;
    const char* license_type;
    bool counters_copied;
    bool times_activated_copied;
  };
  const Case cases[] = {
      {"clean consumption licence", false, "consumption", true, true},
      {"dirty consumption licence", true, "consumption", false, false},
      {"clean other licence", false, "subscription", false, true},
      {"type compared exactly", false, "Consumption", false, true},
  };
  for (const auto& c : cases) {
    auto answer = Read<BaseLicenseResponse>(kFullAnswer);
    // The type is changed on the answer, since LocalDocument sets none: the type the answer brings
    // decides, not one the document had before.
    answer.LicenseType = c.license_type;
    LicenseData data = LocalDocument();
    data.IsDirty = c.dirty;
    data.UpdateDataFromBaseResponse(answer, At("2026-03-01T00:00:00Z"));
    // Copying an answer leaves IsDirty as it was, so a second copy into a dirty document would be
    // held back in the same way.
    EXPECT_EQ(data.IsDirty, c.dirty) << c.name;
    EXPECT_EQ(data.LocalConsumptions, c.counters_copied ? 0 : 6) << c.name;
    EXPECT_EQ(data.TotalConsumptions, c.counters_copied ? 40 : 1) << c.name;
    EXPECT_EQ(data.MaxConsumptions, c.counters_copied ? 100 : 2) << c.name;
    // LocalDocument sets no period, so its mere presence shows that the counters were copied.
    EXPECT_EQ(data.ConsumptionPeriod.has_value(), c.counters_copied) << c.name;
    EXPECT_EQ(data.TimesActivated, c.times_activated_copied ? 3 : 1) << c.name;
  }
}

TEST(AnswerCopy, AbsentMembersOfTheAnswer) {
  // No user keeps the document's; no company clears it; no custom fields gives an empty list.
  auto answer = Read<ActivationResponse>(R"({"id": 2, "license_key": "K-answer"})");
  LicenseData data = LocalDocument();
  // Differs from the answer's id, 2, so that an unwanted copy of the id would show.
  data.PolicyID = 4;
  data.UpdateDataFromActivationResponse(answer, At("2026-03-01T00:00:00Z"));
  ASSERT_TRUE(data.User.has_value());
  EXPECT_EQ(data.User->Email, "old@local");
  EXPECT_FALSE(data.Company.has_value());
  // The document's file, version 0.9, is dropped because the activation answer has none. The base
  // copy on its own would have kept it.
  EXPECT_FALSE(data.InstallationFile.has_value());
  ASSERT_TRUE(data.CustomFields.has_value());
  EXPECT_TRUE(data.CustomFields->empty());
  EXPECT_EQ(data.PolicyID, 4);  // not air-gapped
  EXPECT_EQ(data.Key, "K-local");
  // No feature list is written as null; an empty one as an empty list.
  EXPECT_FALSE(data.LicenseFeatures.has_value());
  std::string written = LicenseDataToJson(data).dump();
  EXPECT_NE(written.find(R"("custom_fields":[])"), std::string::npos);
  EXPECT_NE(written.find(R"("product_features":null)"), std::string::npos) << written;
  data.UpdateDataFromActivationResponse(
      Read<ActivationResponse>(R"({"id": 2, "product_features": []})"), At("2026-03-01T00:00:00Z"));
  ASSERT_TRUE(data.LicenseFeatures.has_value());
  EXPECT_NE(LicenseDataToJson(data).dump().find(R"("product_features":[])"), std::string::npos);
}

// The answer says license_active false and is_expired true, yet the document must end up active
// and not expired. A successful activation sets the state flags itself, and its values win over
// those in the answer.
TEST(AnswerCopy, ActivationTakesFileAndFeaturesAndMarksTheLicenceValid) {
  auto answer = Read<ActivationResponse>(
      R"({"id": 2, "license_active": false, "is_expired": true,
          "installation_file": {"id": 8, "version": "3.1", "size": 0},
          "product_features": [{"code": "f1", "local_consumptions": 1}, {"code": "f2"}]})");
  LicenseData data = LocalDocument();
  data.IsExpired = true;
  data.IsUnlicensedCopy = true;
  data.UpdateDataFromActivationResponse(answer, At("2026-03-01T00:00:00Z"));

  EXPECT_TRUE(data.IsEnabled);
  EXPECT_TRUE(data.IsLicensed);
  EXPECT_TRUE(data.IsValid);
  EXPECT_TRUE(data.IsActive);
  EXPECT_FALSE(data.IsExpired);
  EXPECT_FALSE(data.IsUnlicensedCopy);
  ASSERT_TRUE(data.InstallationFile.has_value());
  EXPECT_EQ(data.InstallationFile->ID, 8);
  EXPECT_EQ(data.InstallationFile->Size, 0);
  ASSERT_TRUE(data.LicenseFeatures.has_value());
  ASSERT_EQ(data.LicenseFeatures->size(), 2u);
  EXPECT_EQ(data.LicenseFeatures->at(0)->LocalConsumptions, 1);
  EXPECT_EQ(data.LicenseFeatures->at(1)->Code, "f2");

  // The document's features are its own: changing one leaves the answer as it was.
  data.LicenseFeatures->at(0)->LocalConsumptions = 50;
  EXPECT_EQ(answer.ProductFeatures->at(0)->LocalConsumptions, 1);
}

TEST(AnswerCopy, CheckCarriesLocalFeatureCountsAndLogsNewFeatures) {
  testing::TempDir dir("answer-copy");
  const auto log_file = dir.path() / "app.log";
  // The log has to be sent to a file before the update runs, since the error entry checked at the
  // end is written during that call.
  ASSERT_TRUE(log::Setup(log::kNormal, "", log_file.string()).has_value());

  auto answer = Read<CheckResponse>(R"({
    "id": 7, "license_active": false, "license_enabled": true, "installation_file_id": 31,
    "installation_file": "https://files/app.zip", "full_link": "https://files/full",
    "version": "2.0", "requires_version": "1.0", "hash_md_5": "abc",
    "release_date": "2024-02-01T00:00:00Z", "environment": "win", "eula_link": "https://eula",
    "release_notes_link": "https://notes", "channel": "beta", "size": 1024,
    "product_features": [{"code": "kept", "local_consumptions": 0, "total_consumptions": 9},
                         {"code": "new", "local_consumptions": 2}]
  })");
  LicenseData data = LocalDocument();
  data.IsActive = true;
  data.IsUnlicensedCopy = true;
  // Three roles: "kept" is on both sides, "gone" is in the document alone and "new" is in the
  // answer alone.
  data.LicenseFeatures = std::vector<std::shared_ptr<LicenseFeature>>{
      std::make_shared<LicenseFeature>(LicenseFeature{.Code = "kept", .LocalConsumptions = 3}),
      std::make_shared<LicenseFeature>(LicenseFeature{.Code = "gone", .LocalConsumptions = 7})};
  data.UpdateDataFromCheckResponse(answer, At("2026-03-01T00:00:00Z"));
  // Setup takes no logger object, so its effect outlasts this test. Moving the log back to stderr
  // before the file is read also keeps later tests from writing to app.log.
  ASSERT_TRUE(log::Setup(log::kNormal, "stderr", "").has_value());

  EXPECT_FALSE(data.IsActive);  // the outer member of the check answer
  EXPECT_TRUE(data.IsEnabled);
  EXPECT_FALSE(data.IsUnlicensedCopy);
  EXPECT_EQ(data.ID, 7);
  ASSERT_TRUE(data.InstallationFile.has_value());
  // The file record is put together from the flat members of the check answer. Its id is
  // installation_file_id, 31, and not the answer's own id, 7.
  EXPECT_EQ(
      ToJson(*data.InstallationFile).dump(),
      R"({"id":31,"installation_file":"https://files/app.zip","full_link":"https://files/full",)"
      R"("version":"2.0","requires_version":"1.0","hash_md_5":"abc",)"
      R"("release_date":"2024-02-01T00:00:00Z","environment":"win","eula_link":"https://eula",)"
      R"("release_notes_link":"https://notes","channel":"beta","size":1024})");

  ASSERT_TRUE(data.LicenseFeatures.has_value());
  ASSERT_EQ(data.LicenseFeatures->size(), 2u);
  EXPECT_EQ(data.LicenseFeatures->at(0)->Code, "kept");
  // For "kept" the answer says 0 local and 9 total. The document's 3 replaces the 0, while the
  // total comes from the answer; without this a check would wipe out consumption counted locally.
  EXPECT_EQ(data.LicenseFeatures->at(0)->LocalConsumptions, 3);
  EXPECT_EQ(data.LicenseFeatures->at(0)->TotalConsumptions, 9);
  EXPECT_EQ(data.LicenseFeatures->at(1)->Code, "new");
  // The old document has no count for "new", so the answer's own 2 stands.
  EXPECT_EQ(data.LicenseFeatures->at(1)->LocalConsumptions, 2);
  // The list is the answer's, so a feature the service no longer names disappears together with
  // its local count of 7.
  EXPECT_FALSE(data.GetFeature("gone").has_value());

  const std::string logged = dir.Read("app.log");
  EXPECT_NE(logged.find("[ERROR] failed to update license data for a feature: feature with the "
                        "provided code not found\n"),
            std::string::npos)
      << logged;
  // Both "new" and "gone" lack a counterpart, yet a single error is logged, so features are
  // matched in one direction. The failed match does not stop the update either: the list above is
  // complete.
  EXPECT_EQ(logged.find("[ERROR]"), logged.rfind("[ERROR]")) << logged;  // "kept" was found
}

TEST(AnswerCopy, CheckWithoutFileMembersStillGivesAFileRecord) {
  auto answer = Read<CheckResponse>(R"({"id": 7, "license_active": true})");
  LicenseData data = LocalDocument();
  data.UpdateDataFromCheckResponse(answer, At("2026-03-01T00:00:00Z"));
  ASSERT_TRUE(data.InstallationFile.has_value());
  // The record is there although nothing in it is set, so the presence of InstallationFile after a
  // check does not mean that the service offered a file. An activation answer without a file
  // empties the member instead.
  EXPECT_EQ(ToJson(*data.InstallationFile).dump(), "{}");
  EXPECT_TRUE(data.IsActive);
  EXPECT_FALSE(data.IsEnabled);
  EXPECT_FALSE(data.LicenseFeatures.has_value());  // the answer had no feature list
}

TEST(AnswerCopy, SetDefaultValuesSetsTheStateFlags) {
  LicenseData data;
  // The two flags that must come out false start as true, so the call has to clear them. The
  // activation test expects the same six results.
  data.IsExpired = true;
  data.IsUnlicensedCopy = true;
  data.SetDefaultValues();
  EXPECT_TRUE(data.IsLicensed);
  EXPECT_TRUE(data.IsValid);
  EXPECT_TRUE(data.IsActive);
  EXPECT_TRUE(data.IsEnabled);
  EXPECT_FALSE(data.IsExpired);
  EXPECT_FALSE(data.IsUnlicensedCopy);
}

}  // namespace
}  // namespace quorvel::license
