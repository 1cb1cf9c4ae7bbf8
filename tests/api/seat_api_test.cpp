// Client applications over HTTP on SQLite and PostgreSQL: licence reads, what the seat, borrowing,
// feature-seat and consumption routes read and answer, lease ends compared by each engine, the
// expiry job on the scheduler, and the seat rules under concurrent requests. The seat rules
// themselves are checked without HTTP in tests/core/seat_pool_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/seat_pool.h"
#include "scheduler/cron_manager.h"
#include "support/api_server.h"

namespace quorvel::http {
namespace {

using testing::Backend;
using testing::BackendParamName;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Several answers are compared as raw text with "license_id":7 or "id":7 written into them, so a
// different id here means changing those strings as well.
constexpr std::int64_t kLicense = 7;

using testing::Answer;

// A floating licence of two seats, leases of 30 minutes.
license::LicenseData Document(std::int64_t id) { return testing::MakeFloatingLicense(id); }

std::shared_ptr<license::LicenseFeature> Feature(std::int64_t id, std::string code) {
  auto feature = std::make_shared<license::LicenseFeature>();
  feature->Id = id;
  feature->Code = std::move(code);
  // Copied from the field, because `code` has already been moved from at this point.
  feature->Name = feature->Code;
  return feature;
}

// Tests act through HTTP and then look at the storage behind the server to see what a request
// really wrote. Time is the server's hand-moved clock: it stands still between calls to Advance,
// which is why lease ends can be compared for exact equality with Now() plus a duration.
class SeatApiTest : public testing::ApiTest {
 protected:
  void SetUp() override { StartServer(); }

  Time Now() const { return clock().Now(); }
  void Advance(std::chrono::nanoseconds by) { clock().Advance(by); }
  static std::string LicensePath(std::int64_t id, const std::string& rest = "") {
    return "/api/v5/license/" + std::to_string(id) + rest;
  }
  // The answer is returned unchecked, refusals included, so callers look at the status themselves.
  // Calling it again for a name that already holds a lease is a renewal, not a second seat.
  Answer Register(const std::string& username, std::int64_t id = kLicense) {
    return Post(LicensePath(id, "/user/register"),
                json{{"username", username}, {"email", username + "@example.com"}}.dump());
  }
  Answer RegisterFeature(const std::string& username, const std::string& feature,
                         std::int64_t id = kLicense) {
    return Post(LicensePath(id, "/feature/register"),
                json{{"username", username}, {"feature", feature}}.dump());
  }
  // Reads the lease rows straight from storage. A failed read marks the test as failed and yields
  // an empty list, so a following check for emptiness can pass while the test as a whole still
  // fails.
  std::vector<storage::FloatingUser> Leases(std::int64_t id = kLicense) {
    auto users = storage().GetFloatingUsersByLicenseID(id);
    EXPECT_TRUE(users.has_value());
    return users ? *users : std::vector<storage::FloatingUser>{};
  }
  // The administrator's headers, logging in the first time.
  const httplib::Headers& Admin() {
    if (headers_.empty()) LogInAsAdministrator();
    return headers_;
  }

