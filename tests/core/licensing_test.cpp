// Licences and bundles from the licensing service on an in-memory service and a fake clock:
// adding and removing them, the synchronisation pass and its consumption reports, consumption
// resets, and what refusals and bad answers leave behind (nothing).
#include "core/licensing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include "core/seat_pool.h"
#include "core/service_world.h"
#include "core/version.h"
#include "support/fake_service.h"

namespace quorvel::core {
namespace {

using json = nlohmann::json;
using testing::ExpectError;
using testing::Scenario;
using testing::ServiceWorld;
using testing::Step;

// A consumption licence answer with one consumption feature "f1" and `total` used.
json ConsumptionAnswer(std::int64_t id, const std::string& key, std::int64_t total = 10) {
  json answer = testing::ConsumptionAnswer(id, "prod", key);
  answer["total_consumptions"] = total;
  return answer;
}

Error ServiceRefusal(int status, std::string code, std::string message) {
  return Error(status, std::move(code), std::move(message));
}

// ---- the steps

Step Answer(std::string operation, std::string key, json body) {
  // Steps capture by copy because they run after this function has returned; a reference to `key`
  // or `body` would dangle by then. Scripting is itself a step, so it must stand in the list
  // before the step whose call it answers.
  return {"answer " + operation + " " + key,
          [=](ServiceWorld& w) { w.Service->Answer(operation, key, body); }};
}
// The refusal holds until something else is scripted for the same operation and key: the removal
// scenario refuses "deactivate_license" for K-1, then scripts an answer, and the second try
// succeeds.
Step Refuse(std::string operation, std::string key, Error error) {
  return {"refuse " + operation + " " + key,
          [=](ServiceWorld& w) { w.Service->Refuse(operation, key, error); }};
}
// `id` is what ActivateLicense returns, which in one case is not the stored id: activating the key
// of a stored local licence gives 0.
Step Add(std::string key, std::int64_t id) {
  return {"add " + key, [=](ServiceWorld& w) {
            auto added = w.Licensing->ActivateLicense("prod", key);
            ASSERT_TRUE(added) << added.error().Text();
            EXPECT_EQ(*added, id);
          }};
}
Step AddFails(std::string key, std::string code, std::string message) {
  return {"add " + key + " fails", [=](ServiceWorld& w) {
            ExpectError(w.Licensing->ActivateLicense("prod", key), code, message);
          }};
}
Step Remove(std::int64_t id) {
  return {"remove " + std::to_string(id), [=](ServiceWorld& w) {
            auto removed = w.Licensing->DeactivateLicense(id);
            ASSERT_TRUE(removed) << removed.error().Text();
          }};
}
Step RemoveFails(std::int64_t id, std::string code, std::string message) {
  return {"remove " + std::to_string(id) + " fails",
          [=](ServiceWorld& w) { ExpectError(w.Licensing->DeactivateLicense(id), code, message); }};
}
// `members` leaves out the bundle's own licence and is compared in order, so for an answer listing
// 31, 30, 32 the expected values are bundle 30 and members 31, 32.
Step AddBundle(std::string key, std::int64_t bundle, std::vector<std::int64_t> members) {
  return {"add bundle " + key, [=](ServiceWorld& w) {
            auto added = w.Licensing->ActivateBundle("suite", key);
            ASSERT_TRUE(added) << added.error().Text();
            EXPECT_EQ(added->BundleLicenseID, bundle);
            EXPECT_EQ(added->LicenseIDs, members);
          }};
}
Step AddBundleFails(std::string key, std::string code) {
  return {"add bundle " + key + " fails", [=](ServiceWorld& w) {
            auto added = w.Licensing->ActivateBundle("suite", key);
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error().Code(), code) << added.error().Text();
          }};
}
Step RemoveBundle(std::int64_t id, std::optional<std::string> code = std::nullopt) {
  return {"remove bundle " + std::to_string(id), [=](ServiceWorld& w) {
            auto removed = w.Licensing->DeactivateBundle(id);
            if (code) {
              ASSERT_FALSE(removed);
              EXPECT_EQ(removed.error().Code(), *code);
            } else {
              ASSERT_TRUE(removed) << removed.error().Text();
            }
          }};
}
// Local consumption of a licence, and of its feature "f1" when `feature` is not 0, as clients
// record it.
Step Consume(std::int64_t id, std::int64_t amount, std::int64_t feature = 0) {
  return {"consume " + std::to_string(amount) + " on " + std::to_string(id), [=](ServiceWorld& w) {
            ASSERT_TRUE(UpdateConsumption(w.Storage, id, {.Amount = amount}));
            if (feature != 0) {
              ASSERT_TRUE(UpdateFeatureConsumption(w.Storage, id, "f1", feature));
            }
          }};
}
// A pass counts as successful even if a licence in it fails, so this step also passes in the
// scenario where K-1's feature report is refused; what went wrong there shows in the stored
// licences and in the calls.
Step Sync() {
  return {"synchronise", [](ServiceWorld& w) {
            auto done = w.Licensing->CheckAllLicenses();
            ASSERT_TRUE(done) << done.error().Text();
          }};
}
Step Store(license::LicenseData data) {
  return {"store " + std::to_string(data.ID),
          [=](ServiceWorld& w) { ASSERT_TRUE(w.Storage.SaveLicense(data)); }};
}
// Checks the stored licence `id`.
Step Expect(std::int64_t id, std::function<void(const license::LicenseData&)> check) {
  return {"check licence " + std::to_string(id), [=](ServiceWorld& w) { check(w.Stored(id)); }};
}
// The members the stored document of `id` carries in its own text (what is saved, not the list
// loading rebuilds from the rows that name it as their bundle).
Step ExpectSavedMemberList(std::int64_t id, std::size_t count) {
  return {"saved member list of " + std::to_string(id), [=](ServiceWorld& w) {
            auto all = w.Storage.LoadAllLicenses();
            ASSERT_TRUE(all) << all.error().Text();
            auto found = std::ranges::find(*all, id, &license::LicenseData::ID);
            ASSERT_NE(found, all->end());
            EXPECT_EQ(found->BundleLicenses.size(), count);
          }};
}
Step ExpectStoredCount(std::size_t count) {
  return {"count licences", [=](ServiceWorld& w) { EXPECT_EQ(w.StoredCount(), count); }};
}
// The amounts reported by `operation` so far, in order.
Step ExpectReported(std::string operation, std::vector<std::int64_t> amounts) {
  // Calls are gathered over the whole scenario, not since the previous check. Expecting {7} again
  // after a second Sync therefore proves that the second pass reported nothing, and {5, 2} proves
  // two separate reports instead of one of 7.
  return {"reports of " + operation, [=](ServiceWorld& w) {
            std::vector<std::int64_t> sent;
            for (const auto& call : w.Service->Calls(operation)) sent.push_back(call.Consumptions);
            EXPECT_EQ(sent, amounts);
          }};
}
Step ExpectCalls(std::string operation, std::size_t count) {
  return {"calls of " + operation,
          [=](ServiceWorld& w) { EXPECT_EQ(w.Service->Calls(operation).size(), count); }};
}

license::LicenseData LocalLicense(std::int64_t id, std::string key) {
  license::LicenseData data;
  data.ID = id;
  data.Key = std::move(key);
  data.ProductCode = "prod";
  data.ProductDetails.ShortCode = "prod";
  // This flag is what sets the licence apart: its key is activated and its id removed without a
  // call to the service, and it is still marked local afterwards.
  data.IsLocalLicense = true;
  return data;
}

// Entries share the bundle's key, so the key cannot tell bundle from member. The entry whose code
// equals the requested "suite" is the bundle, wherever it stands; a list without one is refused as
// "invalid_bundle". An entry with id 0 fails the list as a whole, while a bundle with no members
// is accepted.
json Bundle(const std::string& key, std::vector<std::pair<std::int64_t, std::string>> entries) {
  json list = json::array();
  for (const auto& [id, code] : entries) list.push_back(testing::ActivationAnswer(id, code, key));
  return list;
}

// An entry is a name and its steps, run in order on one world. Scenarios reuse ids and keys such
// as 21 and K-1 and count stored licences from 0, so they rely on starting with an empty store. In
// the first one, activation can fail although the service did answer: id 0 gives "internal_error",
// and an id that is text is refused as well.
const Scenario kScenarios[] = {
    {"refusals and bad answers of the service store nothing",
     {Refuse("activate_license", "K-9", ServiceRefusal(400, "license_not_found", "License not found.")),
      AddFails("K-9", "license_not_found", "License not found."),
      Answer("activate_license", "K-0", testing::ActivationAnswer(0, "prod", "K-0")),
      AddFails("K-0", "internal_error", "Unexpected server error."),
      Answer("activate_license", "K-3", json{{"id", "twenty"}}),
      {"an answer that is no licence fails",
       [](ServiceWorld& w) { EXPECT_FALSE(w.Licensing->ActivateLicense("prod", "K-3")); }},
      ExpectStoredCount(0)}},
    {"a local licence key is never sent to the service",
     {Store(LocalLicense(5, "LOCAL-1")), Add("LOCAL-1", 0), Remove(5), ExpectCalls("", 0),
      Expect(5, [](const auto& d) { EXPECT_TRUE(d.IsLocalLicense); })}},
    {"removing a licence keeps it inactive",
     {RemoveFails(77, "license_not_found", "License with the provided license ID not found"),
      [] {
        // Called on the spot: the lambda runs while the table is built and its result is an
        // ordinary Step, which allows an answer to be adjusted in the middle of an initialiser
        // list.
        json answer = testing::ActivationAnswer(21, "prod", "K-1");
        // Starts at 2 so that one removal is visible as 1 and a second decrement would show as 0.
        answer["times_activated"] = 2;
        return Answer("activate_license", "K-1", answer);
      }(),
      Add("K-1", 21),
      Refuse("deactivate_license", "K-1", ServiceRefusal(500, "server_error", "try later")),
      RemoveFails(21, "server_error", "try later"),
      Expect(21, [](const auto& d) { EXPECT_TRUE(d.IsActive); }),
      Answer("deactivate_license", "K-1", nullptr), Remove(21),
      Expect(21,
             [](const auto& d) {
               EXPECT_FALSE(d.IsActive);
               // 2 - 1 = 1: the attempt refused with status 500 lowered nothing. Had it counted,
               // this would be 0.
               EXPECT_EQ(d.TimesActivated, 1);
             })}},
    {"a bundle is stored with its members linked and removed whole",
     {Answer("activate_bundle", "B-1", Bundle("B-1", {{31, "a"}, {30, "suite"}, {32, "b"}})),
      AddBundle("B-1", 30, {31, 32}),
      Expect(30,
             [](const auto& d) {
               EXPECT_TRUE(d.IsBundle);
               EXPECT_TRUE(d.IsBundleActivated);
               EXPECT_EQ(d.BundleLicenses.size(), 2u);
             }),
      Expect(31,
             [](const auto& d) {
               // The two flags say different things: the bundle's own licence has both set, while
               // a member has just IsBundleActivated and names its bundle in BundleLicenseId.
               EXPECT_FALSE(d.IsBundle);
               EXPECT_TRUE(d.IsBundleActivated);
               EXPECT_EQ(d.BundleLicenseId, 30);
             }),
      Refuse("deactivate_bundle", "B-1", ServiceRefusal(400, "bundle_error", "refused")),
      RemoveBundle(30, "bundle_error"),
      Expect(30, [](const auto& d) { EXPECT_TRUE(d.IsActive); }),
      Expect(31, [](const auto& d) { EXPECT_TRUE(d.IsActive); }),
      Expect(32, [](const auto& d) { EXPECT_TRUE(d.IsActive); }),
      Answer("deactivate_bundle", "B-1", json::object()), RemoveBundle(30),
      Expect(30, [](const auto& d) { EXPECT_FALSE(d.IsActive); }),
      Expect(31, [](const auto& d) { EXPECT_FALSE(d.IsActive); }),
      Expect(32, [](const auto& d) { EXPECT_FALSE(d.IsActive); })}},
    {"removing a bundle leaves no member carrying a list of licences",
     {Answer("activate_bundle", "B-1", Bundle("B-1", {{30, "suite"}, {31, "a"}, {32, "b"}})),
      AddBundle("B-1", 30, {31, 32}),
      {"member 31 is saved carrying a copy of member 32",
       [](ServiceWorld& w) {
         // Load, change and save go through `tx` under the lock on 31. A failed load is returned
         // through Fail, so that the surrounding ASSERT_TRUE ends the step.
         ASSERT_TRUE(w.Storage.WithLicenseLock(31, [](storage::DBStorage& tx) -> Result<void> {
           auto member = tx.LoadLicenseByID(31);
           if (!member) return Fail(member.error());
           auto other = tx.LoadLicenseByID(32);
           if (!other) return Fail(other.error());
           // Member 31 now holds a nested copy of 32. The step after this one checks that the copy
           // was really saved; without that, finding 0 after the removal would prove nothing.
           member->BundleLicenses.push_back(*other);
           return tx.SaveLicense(*member);
         }));
       }},
      ExpectSavedMemberList(31, 1), Answer("deactivate_bundle", "B-1", json::object()),
      RemoveBundle(30), ExpectSavedMemberList(30, 0), ExpectSavedMemberList(31, 0),
      ExpectSavedMemberList(32, 0), Expect(31, [](const auto& d) {
        EXPECT_FALSE(d.IsActive);
        EXPECT_EQ(d.BundleLicenseId, 30);
      })}},
    {"a bad bundle answer stores nothing of it",
     {Answer("activate_bundle", "B-1", Bundle("B-1", {{30, "suite"}, {31, "a"}, {0, "b"}})),
      AddBundleFails("B-1", "internal_error"),
      Answer("activate_bundle", "B-2", Bundle("B-2", {{41, "a"}})),
      AddBundleFails("B-2", "invalid_bundle"), ExpectStoredCount(0),
      Answer("activate_bundle", "B-3", Bundle("B-3", {{50, "suite"}})), AddBundle("B-3", 50, {}),
      ExpectStoredCount(1)}},
    {"a pass reports local consumption and refreshes the licence",
     {Answer("activate_license", "K-1", ConsumptionAnswer(21, "K-1")), Add("K-1", 21),
      Consume(21, 7, 3),
      Answer("add_consumption", "K-1", json{{"total_consumptions", 17}, {"max_consumptions", 100}}),
      Answer("add_feature_consumption", "K-1",
             json{{"total_consumptions", 3}, {"max_consumptions", 50}}),
      [] {
        // What the service holds once it has the reports: 10 + 7 = 17 for the licence, and 3 for
        // its feature.
        json check = ConsumptionAnswer(21, "K-1", 17);
        check["product_features"][0]["total_consumptions"] = 3;
        return Answer("check_license", "K-1", check);
      }(),
      Sync(), ExpectReported("add_consumption", {7}), ExpectReported("add_feature_consumption", {3}),
      {"reports carry the sync event",
       [](ServiceWorld& w) {
         EXPECT_EQ(w.Service->Calls("add_consumption")[0].Events,
                   std::vector<std::string>{"consumption_add"});
       }},
      Expect(21,
             [](const auto& d) {
               // The 7 moved from local to total: 7 - 7 = 0 here and 10 + 7 = 17 below.
               EXPECT_EQ(d.LocalConsumptions, 0);
               EXPECT_EQ(d.TotalConsumptions, 17);
               // Still set after the pass although nothing is left to report, so the flag cannot
               // be read as "has unreported consumption".
               EXPECT_TRUE(d.IsDirty);
               EXPECT_TRUE(d.LastUsageDate.has_value());
               EXPECT_EQ((*d.GetFeature("f1"))->LocalConsumptions, 0);
               EXPECT_EQ((*d.GetFeature("f1"))->TotalConsumptions, 3);
             }),
      // Nothing local is left: the next pass reports nothing and only checks.
      Sync(), ExpectReported("add_consumption", {7}), ExpectCalls("check_license", 2)}},
    {"adding a stored key again keeps its unreported consumption for the next pass",
     {Answer("activate_license", "K-1", ConsumptionAnswer(21, "K-1")), Add("K-1", 21),
      Consume(21, 40, 7), Add("K-1", 21),
      Expect(21,
             [](const auto& d) {
               // The repeated activation brings a fresh document with a total of 10, yet 40 and 7
               // survive. Taking the answer as it is would lose consumption the service has not
               // been told of.
               EXPECT_EQ(d.LocalConsumptions, 40);
               EXPECT_EQ((*d.GetFeature("f1"))->LocalConsumptions, 7);
             }),
      Answer("add_consumption", "K-1", json{{"total_consumptions", 50}}),
      Answer("add_feature_consumption", "K-1", json{{"total_consumptions", 7}}),
      Answer("check_license", "K-1", ConsumptionAnswer(21, "K-1")), Sync(),
      ExpectReported("add_consumption", {40}), ExpectReported("add_feature_consumption", {7})}},
    {"consumption added while the service holds a report is reported once by the next pass",
     {Answer("activate_license", "K-1", ConsumptionAnswer(21, "K-1")), Add("K-1", 21),
      Consume(21, 5),
      Answer("add_consumption", "K-1", json{{"total_consumptions", 15}, {"max_consumptions", 100}}),
      Answer("check_license", "K-1", ConsumptionAnswer(21, "K-1")),
      {"a client adds 2 and takes a seat during the first report",
       [](ServiceWorld& w) {
         // Shared by copy with the hook, which outlives this step's lambda; a plain local counter
         // would be gone when the report arrives during Sync.
         auto during = std::make_shared<std::atomic<int>>(0);
         w.Service->OnCall("add_consumption", [&w, during](const testing::ServiceCall&) {
           // exchange returns the old value, 0 on the first report and 1 later. Without the guard
           // the report of 2 in the second pass would add 2 more, and the licence would not end at
           // 0.
           if (during->exchange(1) != 0) return;
           // Runs while the service is holding the report of 5. Local is then 5 + 2 = 7, and the
           // pass has to take off the 5 it sent and leave 2; setting the counter to 0 afterwards
           // would lose the 2.
           EXPECT_TRUE(UpdateConsumption(w.Storage, 21, {.Amount = 2}));
           // Taking a seat has to succeed during the report too, so a pass must not keep clients
           // out of the licence while it waits for the service.
           EXPECT_TRUE(RegisterOrRenewFloatingUser(w.Storage, 21, "ann", ""));
         });
       }},
      Sync(), Expect(21, [](const auto& d) { EXPECT_EQ(d.LocalConsumptions, 2); }), Sync(),
      ExpectReported("add_consumption", {5, 2}),
      Expect(21, [](const auto& d) { EXPECT_EQ(d.LocalConsumptions, 0); })}},
    {"a failing licence is logged and the others are still checked",
     {Answer("activate_license", "K-1", ConsumptionAnswer(21, "K-1")),
      Answer("activate_license", "K-2", testing::ActivationAnswer(22, "prod", "K-2")),
      Add("K-1", 21), Add("K-2", 22), Consume(21, 4, 1),
      // K-1: the licence report succeeds, the feature report fails; K-2 is refreshed.
      Answer("add_consumption", "K-1", json{{"total_consumptions", 14}, {"max_consumptions", 100}}),
      Refuse("add_feature_consumption", "K-1", ServiceRefusal(400, "bad", "no")),
      [] {
        json check = testing::ActivationAnswer(22, "prod", "K-2");
        check["max_activations"] = 9;
        return Answer("check_license", "K-2", check);
      }(),
      Sync(),
      Expect(21,
             [](const auto& d) {
               // The licence's own report went through before the feature's was refused: 4 - 4 = 0
               // local and 10 + 4 = 14 in total, and that progress is stored.
               EXPECT_EQ(d.LocalConsumptions, 0);
               EXPECT_EQ(d.TotalConsumptions, 14);
               // The refused 1 stays local for a later pass. K-1 is not checked after the failure,
               // so the single "check_license" call expected below is K-2's.
               EXPECT_EQ((*d.GetFeature("f1"))->LocalConsumptions, 1);
               EXPECT_TRUE(d.LastUsageDate.has_value());
             }),
      ExpectCalls("check_license", 1),
      Expect(22, [](const auto& d) { EXPECT_EQ(d.MaxActivations, 9); })}},
    {"offline licences and bundle members are not checked on their own",
     {[] {
        license::LicenseData offline;
        offline.ID = 8;
        offline.Key = "OFF-1";
        offline.ProductCode = "prod";
        offline.ProductDetails.ShortCode = "prod";
        offline.IsOfflineActivated = true;
        offline.LocalConsumptions = 3;
        return Store(offline);
      }(),
      Answer("activate_bundle", "B-1", Bundle("B-1", {{30, "suite"}, {31, "a"}})),
      AddBundle("B-1", 30, {31}),
      {"a client records consumption on the member",
       [](ServiceWorld& w) {
         ASSERT_TRUE(w.Storage.WithLicenseLock(31, [](storage::DBStorage& tx) -> Result<void> {
           auto member = tx.LoadLicenseByID(31);
           if (!member) return Fail(member.error());
           member->LocalConsumptions = 6;
           return tx.SaveLicense(*member);
         }));
       }},
      [] {
        json checked = Bundle("B-1", {{30, "suite"}, {31, "a"}});
        // Index 1 is licence 31, the second entry passed to Bundle. Its new limit shows that
        // members are refreshed by the bundle's check and not by one of their own.
        checked[1]["max_activations"] = 4;
        return Answer("check_bundle", "B-1", checked);
      }(),
      Sync(), ExpectCalls("check_bundle", 1), ExpectCalls("check_license", 0),
      ExpectCalls("add_consumption", 0),
      Expect(31,
             [](const auto& d) {
               EXPECT_EQ(d.MaxActivations, 4);
               EXPECT_EQ(d.BundleLicenseId, 30);
               EXPECT_EQ(d.LocalConsumptions, 6);
             }),
      Expect(30, [](const auto& d) { EXPECT_TRUE(d.IsBundle); }),
      Expect(8,
             [](const auto& d) {
               EXPECT_EQ(d.LocalConsumptions, 3);
               // No usage date and 3 still local: the pass left the offline licence as it was
               // stored.
               EXPECT_FALSE(d.LastUsageDate.has_value());
             })}},
};

class LicensingScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(LicensingScenarios, Run) { testing::RunScenario(GetParam()); }

// ValuesIn turns the entries of kScenarios into separate tests named by ScenarioName, so adding a
// scenario to the table is enough to have it run.
INSTANTIATE_TEST_SUITE_P(Licensing, LicensingScenarios, ::testing::ValuesIn(kScenarios),
                         testing::ScenarioName);

class LicensingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = ServiceWorld::Make();
    // A fatal failure in SetUp keeps the test body from running, so w() does not dereference a
    // null world.
    ASSERT_NE(world_, nullptr);
  }
  ServiceWorld& w() { return *world_; }
  std::unique_ptr<ServiceWorld> world_;
};

