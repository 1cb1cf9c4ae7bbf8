// The seat pool on a fake clock: seats taken, renewed, ended and expired, borrowing, feature seats
// and their expiry, and consumption metering, written as scenarios of small steps.
#include "core/seat_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "base/time.h"
#include "core/service_world.h"

namespace quorvel::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::Scenario;
using testing::ServiceWorld;
using testing::Step;

// The licence that the steps work on unless told otherwise. Steps without an `id` parameter, such
// as `Unregister`, `Borrow` and those for features and consumption, can reach no other, so
// scenarios that need a second licence store it as 8 or 9 and pass that number.
constexpr std::int64_t kLicense = 7;

// A floating licence of two seats, leases of 30 minutes.
license::LicenseData Document(std::int64_t id, std::int64_t seats = 2) {
  return testing::MakeFloatingLicense(id, seats);
}

// Floating feature "abc" (one seat, 10 minutes) and "wide" (ten seats); "plain" is not floating;
// "meter" is a consumption feature of 5.
license::LicenseData WithFeatures(license::LicenseData data) {
  // Starts an empty feature list, replacing one the document may already have. It must come before
  // the first call of `feature`, which pushes into the list through the optional.
  data.LicenseFeatures.emplace();
  auto feature = [&](std::int64_t id, std::string code) {
    auto made = std::make_shared<license::LicenseFeature>();
    made->Id = id;
    made->Code = std::move(code);
    made->Name = made->Code;
    // The list and the caller share one object, so the settings made on the returned pointer after
    // this push still reach the document.
    data.LicenseFeatures->push_back(made);
    return made;
  };
  auto abc = feature(11, "abc");
  abc->IsOfflineFloating = true;
  abc->FloatingUsers = 1;
  abc->FloatingTimeout = 10;
  feature(12, "plain");
  auto wide = feature(13, "wide");
  wide->IsOfflineFloating = true;
  wide->FloatingUsers = 10;
  wide->FloatingTimeout = 10;
  auto meter = feature(14, "meter");
  // Only the type and the limit matter here: the feature has no floating settings, and
  // `ConsumeFeature` is the step that uses it.
  meter->FeatureType = "consumption";
  meter->MaxConsumption = 5;
  return data;
}

// A consumption licence whose use is split in two: `total` and `local` both count against `max`.
// With 10, 6 and 3, one unit is left.
license::LicenseData Consumption(std::int64_t id, std::int64_t max, std::int64_t total,
                                 std::int64_t local) {
  auto data = Document(id);
  data.LicenseType = "consumption";
  data.MaxConsumptions = max;
  data.TotalConsumptions = total;
  data.LocalConsumptions = local;
  return data;
}

// Every stored lease of the licence, ended ones included, since an ended lease stays in the table
// until the expiry job or an unregistration removes it. If the read fails, the test is marked
// failed and the caller gets an empty list.
std::vector<storage::FloatingUser> Leases(ServiceWorld& w, std::int64_t id = kLicense) {
  auto users = w.Storage.GetFloatingUsersByLicenseID(id);
  EXPECT_TRUE(users.has_value());
  return users ? *users : std::vector<storage::FloatingUser>{};
}

// ---- the steps