  // The refusal body that repeats the HTTP status and carries a code. Other refusals answer
  // {"status":"error"} with a message and no code; tests write those out in full, because clients
  // can tell the two shapes apart.
  static json Envelope(std::string_view code, std::string_view message) {
    return json{{"code", code}, {"message", message}, {"status", 400}};
  }
};

// ---- licence reads

TEST_P(SeatApiTest, SingleReadCountsLeaseRowsAndFoldsConsumption) {
  auto data = Document(kLicense);
  data.LicenseType = "consumption";
  data.TotalConsumptions = 10;
  data.LocalConsumptions = 4;
  data.LicenseFeatures.emplace();
  auto feature = Feature(3, "f1");
  feature->TotalConsumptions = 5;
  feature->LocalConsumptions = 2;
  data.LicenseFeatures->push_back(feature);
  // Three users register below, one more than the two seats the default document has.
  data.MaxFloatingUsers = 5;
  Store(data);
  for (const char* user : {"ann", "bob", "cid"}) ASSERT_EQ(Register(user).status, 200);
  // One lease has ended but the expiry job has not run: it still counts on the single read.
  ASSERT_TRUE(storage()
                  .WithLicenseLock(kLicense,
                                   [&](storage::DBStorage& tx) -> Result<void> {
                                     // The row is read and rewritten through `tx`, the storage
                                     // handed in under the licence's lock. An error returned from
                                     // here makes the outer result empty, which the surrounding
                                     // assertion catches.
                                     auto user = tx.GetFloatingUser("cid", kLicense);
                                     if (!user) return Fail(user.error());
                                     user->FloatingEndTime = Now().Add(-std::chrono::seconds(2));
                                     return tx.UpsertFloatingUser(*user);
                                   })
                  .has_value());

  auto read = Get(LicensePath(kLicense));
  ASSERT_EQ(read.status, 200) << read.body;
  json body = read.Json();
  EXPECT_EQ(body["floating_in_use_devices"], 3);
  // The licence shows 10 + 4 = 14 in a field of its own and leaves its two figures as stored. A
  // feature gets no such field: its 5 + 2 = 7 replaces the total itself.
  EXPECT_EQ(body["total_local_consumptions"], 14);
  EXPECT_EQ(body["total_consumptions"], 10);
  EXPECT_EQ(body["local_consumptions"], 4);
  EXPECT_EQ(body["product_features"][0]["total_consumptions"], 7);
  EXPECT_EQ(body["product_features"][0]["local_consumptions"], 2);

  // The list shows documents as saved: no recount, no folding.
  auto list = Get("/api/v5/license").Json();
  ASSERT_EQ(list.size(), 1u);
  // Three leases exist, yet the saved document still says 0: registering a user on the licence
  // writes a lease row and leaves this figure alone.
  EXPECT_EQ(list[0]["floating_in_use_devices"], 0);
  EXPECT_FALSE(list[0].contains("total_local_consumptions"));
  EXPECT_EQ(list[0]["product_features"][0]["total_consumptions"], 5);
}

TEST_P(SeatApiTest, ReadsAnswerTheirErrors) {
  auto other = Document(kLicense);
  other.LicenseType = "consumption";  // both consumption figures 0: no total_local_consumptions
  Store(other);
  // The twenty-digit id is above the int64 maximum of about 9.2 * 10^18, so it gets the same
  // answer as letters do. 8 is a readable id without a stored licence and gets the other body
  // shape.
  struct Case {
    std::string path;
    int status;
    json body;
  } cases[] = {
      {"/api/v5/license/abc",
       400,
       {{"message", "invalid product/bundle license ID"}, {"status", "error"}}},
      {"/api/v5/license/99999999999999999999",
       400,
       {{"message", "invalid product/bundle license ID"}, {"status", "error"}}},
      {"/api/v5/license/8", 400,
       Envelope("license_not_found", "License with the provided license ID not found")},
      {"/api/v5/license?product=nope", 400, Envelope("not_found", "product `nope` does not exist")},
  };
  for (const auto& c : cases) {
    auto answer = Get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.Json(), c.body) << c.path;
  }
  EXPECT_FALSE(Get(LicensePath(kLicense)).Json().contains("total_local_consumptions"));
  // An empty product value means no filter, unlike the unknown `nope` above, which is an error.
  EXPECT_EQ(Get("/api/v5/license?product=").Json().size(), 1u);
  EXPECT_EQ(Get("/api/v5/license?product=prod").Json()[0]["floating_in_use_devices"], 0);
}

TEST_P(SeatApiTest, EmptyListsAreNull) {
  EXPECT_EQ(Get("/api/v5/license").body, "null");
  auto data = Document(kLicense);
  data.ProductDetails.ProductId = 2;
  data.ProductDetails.ShortCode = "other";
  Store(data);
  // Removing the licence row leaves its product behind. The filter therefore names a known product
  // without licences and gets null instead of the not_found answer.
  ASSERT_TRUE(storage().DeleteWhere(storage::tables::Licenses(), "license_id = ?", {kLicense}));
  EXPECT_EQ(Get("/api/v5/license?product=other").body, "null");
}

TEST_P(SeatApiTest, BundleMembersCarryTheirOwnSeatCounts) {
  auto bundle = Document(1);
  bundle.IsBundle = true;
  Store(bundle);
  for (std::int64_t member : {2, 3}) {
    auto data = Document(member);
    data.BundleLicenseId = 1;
    data.MaxFloatingUsers = 3;
    Store(data);
  }
  ASSERT_EQ(Register("ann", 3).status, 200);
  ASSERT_EQ(Register("bob", 3).status, 200);
  ASSERT_EQ(Register("cid", 2).status, 200);
  json body = Get(LicensePath(1)).Json();
  ASSERT_EQ(body["bundle_licenses"].size(), 2u);
  // The order of the members is not relied on; each is matched by its id: two leases on 3, one on
  // 2. A count taken over the whole bundle would show 3 for both.
  for (const auto& member : body["bundle_licenses"]) {
    EXPECT_EQ(member["floating_in_use_devices"], member["id"] == 3 ? 2 : 1) << member["id"];
  }
}

// ---- floating-user leases

TEST_P(SeatApiTest, CapacityRenewalAndRegistrationAnswer) {
  auto data = Document(kLicense);
  data.TotalConsumptions = 6;
  data.LocalConsumptions = 3;
  Store(data);
  auto first = Register("ann");
  ASSERT_EQ(first.status, 200) << first.body;
  json answer = first.Json();
  EXPECT_EQ(answer["floating_in_use_devices"], 1);
  // The registration answer folds the figures differently from the single read: 6 + 3 = 9 replaces
  // the total, and neither the local figure nor total_local_consumptions is sent.
  EXPECT_EQ(answer["total_consumptions"], 9);
  EXPECT_FALSE(answer.contains("local_consumptions"));
  EXPECT_FALSE(answer.contains("total_local_consumptions"));
  EXPECT_EQ(Register("bob").Json()["floating_in_use_devices"], 2);

  // Both seats are held by leases that have not ended, so a new name is refused.
  auto third = Register("cid");
  EXPECT_EQ(third.status, 400);
  EXPECT_EQ(third.Json(), Envelope("floating_not_available", "maximum users reached"));

  // A renewal at capacity is taken.
  auto renewed = Post(LicensePath(kLicense, "/user/register"),
                      R"({"username":"ann","email":"new@example.com"})");
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  // Still 2, because the renewal updates ann's row instead of adding one.
  EXPECT_EQ(renewed.Json()["floating_in_use_devices"], 2);
}

TEST_P(SeatApiTest, ExpiryJobRunsEveryTenSecondsOnTheSchedulersClock) {
  // Without stored service settings the scheduler cannot start.
  auto refused = scheduler::CronManager::Initiate(storage(), server_->clock_ptr(),
                                                  server_->services().Licensing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is("not_found"));
  EXPECT_EQ(refused.error().Text(), "cloud config is not stored in database");

  // With this row stored, Initiate succeeds. Synchronisation is switched off, so the scheduler
  // needs no licensing service here.
  ASSERT_TRUE(storage().SaveCloudConfig(CloudConfig{.SharedKey = "k", .DisableSync = true}));
  auto data = Document(kLicense);
  data.FloatingTimeout = 1;
  Store(data);
  ASSERT_EQ(Register("ann").status, 200);
  auto& clock = server_->clock();
  // Read before the scheduler starts, so that its first wait is counted even if it begins before
  // the check below.
  const auto waits = clock.WaitsBegun();
  auto cron = scheduler::CronManager::Initiate(storage(), server_->clock_ptr(),
                                               server_->services().Licensing);
  ASSERT_TRUE(cron.has_value()) << cron.error().Text();
  EXPECT_FALSE((*cron)->SyncEnabled());
  // The scheduler waits on the clock.
  ASSERT_TRUE(clock.AwaitWaitsBegun(waits + 1));
  // Moves the clock, then waits until the scheduler has seen the new time (it waits on the clock
  // again) and the runs it started have ended.
  auto advance = [&](std::chrono::seconds by) {
    // Read before the clock moves. Taken afterwards, the count might already include the wait this
    // move causes, and before + 1 would then not be reached.
    const auto before = clock.WaitsBegun();
    Advance(by);
    // ASSERT leaves only this lambda: a failure here marks the test as failed, but the test body
    // carries on after the call.
    ASSERT_TRUE(clock.AwaitWaitsBegun(before + 1));
    // The deadline is in real time, since the test clock stands still while the runs finish on
    // their own threads.
    ASSERT_TRUE((*cron)->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  };
  // The lease ends a minute from now; ten seconds past that, a run has deleted it.
  advance(std::chrono::seconds(50));
  // At 50 seconds the one-minute lease has 10 seconds left, so the runs up to now must have kept
  // it. The next move lands at 70 seconds.
  EXPECT_FALSE(Leases().empty());
  advance(std::chrono::seconds(20));
  EXPECT_TRUE(Leases().empty());
  (*cron)->Stop();
  // After Stop, Wait must still report that no run is left in progress; false would mean the five
  // real seconds ran out.
  EXPECT_TRUE((*cron)->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST_P(SeatApiTest, LeaseEndsWithAnotherOffsetCompareAsInstants) {
  auto data = Document(kLicense);
  // With a single seat, bob can get in only if ann's lease is recognised as ended.
  data.MaxFloatingUsers = 1;
  Store(data);
  ASSERT_EQ(Register("ann").status, 200);
  // Written with +05:00, the end lies one hour ago although its clock reading is later than now.
  ASSERT_TRUE(storage()
                  .WithLicenseLock(kLicense,
                                   [&](storage::DBStorage& tx) -> Result<void> {
                                     auto user = tx.GetFloatingUser("ann", kLicense);
                                     if (!user) return Fail(user.error());
                                     // If it is 12:00 UTC now, the end is 11:00 UTC, written as
                                     // 16:00+05:00. An engine comparing the text would place 16:00
                                     // after 12:00 and keep the lease alive.
                                     user->FloatingEndTime =
                                         Now().Add(-std::chrono::hours(1)).In(5 * 3600);
                                     return tx.UpsertFloatingUser(*user);
                                   })
                  .has_value());
  // Admitted before any cleanup has run: licence seats ignore ended leases at registration, while
  // feature seats stay taken until the expiry job.
  EXPECT_EQ(Register("bob").status, 200);
  // Cleanup has to make the same comparison of instants: ann's row goes, and bob's, which ends in
  // 30 minutes, stays.
  ASSERT_TRUE(core::CleanupExpired(storage()));
  ASSERT_EQ(Leases().size(), 1u);
  EXPECT_EQ(Leases()[0].Username, "bob");
}

TEST_P(SeatApiTest, BadRegistrationBodiesChangeNothing) {
  Store(Document(kLicense));
  const json missing = {
      {"code", "missing_parameters"}, {"status", 400}, {"message", "username is required"}};
  struct Case {
    std::string body;
    bool also_unregister;  // unregister reads only the user name
  } cases[] = {{"", true},
               {"{", true},
               {"[]", true},
               {R"({"username":""})", true},
               {R"({"username":5})", true},
               {R"({"email":"a@b"})", true},
               {R"({"username":"ann","email":7})", false}};
  for (const auto& [body, also_unregister] : cases) {
    // The second path has an unreadable licence id as well as a bad body, and the answer is still
    // the one about the body.
    std::vector<std::string> paths = {LicensePath(kLicense, "/user/register"),
                                      "/api/v5/license/abc/user/register"};
    // The last case has a wrong email type but a good user name, so it would be accepted by
    // unregister and is tried on registration alone.
    if (also_unregister) paths.push_back(LicensePath(kLicense, "/user/unregister"));
    for (const auto& path : paths) {
      auto answer = Post(path, body);
      EXPECT_EQ(answer.status, 400) << path << " " << body;
      EXPECT_EQ(answer.Json(), missing) << path << " " << body;
    }
  }
  // Names longer than the lease tables hold are refused; the longest that fits is taken.
  std::string long_name(513, 'n');
  auto refused = Register(long_name);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json(),
            Envelope("username_too_long", "username must be at most 512 characters"));
  EXPECT_EQ(RegisterFeature(long_name, "f1").Json()["code"], "username_too_long");
  EXPECT_TRUE(Leases().empty());
  std::string multibyte;
  for (int i = 0; i < 512; ++i) multibyte += "\xc3\xa9";  // 512 characters, 1,024 bytes
  // Accepted, so the limit counts characters. A limit of 512 bytes would already refuse this name
  // at its 257th character.
  EXPECT_EQ(Register(multibyte).status, 200);
}

TEST_P(SeatApiTest, UnregisterReleaseAllAndList) {
  auto data = Document(kLicense);
  data.MaxFloatingUsers = 5;
  Store(data);
  // Without leases this list is the text null, as for licences, whereas the feature list answers
  // [].
  EXPECT_EQ(Get(LicensePath(kLicense, "/user/")).body, "null");
  for (const char* user : {"ann", "bob", "cid"}) ASSERT_EQ(Register(user).status, 200);

  auto list = Get(LicensePath(kLicense, "/user/")).Json();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& row : list) {
    // The row's own storage id is kept out of the answer.
    EXPECT_FALSE(row.contains("id"));
    EXPECT_EQ(row["license_id"], kLicense);
    EXPECT_EQ(row["floating_amount"], 1);
    EXPECT_EQ(row["is_borrowed"], false);
  }

  auto removed = Post(LicensePath(kLicense, "/user/unregister"), R"({"username":"ann"})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  // Unregistering succeeds when there is nothing to remove: an unknown user and an unknown licence
  // both get 200. Only ann's row is gone, which leaves two, and bob's lease on licence 7 is
  // untouched by the request for 999.
  EXPECT_EQ(Post(LicensePath(kLicense, "/user/unregister"), R"({"username":"nobody"})").status,
            200);
  EXPECT_EQ(Post(LicensePath(999, "/user/unregister"), R"({"username":"bob"})").status, 200);
  EXPECT_EQ(Leases().size(), 2u);

  EXPECT_EQ(Post(LicensePath(kLicense, "/user/unregister_all"), "").status, 400);  // no token
  auto all = Post(LicensePath(kLicense, "/user/unregister_all"), "", Admin());
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"license_id":7,"message":"all users unregistered","status":"ok"})");
  EXPECT_TRUE(Leases().empty());
}

// ---- borrowing

TEST_P(SeatApiTest, Borrowing) {
  auto data = Document(kLicense);
  // In hours: the longest borrow ends 24 hours from now.
  data.MaxBorrowTime = 24;
  Store(data);
  ASSERT_EQ(Register("ann").status, 200);
  ASSERT_EQ(Register("bob").status, 200);

  Time limit = Now().Add(std::chrono::hours(24));
  auto borrow = [&](std::int64_t id, json body) {
    return Post(LicensePath(id, "/user/borrow"), body.dump());
  };
  // The end is read from the body as an instant: a minute past the limit, or no later than the
  // lease's own end, is refused (the other refusals are the seat pool's).
  struct Case {
    // Thirty minutes from now is exactly ann's own lease end, so the second case shows that an
    // equal end is refused and not just an earlier one.
    json body;
    json answer;
  } refusals[] = {
      {{{"username", "ann"}, {"borrowed_until", FormatRFC3339(limit.Add(std::chrono::minutes(1)))}},
       Envelope("borrow_until_not_valid", "Borrow until field is not valid")},
      {{{"username", "ann"},
        {"borrowed_until", FormatRFC3339(Now().Add(std::chrono::minutes(30)))}},
       Envelope("borrow_until_not_valid",
                "Borrow until field is smaller than current floating period")},
  };
  for (const auto& c : refusals) {
    auto answer = borrow(kLicense, c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.Json(), c.answer) << c.body;
  }
  // A field that cannot be read rejects the whole body, and the one message for that speaks of the
  // user name even where the name is present and it is the end that is wrong.
  for (std::string bad : {R"({"username":"ann","borrowed_until":"tomorrow"})",
                          R"({"username":"ann","borrowed_until":5})", R"({})"}) {
    auto answer = Post(LicensePath(kLicense, "/user/borrow"), bad);
    EXPECT_EQ(answer.Json()["message"], "username is required") << bad;
  }

  // No end given: the longest borrow, in UTC.
  auto longest = borrow(kLicense, {{"username", "ann"}});
  ASSERT_EQ(longest.status, 200) << longest.body;
  EXPECT_EQ(longest.Json(), (json{{"license_id", kLicense},
                                  {"borrowed_until", FormatRFC3339(limit)},
                                  {"max_borrow_time", 24},
                                  {"device_id", ""}}));
  auto again = borrow(kLicense, {{"username", "ann"}});
  EXPECT_EQ(again.Json(),
            Envelope("license_borrow_not_allowed", "This license is already borrowed"));
  ASSERT_EQ(Register("ann").status, 200);  // a renewal does not clear the borrow
  EXPECT_EQ(borrow(kLicense, {{"username", "ann"}}).Json()["code"], "license_borrow_not_allowed");

  // An end written with an offset is answered with it; exactly the limit is accepted.
  std::string until = FormatRFC3339(limit.In(2 * 3600));
  auto offset = borrow(kLicense, {{"username", "bob"}, {"borrowed_until", until}});
  ASSERT_EQ(offset.status, 200) << offset.body;
  EXPECT_EQ(offset.Json()["borrowed_until"], until);
  EXPECT_THAT(until, HasSubstr("+02:00"));
  for (const auto& lease : Leases()) {
    EXPECT_TRUE(lease.IsBorrowed);
    // The two ends differ because of the renewal. Ann's second registration put her end back to 30
    // minutes from now while the borrowed mark stayed; bob did not renew and keeps the 24 hours.
    EXPECT_EQ(lease.FloatingEndTime,
              lease.Username == "bob" ? limit : Now().Add(std::chrono::minutes(30)));
  }
}

// ---- feature seats

class FeatureSeats : public SeatApiTest {
 protected:
  // Stores a licence with three features: `abc` has one seat, so that a second user is refused;
  // `plain` is not floating; `wide` has ten seats for tests that need several holders.
  void SetUp() override {
    SeatApiTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function alone, so this
    // one must look for itself before it uses the server. The check covers the skip.
    if (IsSkipped()) return;
    auto data = Document(kLicense);
    data.LicenseFeatures.emplace();
    auto floating = Feature(11, "abc");
    floating->IsOfflineFloating = true;
    floating->FloatingUsers = 1;
    floating->FloatingTimeout = 10;
    floating->TotalConsumptions = 5;
    floating->LocalConsumptions = 2;
    // An empty period is sent to clients as null.
    floating->ConsumptionPeriod = "";
    data.LicenseFeatures->push_back(floating);
    data.LicenseFeatures->push_back(Feature(12, "plain"));
    auto wide = Feature(13, "wide");
    wide->IsOfflineFloating = true;
    wide->FloatingUsers = 10;
    wide->FloatingTimeout = 10;
    data.LicenseFeatures->push_back(wide);
    Store(data);
  }
  // Loads the document anew on each call, so a pointer kept from an earlier call does not show
  // later changes. A missing code records a failure and gives null.
  std::shared_ptr<license::LicenseFeature> StoredFeature(const std::string& code) {
    auto feature = Stored(kLicense).GetFeature(code);
    EXPECT_TRUE(feature.has_value());
    return feature ? *feature : nullptr;
  }
};

TEST_P(FeatureSeats, RegisterRenewRefuse) {
  auto first = RegisterFeature("ann", "abc");
  ASSERT_EQ(first.status, 200) << first.body;
  json answer = first.Json();
  EXPECT_EQ(answer["license_id"], kLicense);
  EXPECT_EQ(answer["code"], "abc");
  EXPECT_EQ(answer["floating_in_use_devices"], 1);
  // 5 + 2 = 7: the local figure is folded into the total and then left out of the answer.
  EXPECT_EQ(answer["total_consumptions"], 7);
  EXPECT_EQ(answer["consumption_period"], nullptr);
  // A new seat's answer leaves these fields out; a renewal, checked further down, does send the
  // timeout and the number of seats.
  for (const char* absent : {"floating_timeout", "floating_users", "floating_start", "floating_end",
                             "local_consumptions"}) {
    EXPECT_FALSE(answer.contains(absent)) << absent;
  }
  auto stored = StoredFeature("abc");
  // Unlike a registration on the licence, a feature registration also writes the count and the
  // lease period into the licence document.
  EXPECT_EQ(stored->FloatingInUseCount, 1);
  EXPECT_EQ(stored->FloatingStartDateTime, Now());
  EXPECT_EQ(stored->FloatingEndDateTime, Now().Add(std::chrono::minutes(10)));

  EXPECT_EQ(RegisterFeature("bob", "abc").Json(),
            Envelope("floating_not_available",
                     "Requested registration count exceeds available floating slots."));
  Advance(std::chrono::minutes(3));
  auto renewed = RegisterFeature("ann", "abc");
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.Json()["floating_timeout"], 10);  // the feature as stored
  EXPECT_EQ(renewed.Json()["floating_users"], 1);
  EXPECT_EQ(StoredFeature("abc")->FloatingInUseCount, 1);
  auto lease = storage().GetFloatingFeatureUser("ann", kLicense, "abc");
  ASSERT_TRUE(lease);
  // The new end counts from the renewal: registered at minute 0 and renewed at minute 3, the lease
  // ends at minute 13 instead of 10.
  EXPECT_EQ(lease->FloatingEndTime, Now().Add(std::chrono::minutes(10)));