TEST_F(LicensingTest, EveryRequestCarriesThisInstallationsStoredDeviceIdentifier) {
  w().Service->Answer("activate_license", "", testing::ActivationAnswer(21, "prod", "K-1"));
  ASSERT_TRUE(w().Licensing->ActivateLicense("prod", "K-1"));
  w().Service->Answer("activate_license", "", testing::ActivationAnswer(22, "prod", "K-2"));
  ASSERT_TRUE(w().Licensing->ActivateLicense("prod", "K-2"));
  auto calls = w().Service->Calls("activate_license");
  ASSERT_EQ(calls.size(), 2u);
  // Derived (never the raw machine id), stored, and the same for every request.
  const std::string device = calls[0].Config.HardwareId;
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{64}"))) << device;
  EXPECT_EQ(calls[1].Config.HardwareId, device);
  EXPECT_EQ(w().DeviceId(), device);
  EXPECT_EQ(calls[0].Config.ProductCode, "prod");
  EXPECT_EQ(calls[0].Config.AppVersion, "qv_" + std::string(kVersion));
  EXPECT_EQ(calls[0].Config.ApiKey, testing::kTestApiKey);
  EXPECT_EQ(calls[0].Config.SharedKey, testing::kTestSharedKey);
  // An activation is given no stop flag to watch; the calls made by CheckAllLicenses and
  // ConsumptionReset in the tests below, which are given one, are cancellable.
  EXPECT_FALSE(calls[0].Cancellable);
  auto stored = w().Stored(21);
  EXPECT_EQ(stored.Key, "K-1");
  EXPECT_EQ(stored.ProductCode, "prod");
  EXPECT_TRUE(stored.IsActive);
}