Step Store(license::LicenseData data) {
  // A step pairs a name with an action on the world. The actions capture by value, here and in the
  // other steps, because they run long after the function that made them has returned and its
  // parameters are gone.
  return {"store " + std::to_string(data.ID),
          [=](ServiceWorld& w) { ASSERT_TRUE(w.Storage.SaveLicense(data)); }};
}
// Moves the world's fake clock on. The end times and expiry checks follow that clock, so half an
// hour passes without any waiting.
Step Advance(std::chrono::nanoseconds by) {
  return {"advance", [=](ServiceWorld& w) { w.Clock->Advance(by); }};
}
// Takes or renews the user's seat; `in_use` is the answer's count of unexpired leases.
Step Register(std::string user, std::int64_t in_use, std::int64_t id = kLicense) {
  return {"register " + user, [=](ServiceWorld& w) {
            auto taken = RegisterOrRenewFloatingUser(w.Storage, id, user, user + "@example.com");
            ASSERT_TRUE(taken) << taken.error().Text();
            EXPECT_EQ(taken->FloatingInUseDevices, in_use);
          }};
}
// Expects the answer for a full licence. It fits a newcomer and also a user whose own lease has
// ended while others took the seats, because only an unexpired lease lets its holder renew at
// capacity.
Step Refused(std::string user, std::int64_t id = kLicense) {
  return {"register " + user + " refused", [=](ServiceWorld& w) {
            testing::ExpectError(RegisterOrRenewFloatingUser(w.Storage, id, user, ""),
                                 "floating_not_available", "maximum users reached");
          }};
}
Step Unregister(std::string user) {
  return {"unregister " + user,
          [=](ServiceWorld& w) { ASSERT_TRUE(RemoveFloatingUser(w.Storage, kLicense, user)); }};
}
// Runs both expiry jobs and expects both to succeed. They differ at the boundary: a licence lease
// ending exactly now is deleted, as the zero-minute scenario shows, while a feature lease ending
// exactly now is still held. A feature lease renewed at minute 3 for 10 minutes survives a run at
// minute 13 and is gone one millisecond later.
Step Expire() {
  return {"expiry job", [](ServiceWorld& w) {
            ASSERT_TRUE(CleanupExpired(w.Storage));
            ASSERT_TRUE(FloatingFeatureExpire(w.Storage));
          }};
}
// Compares the names of all stored leases, live or ended. To check that leases are still running,
// a scenario needs a further step that looks at their end times.
Step ExpectLeases(std::vector<std::string> users, std::int64_t id = kLicense) {
  return {"leases of " + std::to_string(id), [=](ServiceWorld& w) {
            std::vector<std::string> names;
            for (const auto& lease : Leases(w, id)) names.push_back(lease.Username);
            // Sorting makes the result independent of the order in which storage returns the rows,
            // so `users` must be listed alphabetically.
            std::ranges::sort(names);
            EXPECT_EQ(names, users);
          }};
}
// The user's lease ends `after` from now.
Step ExpectLeaseEnd(std::string user, std::chrono::nanoseconds after) {
  return {"lease end of " + user, [=](ServiceWorld& w) {
            auto lease = w.Storage.GetFloatingUser(user, kLicense);
            ASSERT_TRUE(lease) << lease.error().Text();
            // An exact comparison, with no tolerance, which works because the clock is a fake one
            // that the scenario moves itself.
            EXPECT_EQ(lease->FloatingEndTime, w.Clock->Now().Add(after));
          }};
}
// Borrows a seat for a user who already holds a lease. `until` is a span from now; without it no
// end is sent, and the pool has to choose one itself.
Step Borrow(std::string user, std::optional<std::chrono::nanoseconds> until = std::nullopt) {
  return {"borrow " + user, [=](ServiceWorld& w) {
            // The end is worked out when the step runs, not when the scenario table is built, so
            // it counts from wherever earlier `Advance` steps have left the clock.
            std::optional<Time> end;
            if (until) end = w.Clock->Now().Add(*until);
            auto borrowed = BorrowFloating(w.Storage, kLicense, user, end);
            ASSERT_TRUE(borrowed) << borrowed.error().Text();
            // With no end requested, the borrow must run for 24 hours, the longest that the
            // licence from `Document` allows.
            EXPECT_EQ(borrowed->BorrowedUntil,
                      w.Clock->Now().Add(until.value_or(std::chrono::hours(24))));
          }};
}
// The limits it is used to pin down: with a lease of 30 minutes and a borrow limit of 24 hours, an
// end 30 minutes from now is refused because it does not go past the current one, and 24 hours and
// one minute is refused as too long, while exactly 24 hours is accepted. Callers that name another
// licence must pass `std::nullopt` for `until` first.
Step BorrowRefused(std::string user, std::string code, std::string message,
                   std::optional<std::chrono::nanoseconds> until = std::nullopt,
                   std::int64_t id = kLicense) {
  return {"borrow " + user + " refused", [=](ServiceWorld& w) {
            std::optional<Time> end;
            if (until) end = w.Clock->Now().Add(*until);
            testing::ExpectError(BorrowFloating(w.Storage, id, user, end), code, message);
          }};
}
// `in_use` is the count in the answer after this call. A renewal leaves it as it was: when ann
// registers twice for "abc", both answers say 1.
Step RegisterFeature(std::string user, std::string feature, std::int64_t in_use) {
  return {"register " + user + " for " + feature, [=](ServiceWorld& w) {
            auto taken = RegisterFloatingFeatureUser(w.Storage, kLicense, feature, user, "");
            ASSERT_TRUE(taken) << taken.error().Text();
            EXPECT_EQ(taken->FloatingInUseCount, in_use);
          }};
}
// Covers a full feature as well as codes that cannot be registered for at all, namely an unknown
// one (codes are case-sensitive, so "ABC" is not "abc") and a feature that is not offline
// floating.
Step FeatureRefused(std::string user, std::string feature, std::string code, std::string message) {
  return {"register " + user + " for " + feature + " refused", [=](ServiceWorld& w) {
            testing::ExpectError(
                RegisterFloatingFeatureUser(w.Storage, kLicense, feature, user, ""), code, message);
          }};
}
// Gives the seat back before its lease ends. The feature's stored count must drop by one, which
// `ExpectFeatureInUse` can then confirm.
Step ReleaseFeature(std::string user, std::string feature) {
  return {"release " + user + " from " + feature, [=](ServiceWorld& w) {
            ASSERT_TRUE(RemoveFloatingFeatureUser(w.Storage, kLicense, feature, user));
          }};
}
// The stored in-use count of the feature.
Step ExpectFeatureInUse(std::string feature, std::int64_t count) {
  return {"seats of " + feature, [=](ServiceWorld& w) {
            // The count is kept in the licence document, apart from the lease rows. The two can
            // drift if a release changes one without the other, so scenarios check the count after
            // the lease operations.
            auto stored = w.Stored(kLicense).GetFeature(feature);
            ASSERT_TRUE(stored);
            EXPECT_EQ((*stored)->FloatingInUseCount, count);
          }};
}
// Reports consumption that must be accepted; a negative amount gives units back. Overage settings
// left unset are not part of the request, so the stored ones stay in force.
Step Consume(std::int64_t amount, std::optional<bool> allow_overages = std::nullopt,
             std::optional<std::int64_t> max_overages = std::nullopt) {
  return {"consume " + std::to_string(amount), [=](ServiceWorld& w) {
            // The fields are named in the order in which the struct declares them, as C++ requires
            // of designated initialisers, so `MaxOverages` comes before `AllowOverages` although
            // the parameters are the other way round.
            auto done = UpdateConsumption(
                w.Storage, kLicense,
                {.Amount = amount, .MaxOverages = max_overages, .AllowOverages = allow_overages});
            ASSERT_TRUE(done) << done.error().Text();
          }};
}
// A refusal must leave the document untouched, so scenarios follow it with a check of the local
// count or the overage settings. Settings may be passed along to show that they do not rescue the
// request that carries them.
Step ConsumeRefused(std::int64_t amount, std::string code, std::string message,
                    std::optional<bool> allow_overages = std::nullopt,
                    std::optional<std::int64_t> max_overages = std::nullopt) {
  return {"consume " + std::to_string(amount) + " refused", [=](ServiceWorld& w) {
            testing::ExpectError(UpdateConsumption(w.Storage, kLicense,
                                                   {.Amount = amount,
                                                    .MaxOverages = max_overages,
                                                    .AllowOverages = allow_overages}),
                                 code, message);
          }};
}
// One step for both outcomes: without a `code` the change must succeed, otherwise it must fail
// with that code and message.
Step ConsumeFeature(std::string feature, std::int64_t amount, std::string code = "",
                    std::string message = "") {
  return {"consume " + std::to_string(amount) + " of " + feature, [=](ServiceWorld& w) {
            auto done = UpdateFeatureConsumption(w.Storage, kLicense, feature, amount);
            if (code.empty()) {
              ASSERT_TRUE(done) << done.error().Text();
            } else {
              testing::ExpectError(done, code, message);
            }
          }};
}
// Checks the stored document of the licence.
Step ExpectDocument(std::function<void(const license::LicenseData&)> check) {
  return {"check the document", [=](ServiceWorld& w) { check(w.Stored(kLicense)); }};
}
// Changes the stored document between steps, for states that the pool's own calls do not produce,
// such as switching off unlimited consumption after use has already reached the integer limit.
Step Edit(std::function<void(license::LicenseData&)> change) {
  return {"edit the document",
          [=](ServiceWorld& w) { testing::EditLicense(w.Storage, kLicense, change); }};
}
// Checks what has been consumed locally, on the licence itself when `feature` is left empty and on
// that feature otherwise.
Step ExpectLocal(std::int64_t local, std::string feature = "") {
  return {"local consumption", [=](ServiceWorld& w) {
            auto data = w.Stored(kLicense);
            if (feature.empty()) {
              EXPECT_EQ(data.LocalConsumptions, local);
            } else {
              EXPECT_EQ((*data.GetFeature(feature))->LocalConsumptions, local);
            }
          }};
}