  // An ended lease still holds its seat until the expiry job releases it.
  Advance(std::chrono::minutes(10) + std::chrono::seconds(2));
  // It is now 13 minutes and 2 seconds after the start, 2 seconds past ann's end, and bob is still
  // refused.
  EXPECT_EQ(RegisterFeature("bob", "abc").Json()["code"], "floating_not_available");
}

TEST_P(FeatureSeats, RefusalsAndBadBodies) {
  // Feature codes are case-sensitive, so `ABC` does not find `abc`. The spaces inside the quotes
  // of that message are part of the answer. A feature of the wrong type is treated like a missing
  // one.
  struct Case {
    std::string body;
    json answer;
  } cases[] = {
      {R"({"username":"ann","feature":"ABC"})",
       Envelope("invalid_license_feature_code",
                "License feature code: ' ABC ' is invalid or not assigned to the license.")},
      {R"({"username":"ann","feature":"plain"})",
       Envelope("feature_not_floating", "License feature is not offline floating feature.")},
      {R"({"username":"ann"})",
       {{"code", "missing_parameters"},
        {"status", 400},
        {"message", "license_id, user_info, and feature are required"}}},
      {R"({"username":"ann","feature":["abc"]})",
       {{"code", "missing_parameters"},
        {"status", 400},
        {"message", "license_id, user_info, and feature are required"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(LicensePath(kLicense, "/feature/register"), c.body).Json(), c.answer) << c.body;
  }
  auto release = [&](std::string body) {
    return Post(LicensePath(kLicense, "/feature/release"), body);
  };
  // Release answers a missing field with the short error shape, without the code that registration
  // sends for the same message.
  EXPECT_EQ(
      release(R"({"feature":"abc"})").Json(),
      (json{{"status", "error"}, {"message", "license_id, user_info, and feature are required"}}));
  // Unlike unregistering from the licence, releasing a seat the user does not hold is an error.
  EXPECT_EQ(release(R"({"username":"nobody","feature":"abc"})").Json(),
            Envelope("user_not_found", "user `nobody` not found"));
  EXPECT_EQ(Post(LicensePath(kLicense, "/feature/release_all"), "{}", Admin()).Json(),
            (json{{"status", "error"}, {"message", "license_id and feature are required"}}));
  EXPECT_EQ(StoredFeature("abc")->FloatingInUseCount, 0);
}

TEST_P(FeatureSeats, ReleaseReleaseAllListAndExpiry) {
  EXPECT_EQ(Get(LicensePath(kLicense, "/feature/")).body, "[]");
  ASSERT_EQ(RegisterFeature("ann", "abc").status, 200);
  // Ann already holds a seat on `abc`. Leases are kept per user and feature, so this adds a second
  // one instead of renewing the first.
  for (const char* user : {"ann", "bob", "cid"})
    ASSERT_EQ(RegisterFeature(user, "wide").status, 200);
  EXPECT_EQ(StoredFeature("wide")->FloatingInUseCount, 3);

  auto groups = Get(LicensePath(kLicense, "/feature/")).Json();
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& group : groups) {
    EXPECT_EQ(group["users_list"].size(), group["feature_code"] == "wide" ? 3u : 1u);
    EXPECT_EQ(group["feature_id"], group["feature_code"] == "wide" ? 13 : 11);
  }

  auto released =
      Post(LicensePath(kLicense, "/feature/release"), R"({"username":"bob","feature":"wide"})");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, "");
  auto wide = StoredFeature("wide");
  // Releasing one of three holders lowers the count by one, but also clears the feature's start
  // and sets its end to now, although ann and cid still hold seats.
  EXPECT_EQ(wide->FloatingInUseCount, 2);
  EXPECT_FALSE(wide->FloatingStartDateTime.has_value());
  EXPECT_EQ(wide->FloatingEndDateTime, Now());

  // Release all deletes the rows and leaves the document's figure as it was.
  auto all = Post(LicensePath(kLicense, "/feature/release_all"), R"({"feature":"wide"})", Admin());
  EXPECT_EQ(all.body,
            R"({"feature":"wide","license_id":7,"message":"all features released","status":"ok"})");
  EXPECT_EQ(StoredFeature("wide")->FloatingInUseCount, 2);
  // The group for `wide` has disappeared with its rows; the one left is `abc`, held by ann.
  EXPECT_EQ(Get(LicensePath(kLicense, "/feature/")).Json().size(), 1u);

  // A lease whose end is now is not yet expired; one a millisecond past is.
  Advance(std::chrono::minutes(10));
  // Runs the job directly; no scheduler is started in this test.
  scheduler::CronManager::FloatingExpiration(storage());
  EXPECT_EQ(StoredFeature("abc")->FloatingInUseCount, 1);
  Advance(std::chrono::milliseconds(1));
  scheduler::CronManager::FloatingExpiration(storage());
  // Expiry lowers the document's count as well as deleting the row. The count is what admits bob
  // below; with the row alone gone he would still be refused.
  EXPECT_EQ(StoredFeature("abc")->FloatingInUseCount, 0);
  EXPECT_EQ(Get(LicensePath(kLicense, "/feature/")).body, "[]");
  EXPECT_EQ(RegisterFeature("bob", "abc").status, 200);
}