TEST_F(LicensingTest, ARunsStopFlagReachesItsClientsAndEndsTheRunBeforeTheNextLicence) {
  w().Service->Answer("activate_license", "", ConsumptionAnswer(21, "K-1"));
  ASSERT_TRUE(w().Licensing->ActivateLicense("prod", "K-1"));
  w().Service->Answer("activate_license", "", ConsumptionAnswer(22, "K-2"));
  ASSERT_TRUE(w().Licensing->ActivateLicense("prod", "K-2"));
  std::atomic<bool> stop{false};
  w().Service->Answer("check_license", "", ConsumptionAnswer(21, "K-1"));
  // Raising the flag from inside the first check makes the moment exact: one licence is in
  // progress and the other has not begun.
  w().Service->OnCall("check_license", [&](const testing::ServiceCall& call) {
    EXPECT_TRUE(call.Cancellable);
    stop = true;
  });
  auto run = w().Licensing->CheckAllLicenses(&stop);
  // A stopped run is an error and not a shorter success. Its text counts the licence whose check
  // was under way as done, hence 1 of 2.
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "the run was stopped at shutdown after 1 of 2 licences");
  EXPECT_EQ(w().Service->Calls("check_license").size(), 1u);
}

// A reset reports minus each licence's total (its unreported consumption is dropped) and goes on
// past a licence it cannot reset.
TEST_F(LicensingTest, AResetReportsMinusTheTotalAndALicenceThatFailsKeepsNoOtherFromIt) {
  const auto daily = [](std::int64_t id, std::int64_t total, std::int64_t local = 0) {
    return testing::MakeConsumptionLicense(id, "daily", total, local);
  };
  ASSERT_TRUE(w().Storage.SaveLicense(daily(1, 40, 3)));
  auto strict = daily(2, 40);
  strict.AllowNegativeConsumptions = false;  // -40 is refused
  ASSERT_TRUE(w().Storage.SaveLicense(strict));
  auto seats = daily(3, 0);
  seats.LicenseType = "perpetual";
  ASSERT_TRUE(w().Storage.SaveLicense(seats));
  ASSERT_TRUE(w().Storage.SaveLicense(daily(4, 25)));  // the service refuses its report
  ASSERT_TRUE(w().Storage.SaveLicense(daily(5, 0)));   // nothing to report
  ASSERT_TRUE(w().Storage.SaveLicense(daily(6, 7)));
  w().Service->Answer("add_consumption", "", json{{"total_consumptions", 0}});
  w().Service->Refuse("add_consumption", "KEY-4",
                      ServiceRefusal(400, "license_not_found", "License not found."));

  auto summary = w().Licensing->ConsumptionReset(ResetPeriod::kDaily);
  ASSERT_TRUE(summary) << summary.error().Text();
  // Six stored, six selected: the licences that fail (2, 3 and 4) and the one with nothing to
  // report (5) are counted as well.
  EXPECT_EQ(summary->Selected, 6u);
  ASSERT_EQ(summary->Failures.size(), 3u);
  EXPECT_EQ(summary->Failures[0].LicenseID, 2);
  // Refused without asking the service: no report for KEY-2 appears in the calls checked below.
  EXPECT_EQ(summary->Failures[0].Reason.Code(), "negative_consumptions_not_allowed");
  EXPECT_EQ(summary->Failures[1].LicenseID, 3);
  EXPECT_EQ(summary->Failures[1].Reason.Status(), 409);
  EXPECT_EQ(summary->Failures[1].Reason.Code(), "invalid_operation");
  EXPECT_EQ(summary->Failures[1].Reason.Text(),
            "non consumption license can't have consumption reset");
  EXPECT_EQ(summary->Failures[2].LicenseID, 4);
  EXPECT_EQ(summary->Failures[2].Reason.Code(), "license_not_found");

  std::vector<std::pair<std::string, std::int64_t>> reported;
  for (const auto& call : w().Service->Calls("add_consumption")) {
    reported.emplace_back(call.LicenseKey, call.Consumptions);
    EXPECT_FALSE(call.AllowOverages) << call.LicenseKey;
    EXPECT_EQ(call.Events, std::vector<std::string>{"offline_floating_consumptions_sync"});
  }
  // -(40 + 3) would have been wrong: the unreported 3 are dropped.
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"KEY-1", -40}, {"KEY-4", -25}, {"KEY-6", -7}}));
  // The total is 0 as the service answered, in line with 40 - 40 and 7 - 7.
  for (std::int64_t id : {1, 6}) {
    EXPECT_EQ(w().Stored(id).LocalConsumptions, 0) << id;
    EXPECT_EQ(w().Stored(id).TotalConsumptions, 0) << id;
  }
  // A reset refused this early leaves the licence as it was: the total stays 40, and no -40 is
  // left behind as it is for licence 4.
  EXPECT_EQ(w().Stored(2).LocalConsumptions, 0);
  EXPECT_EQ(w().Stored(2).TotalConsumptions, 40);
  // A refused report leaves -total for the next synchronisation to report.
  EXPECT_EQ(w().Stored(4).LocalConsumptions, -25);
  // The total is not lowered ahead of the service: 25 and the local -25 cancel out once a report
  // is accepted.
  EXPECT_EQ(w().Stored(4).TotalConsumptions, 25);
  EXPECT_EQ(w().Stored(5).LocalConsumptions, 0);
}