// Each entry is a name and a list of steps run in order, where each step builds on the leases,
// counts and clock left by those before it. Inserting or moving a step, above all an `Advance`,
// therefore changes what the later expectations should be.
const Scenario kScenarios[] = {
    {"seats are taken up to the licence's count and renewals keep the lease",
     {[] {
        auto data = Document(kLicense);
        data.TotalConsumptions = 6;
        // A local count other than zero, so that the closing `ExpectLocal(3)` would notice if
        // registering seats wrote to the document's consumption.
        data.LocalConsumptions = 3;
        return Store(data);
      }(),
      Register("ann", 1),
      Register("bob", 2),
      Refused("cid"),
      Advance(minutes(5)),
      {"a renewal at capacity moves the end and keeps the first e-mail and creation",
       [](ServiceWorld& w) {
         // Read before the renewal, since the call below could overwrite it. Both seats are taken
         // at this point, yet ann gets through because she renews a live lease instead of asking
         // for another seat.
         const Time created = w.Storage.GetFloatingUser("ann", kLicense)->CreatedAt;
         ASSERT_TRUE(RegisterOrRenewFloatingUser(w.Storage, kLicense, "ann", "new@example.com"));
         auto lease = w.Storage.GetFloatingUser("ann", kLicense);
         ASSERT_TRUE(lease);
         EXPECT_EQ(lease->Email, "ann@example.com");
         EXPECT_EQ(lease->CreatedAt, created);
         EXPECT_EQ(lease->LastCheck, w.Clock->Now());
       }},
      ExpectLeaseEnd("ann", minutes(30)),
      ExpectLeases({"ann", "bob"}),
      // Registration saves no document.
      ExpectLocal(3)}},
    {"an ended lease frees its seat and the expiry job deletes it",
     {Store(Document(kLicense, 1)), Register("ann", 1), Refused("bob"),
      Advance(minutes(30) - milliseconds(1)), Refused("bob"), Advance(milliseconds(1)),
      ExpectLeases({"ann"}), Expire(), ExpectLeases({}), Register("bob", 1)}},
    {"a zero-minute lease ends at once and counts for nothing",
     {[] {
        auto data = Document(8, 1);
        // The end equals the moment of registration, and such a lease already counts as ended.
        // Both answers therefore say 0 in use, and the single seat admits ann and then bob.
        data.FloatingTimeout = 0;
        return Store(data);
      }(),
      Register("ann", 0, 8), Register("bob", 0, 8), Expire(), ExpectLeases({}, 8)}},
    {"zero seats admit nobody", {Store(Document(kLicense, 0)), Refused("ann"), ExpectLeases({})}},
    {"an ended lease comes back only while a seat is free",
     {Store(Document(kLicense)),
      Register("ann", 1),
      Register("bob", 2),
      Advance(minutes(30)),
      Register("cid", 1),
      Register("dan", 2),
      ExpectLeases({"ann", "bob", "cid", "dan"}),
      Refused("ann"),
      BorrowRefused("bob", "floating_not_available", "maximum users reached"),
      Register("cid", 2),
      Unregister("dan"),
      Register("ann", 2),
      Refused("bob"),
      Unregister("cid"),
      Borrow("bob"),
      {"both leases left are live",
       [](ServiceWorld& w) {
         // `ExpectLeases` cannot tell an ended lease from a running one, so the end times are
         // checked here. Ann came back by registering and bob by borrowing, each after a seat had
         // been freed; had either kept the old end, the lease would be over by now.
         for (const auto& lease : Leases(w))
           EXPECT_GT(lease.FloatingEndTime, w.Clock->Now()) << lease.Username;
       }},
      ExpectLeases({"ann", "bob"})}},
    {"borrowing lengthens the lease within the licence's limit, once",
     {Store(Document(kLicense)), Register("ann", 1), Register("bob", 2),
      BorrowRefused("zed", "user_not_found", "Floating user with the provided username not found"),
      BorrowRefused("ann", "borrow_until_not_valid", "Borrow until field is not valid",
                    std::chrono::hours(24) + minutes(1)),
      BorrowRefused("ann", "borrow_until_not_valid",
                    "Borrow until field is smaller than current floating period", minutes(30)),
      Borrow("ann"), ExpectLeaseEnd("ann", std::chrono::hours(24)),
      BorrowRefused("ann", "license_borrow_not_allowed", "This license is already borrowed"),
      // A renewal does not clear the borrow.
      Register("ann", 2),
      BorrowRefused("ann", "license_borrow_not_allowed", "This license is already borrowed"),
      Borrow("bob", std::chrono::hours(24)), ExpectLeaseEnd("bob", std::chrono::hours(24))}},
    {"only offline floating licences that allow it can be borrowed from",
     {[] {
        auto cloud = Document(8);
        // Cloud floating only. Nobody registers on this licence, yet the expected refusal is about
        // its type and not about an unknown user, so the type has to be checked before the user is
        // looked up.
        cloud.IsFloating = false;
        cloud.IsFloatingCloud = true;
        return Store(cloud);
      }(),
      [] {
        auto no_borrow = Document(9);
        // Zero turns borrowing off altogether. Ann takes a seat on this licence first, so that the
        // refusal cannot come from a missing lease.
        no_borrow.MaxBorrowTime = 0;
        return Store(no_borrow);
      }(),
      Register("ann", 1, 9),
      BorrowRefused("ann", "invalid_operation", "License must be an offline floating license.",
                    std::nullopt, 8),
      BorrowRefused("ann", "license_borrow_not_allowed", "License does not allow borrowing",
                    std::nullopt, 9)}},
    {"feature seats are taken, renewed, refused and held until the expiry job",
     {Store(WithFeatures(Document(kLicense))), RegisterFeature("ann", "abc", 1),
      FeatureRefused("bob", "abc", "floating_not_available",
                     "Requested registration count exceeds available floating slots."),
      Advance(minutes(3)), RegisterFeature("ann", "abc", 1), ExpectFeatureInUse("abc", 1),
      Advance(minutes(10)),
      // Its end is now: not expired yet, the seat is still held.
      Expire(), ExpectFeatureInUse("abc", 1),
      FeatureRefused("bob", "abc", "floating_not_available",
                     "Requested registration count exceeds available floating slots."),
      Advance(milliseconds(1)), Expire(), ExpectFeatureInUse("abc", 0),
      RegisterFeature("bob", "abc", 1)}},
    {"the feature expiry goes on past a licence it cannot read",
     {Store(WithFeatures(Document(kLicense))),
      RegisterFeature("ann", "abc", 1),
      Store(Document(8)),
      {"an ended feature lease of licence 8, whose document no longer reads",
       [](ServiceWorld& w) {
         // Written straight to storage, because licence 8 has no feature "abc" and registering for
         // it would be refused. The lease ends now, so it is well past its end when the job runs
         // 11 minutes later.
         storage::FloatingFeatureUser orphan;
         orphan.LicenseID = 8;
         orphan.Username = "ghost";
         orphan.FeatureCode = "abc";
         orphan.FloatingAmount = 1;
         orphan.FloatingEndTime = w.Clock->Now();
         orphan.CreatedAt = w.Clock->Now();
         ASSERT_TRUE(w.Storage.UpsertFloatingFeatureUser(orphan));
         // The values fill the placeholders of the statement in order: the new content first, then
         // the licence number.
         std::vector<storage::Value> params{std::string("bm90IGEgZG9jdW1lbnQ="), std::int64_t{8}};
         ASSERT_TRUE(
             w.Storage.DB->Exec("UPDATE licenses SET ciphertext = ? WHERE license_id = ?", params));
       }},
      Advance(minutes(11)),
      {"the expiry fails for licence 8 and releases the good licence's seat",
       [](ServiceWorld& w) {
         // The job reports the failure but must not stop at it. Ann's lease on licence 7 has ended
         // too, and its seat has to be free afterwards, while the lease that could not be handled
         // stays stored for a later run.
         EXPECT_FALSE(FloatingFeatureExpire(w.Storage).has_value());
         // Tried again later.
         EXPECT_TRUE(w.Storage.FloatingFeatureUserExists("ghost", 8, "abc").value());
       }},
      ExpectFeatureInUse("abc", 0)}},
    {"an ended feature lease is released once, though two expiry runs found it",
     {Store(WithFeatures(Document(kLicense))),
      RegisterFeature("ann", "wide", 1),
      Advance(minutes(11)),
      RegisterFeature("bob", "wide", 2),
      {"both runs release what they found: ann's lease",
       [](ServiceWorld& w) {
         // Read once and released twice, which is what two overlapping runs would do. The stored
         // count is 2 here, as ann's ended lease still holds its seat while bob has a live one.
         // The first release lowers it to 1, and the second must succeed without changing
         // anything; lowering it again would give away bob's seat.
         auto found = w.Storage.GetEndedFloatingFeatureUsers(w.Clock->Now());
         ASSERT_TRUE(found);
         ASSERT_EQ(found->size(), 1u);
         ASSERT_TRUE(RemoveExpiredFloatingFeatureUser(w.Storage, found->front()));
         ASSERT_TRUE(RemoveExpiredFloatingFeatureUser(w.Storage, found->front()));
       }},
      ExpectFeatureInUse("wide", 1)}},
    {"a feature lease renewed after the expiry job found it ended is kept",
     {Store(WithFeatures(Document(kLicense))),
      RegisterFeature("ann", "abc", 1),
      Advance(minutes(11)),
      {"found ended, renewed, then released",
       [](ServiceWorld& w) {
         // This record keeps the old end time, while the renewal below moves the stored one to 10
         // minutes from now. The release must go by the lease as it is stored at that moment and
         // leave it alone, or ann would lose a seat she has just renewed.
         auto found = w.Storage.GetEndedFloatingFeatureUsers(w.Clock->Now());
         ASSERT_TRUE(found);
         ASSERT_EQ(found->size(), 1u);
         ASSERT_TRUE(RegisterFloatingFeatureUser(w.Storage, kLicense, "abc", "ann", ""));
         ASSERT_TRUE(RemoveExpiredFloatingFeatureUser(w.Storage, found->front()));
         EXPECT_TRUE(w.Storage.FloatingFeatureUserExists("ann", kLicense, "abc").value());
       }},
      ExpectFeatureInUse("abc", 1)}},
    {"feature seats are released one by one",
     {Store(WithFeatures(Document(kLicense))),
      RegisterFeature("ann", "wide", 1),
      RegisterFeature("bob", "wide", 2),
      RegisterFeature("cid", "wide", 3),
      ReleaseFeature("bob", "wide"),
      ExpectFeatureInUse("wide", 2),
      {"releasing a user without a seat fails",
       [](ServiceWorld& w) {
         testing::ExpectError(RemoveFloatingFeatureUser(w.Storage, kLicense, "wide", "nobody"),
                              "user_not_found", "user `nobody` not found");
       }},
      FeatureRefused("ann", "ABC", "invalid_license_feature_code",
                     "License feature code: ' ABC ' is invalid or not assigned to the license."),
      FeatureRefused("ann", "plain", "feature_not_floating",
                     "License feature is not offline floating feature."),
      ExpectFeatureInUse("wide", 2)}},
    {"consumption is refused past the limit and overage settings count only once accepted",
     {Store(Consumption(kLicense, 10, 6, 3)), Consume(1), ExpectLocal(4),
      ConsumeRefused(1, "license_not_enough_consumptions", "Not enough consumptions left"),
      ConsumeRefused(2, "license_not_enough_consumptions", "Not enough consumptions left", true,
                     100),
      ExpectDocument([](const auto& d) {
        // Of 10 units, 6 + 3 + 1 are used, and the request for 2 more was refused although it
        // brought an allowance of 100, so none of its settings may have been stored. Later steps
        // give back 2, take 1 while setting an allowance of 7, and take 8. That makes 6 + 11 = 17,
        // exactly 10 + 7, and one more unit is refused.
        EXPECT_FALSE(d.AllowOverages);
        EXPECT_EQ(d.MaxOverages, 0);
      }),
      ConsumeRefused(-5, "negative_consumptions_not_allowed", "Negative consumptions not allowed"),
      ExpectLocal(4), Consume(-2), Consume(1, true, 7), Consume(8), ExpectLocal(11),
      ConsumeRefused(1, "license_not_enough_consumptions", "Not enough consumptions left")}},
    {"consumption near the integer limit saturates",
     {[] {
        // Five below the largest value, so consuming 10 would overflow and must stop at the
        // maximum instead. Once unlimited use is switched off, a further 10 must still be refused;
        // a sum that wrapped to a negative number would look like plenty of room.
        auto data = Consumption(kLicense, 10, 0, std::numeric_limits<std::int64_t>::max() - 5);
        data.AllowUnlimitedConsumptions = true;
        return Store(data);
      }(),
      Consume(10), ExpectLocal(std::numeric_limits<std::int64_t>::max()),
      Edit([](license::LicenseData& d) { d.AllowUnlimitedConsumptions = false; }),
      ConsumeRefused(10, "license_not_enough_consumptions", "Not enough consumptions left")}},
    {"a non-consumption licence takes no consumption",
     {Store(Document(kLicense)),
      ConsumeRefused(1, "license_not_consumption", "The license needs to be of consumption type")}},
    {"feature consumption is bounded by the feature's limit",
     {Store(WithFeatures(Document(kLicense))), ConsumeFeature("meter", 5),
      ConsumeFeature("meter", 1, "feature_not_enough_consumptions", "Not enough consumptions left"),
      ConsumeFeature("meter", -6, "negative_consumptions_not_allowed",
                     "Negative consumptions not allowed"),
      ConsumeFeature("nope", 1, "feature_not_found", "feature with the provided code not found"),
      ConsumeFeature("abc", 1, "feature_not_consumption",
                     "feature with the provided code is not of consumption type"),
      ExpectLocal(5, "meter")}},
};