// ---- consumption

TEST_P(SeatApiTest, LicenceConsumption) {
  auto data = Document(kLicense);
  data.LicenseType = "consumption";
  data.MaxConsumptions = 10;
  data.TotalConsumptions = 6;
  data.LocalConsumptions = 3;
  data.ConsumptionPeriod = "";
  Store(data);
  auto subscription = Document(8);
  subscription.LicenseType = "subscription";
  Store(subscription);
  auto add = [&](json body, std::int64_t id = kLicense) {
    return Post(LicensePath(id, "/consumption/add"), body.dump());
  };

  // 6 + 3 local + 1 = 10, exactly the maximum, which is accepted.
  auto ok = add({{"consumptions", 1}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"id":7,"max_consumptions":10,"total_consumptions":10,)"
                     R"("allow_unlimited_consumptions":false,"allow_negative_consumptions":false,)"
                     R"("allow_overages":false,"max_overages":0,"reset_consumption":false,)"
                     R"("consumption_period":null})");
  // The amount goes to the local figure, 3 + 1 = 4. The 10 in the answer is the stored total of 6
  // plus these 4.
  EXPECT_EQ(Stored(kLicense).LocalConsumptions, 4);

  struct Case {
    json body;
    json answer;
  } refusals[] = {
      // Overage settings sent with a refused amount are not stored.
      {{{"consumptions", 2}, {"allow_overages", true}, {"max_overages", 100}},
       Envelope("license_not_enough_consumptions", "Not enough consumptions left")},
  };
  for (const auto& c : refusals) EXPECT_EQ(add(c.body).Json(), c.answer) << c.body;
  EXPECT_EQ(add({{"consumptions", 1}}, 8).Json(),
            Envelope("license_not_consumption", "The license needs to be of consumption type"));
  // Amounts are not converted: a text, a fraction and a number one above the int64 maximum are all
  // refused, and 0 counts as not given. An unreadable setting refuses the whole body, even with a
  // good amount beside it.
  for (std::string bad : {R"({"consumptions":0})", R"({})", R"({"consumptions":"1"})",
                          R"({"consumptions":1.5})", R"({"consumptions":9223372036854775808})",
                          R"({"consumptions":1,"allow_overages":"yes"})", "nonsense"}) {
    auto answer = Post(LicensePath(kLicense, "/consumption/add"), bad);
    EXPECT_EQ(answer.Json(), (json{{"status", "error"}, {"message", "consumptions is required"}}))
        << bad;
  }
  auto unchanged = Stored(kLicense);
  EXPECT_EQ(unchanged.LocalConsumptions, 4);
  EXPECT_FALSE(unchanged.AllowOverages);

  // Negative amounts within the local figure; settings stored after an accepted amount.
  EXPECT_EQ(add({{"consumptions", -2}}).status, 200);
  // The local figure goes 4 - 2 + 1 = 3, so the sum stands at 9. The 8 that follow reach 17
  // exactly and use up the overages just stored, which is why one more is refused.
  auto with_settings = add({{"consumptions", 1}, {"allow_overages", true}, {"max_overages", 7}});
  ASSERT_EQ(with_settings.status, 200);
  EXPECT_EQ(with_settings.Json()["max_overages"], 7);
  EXPECT_EQ(with_settings.Json()["allow_overages"], true);
  EXPECT_EQ(add({{"consumptions", 8}}).Json()["total_consumptions"], 17);  // 10 + 7 overages
  EXPECT_EQ(add({{"consumptions", 1}}).Json()["code"], "license_not_enough_consumptions");
}