// Every instance on the database runs the reset at the turn of the period: the first resets, the
// others find the turn done, so what clients consume right after the first reset is kept. The
// next turn is reset again.
TEST_F(LicensingTest, ATurnIsResetOnceByTheInstancesSharingTheDatabase) {
  ASSERT_TRUE(w().Storage.SaveLicense(testing::MakeConsumptionLicense(1, "daily", 40)));
  w().Service->Answer("add_consumption", "", json{{"total_consumptions", 0}});
  auto first = w().Licensing->ConsumptionReset(ResetPeriod::kDaily);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->AlreadyDone);
  EXPECT_EQ(first->Selected, 1u);

  // Consumed through either instance after the first reset.
  ASSERT_TRUE(w().Storage.SaveLicense(testing::MakeConsumptionLicense(1, "daily", 0, 5)));
  // A second instance in the same process: its own object, but the same storage, clock and
  // service, so what it knows of the first reset has to come from what they share.
  Licensing other(w().Storage, w().Clock, w().Service, "");
  // Three seconds later is still the same daily turn, as for instances that start the job slightly
  // apart.
  w().Clock->Advance(std::chrono::seconds(3));
  auto second = other.ConsumptionReset(ResetPeriod::kDaily);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->AlreadyDone);
  EXPECT_EQ(w().Service->Calls("add_consumption").size(), 1u);
  EXPECT_EQ(w().Stored(1).LocalConsumptions, 5);
  // Another period's job is its own.
  auto weekly = other.ConsumptionReset(ResetPeriod::kWeekly);
  ASSERT_TRUE(weekly) << weekly.error().Text();
  // The stored licence is a daily one, so this looks at the record of the turn: a daily reset must
  // not mark the weekly one done.
  EXPECT_FALSE(weekly->AlreadyDone);

  ASSERT_TRUE(w().Storage.SaveLicense(testing::MakeConsumptionLicense(1, "daily", 12)));
  w().Clock->Advance(std::chrono::hours(24));
  // A day later a new daily turn has begun. The instance that found the previous turn done has to
  // do the reset itself this time.
  auto next = other.ConsumptionReset(ResetPeriod::kDaily);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_FALSE(next->AlreadyDone);
  ASSERT_EQ(w().Service->Calls("add_consumption").size(), 2u);
  EXPECT_EQ(w().Service->Calls("add_consumption")[1].Consumptions, -12);
}

TEST_F(LicensingTest, AHaltedResetStopsBeforeItsNextLicence) {
  for (std::int64_t id : {1, 2, 3})
    ASSERT_TRUE(w().Storage.SaveLicense(testing::MakeConsumptionLicense(id, "daily", 10 * id)));
  w().Service->Answer("add_consumption", "", json{{"total_consumptions", 0}});
  std::atomic<bool> halt{false};
  // The run is halted while the service has its first report.
  w().Service->OnCall("add_consumption", [&](const testing::ServiceCall& call) {
    EXPECT_TRUE(call.Cancellable);
    // Set while licence 1 is being reported. That licence is still finished; the flag takes effect
    // ahead of licence 2.
    halt = true;
  });
  auto summary = w().Licensing->ConsumptionReset(ResetPeriod::kDaily, &halt);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().Text(), "the run was stopped at shutdown after 1 of 3 licences");
  EXPECT_EQ(w().Service->Calls("add_consumption").size(), 1u);
  EXPECT_EQ(w().Stored(2).TotalConsumptions, 20);
  EXPECT_EQ(w().Stored(3).TotalConsumptions, 30);
}

}  // namespace
}  // namespace quorvel::core