// Adds nothing to the base class; it gives the parameterised tests their suite name and their
// parameter type.
class SeatPoolScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(SeatPoolScenarios, Run) { testing::RunScenario(GetParam()); }

// Makes a separate test of each table entry, so one failing scenario does not keep the others from
// running. `ScenarioName` supplies the last part of each test's name.
INSTANTIATE_TEST_SUITE_P(SeatPool, SeatPoolScenarios, ::testing::ValuesIn(kScenarios),
                         testing::ScenarioName);

// The answers to a consumption change, byte for byte: keys in order, the total with what is
// recorded locally (held to the 64-bit range), and an empty period written as null.
TEST(ConsumptionAnswers, WriteEveryFieldInOrder) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // `make` builds the answer only when the loop reaches the case, and `what` names the case in a
  // failure message.
  struct Case {
    const char* what;
    std::function<nlohmann::ordered_json()> make;
    std::string expected;
  };
  // The local count is a parameter so that the total can be followed: 6 + 2 gives 8, and 6 - 2
  // gives 4. Most other fields are set away from zero and false, so that a key written from the
  // wrong field is likely to show.
  const auto licence = [](std::optional<std::string> period, std::int64_t local) {
    license::LicenseData data;
    data.ID = 7;
    data.MaxConsumptions = 10;
    data.TotalConsumptions = 6;
    data.LocalConsumptions = local;
    data.AllowNegativeConsumptions = true;
    data.AllowOverages = true;
    data.MaxOverages = 3;
    data.ResetConsumption = true;
    data.ConsumptionPeriod = std::move(period);
    return GenerateConsumptionResponse(data);
  };
  // Its local count is negative, so the total in the answer is 2 - 1 = 1.
  const auto feature = [](std::optional<std::string> period) {
    license::LicenseFeature f;
    f.Id = 14;
    f.MaxConsumption = 5;
    f.TotalConsumptions = 2;
    f.LocalConsumptions = -1;
    f.AllowUnlimitedConsumptions = true;
    f.ConsumptionPeriod = std::move(period);
    // Appears in the answer as `is_floating_cloud`, not as `is_floating`, which stays false here
    // since `IsOfflineFloating` is not set.
    f.IsFloating = true;
    f.FloatingTimeout = 30;
    f.FloatingUsers = 4;
    return GenerateFeatureConsumptionResponse(f);
  };
  // Stops right before the total, because the total differs between the licence cases. The tail
  // then runs up to the period, and each case adds that value and the closing brace.
  const std::string licence_head = R"({"id":7,"max_consumptions":10,"total_consumptions":)";
  const std::string licence_tail =
      R"(,"allow_unlimited_consumptions":false,"allow_negative_consumptions":true,)"
      R"("allow_overages":true,"max_overages":3,"reset_consumption":true,"consumption_period":)";
  // The total is the same in all feature cases, so it is part of the head, which runs up to the
  // period.
  const std::string feature_head =
      R"({"id":14,"max_consumptions":5,"total_consumptions":1,)"
      R"("allow_unlimited_consumptions":true,"allow_negative_consumptions":false,)"
      R"("allow_overages":false,"max_overages":0,"reset_consumption":false,"consumption_period":)";
  // For a feature the floating settings follow the period, so the cases put the period between
  // head and tail.
  const std::string feature_tail =
      R"(,"is_floating_cloud":true,"is_floating":false,"floating_timeout":30,"floating_users":4})";
  // In the overflowing case 6 is added to the largest 64-bit value, and the answer must show that
  // largest value, not a wrapped negative one.
  const Case cases[] = {
      {"a licence without a period", [&] { return licence(std::nullopt, 2); },
       licence_head + "8" + licence_tail + "null}"},
      {"a licence with an empty period", [&] { return licence("", -2); },
       licence_head + "4" + licence_tail + "null}"},
      {"a licence with a period", [&] { return licence("monthly", 0); },
       licence_head + "6" + licence_tail + R"("monthly"})"},
      {"a licence whose total overflows", [&] { return licence("daily", kMax); },
       licence_head + std::to_string(kMax) + licence_tail + R"("daily"})"},
      {"a feature without a period", [&] { return feature(std::nullopt); },
       feature_head + "null" + feature_tail},
      {"a feature with an empty period", [&] { return feature(""); },
       feature_head + "null" + feature_tail},
      {"a feature with a period", [&] { return feature("weekly"); },
       feature_head + R"("weekly")" + feature_tail},
  };
  // `dump()` without arguments writes compact JSON, and `ordered_json` keeps keys in the order
  // they were inserted, so comparing the strings checks the key order as well as the values.
  for (const Case& c : cases) EXPECT_EQ(c.make().dump(), c.expected) << c.what;
}

}  // namespace
}  // namespace quorvel::core