TEST_P(FeatureSeats, FeatureConsumption) {
  // Adds to the document that SetUp stored, so its three features stay in place.
  auto data = Stored(kLicense);
  auto metered = Feature(14, "meter");
  metered->FeatureType = "consumption";
  metered->MaxConsumption = 5;
  metered->ConsumptionPeriod = "monthly";
  data.LicenseFeatures->push_back(metered);
  Store(data);
  auto add = [&](json body) {
    return Post(LicensePath(kLicense, "/consumption/feature/add"), body.dump());
  };
  // The whole allowance in one request: reaching the maximum of 5 is accepted, and the first
  // refusal below is for going one past it.
  auto ok = add({{"feature", "meter"}, {"consumptions", 5}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body,
            R"({"id":14,"max_consumptions":5,"total_consumptions":5,)"
            R"("allow_unlimited_consumptions":false,"allow_negative_consumptions":false,)"
            R"("allow_overages":false,"max_overages":0,"reset_consumption":false,)"
            R"("consumption_period":"monthly","is_floating_cloud":false,"is_floating":false,)"
            R"("floating_timeout":0,"floating_users":0})");
  struct Case {
    json body;
    json answer;
  } refusals[] = {
      {{{"feature", "meter"}, {"consumptions", 1}},
       {{"code", "feature_not_enough_consumptions"},
        {"message", "Not enough consumptions left"},
        {"status", 400}}},
      {{{"feature", "meter"}, {"consumptions", 0}},
       {{"status", "error"}, {"message", "consumptions and feature are required"}}},
      {{{"consumptions", 1}},
       {{"status", "error"}, {"message", "consumptions and feature are required"}}},
  };
  for (const auto& c : refusals) EXPECT_EQ(add(c.body).Json(), c.answer) << c.body;
  // Only the accepted 5 were counted; the refused requests added nothing.
  EXPECT_EQ((*Stored(kLicense).GetFeature("meter"))->LocalConsumptions, 5);
}

// ---- the seat rules under concurrent requests

// Runs `count` requests at once, each from its own connection; gives how many got 200.
template <typename Request>
int Concurrently(int count, const Request& request) {
  std::atomic<int> admitted{0};
  // Holds the threads back until all have been created. Otherwise the early ones could finish
  // before the last ones exist, and the requests would barely overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because every thread is joined before the function returns. `request`
    // runs on many threads at once and must allow that.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (request(i) == 200) ++admitted;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  return admitted.load();
}

TEST_P(FeatureSeats, ConcurrentRequestsKeepEverySeatRuleExact) {
  auto data = Stored(kLicense);
  data.MaxFloatingUsers = 10;
  data.LicenseType = "consumption";
  // Takes the consumption limit away, so that all 200 additions must succeed and a lower number
  // can only mean a failed request.
  data.AllowUnlimitedConsumptions = true;
  Store(data);
  // Every request has its own name, so none is a renewal. More than 10 would mean that two
  // requests took the same last seat; fewer, that one was refused while a seat was free.
  EXPECT_EQ(Concurrently(200, [&](int i) { return Register("user" + std::to_string(i)).status; }),
            10);
  EXPECT_EQ(Leases().size(), 10u);
  EXPECT_EQ(
      Concurrently(
          200, [&](int i) { return RegisterFeature("user" + std::to_string(i), "wide").status; }),
      10);
  // The count in the document must agree with the 10 admitted. Two registrations that read the
  // same old count would leave it lower.
  EXPECT_EQ(StoredFeature("wide")->FloatingInUseCount, 10);
  EXPECT_EQ(
      Concurrently(
          200,
          [&](int) {
            return Post(LicensePath(kLicense, "/consumption/add"), R"({"consumptions":1})").status;
          }),
      200);
  auto stored = Stored(kLicense);
  // Each request adds 1 to the same stored figure, so an update lost between two of them would
  // leave less than 200.
  EXPECT_EQ(stored.LocalConsumptions, 200);
  // The seat count lives in the same document as the consumption figure, so this shows that 200
  // writes of the one did not put back an older value of the other.
  EXPECT_EQ(stored.GetFeature("wide").value()->FloatingInUseCount, 10);
}

// Runs each test once per engine.
INSTANTIATE_TEST_SUITE_P(Backends, SeatApiTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);
// The derived fixture is a test suite of its own and does not inherit the instantiation above;
// without this one its tests would have no parameters to run with.
INSTANTIATE_TEST_SUITE_P(Backends, FeatureSeats,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);

}  // namespace
}  // namespace quorvel::http
