// The facade's read caches and group commit against every back-end: cached reads follow every
// write made through this process at once and another process's after their maximum age, and
// writers that share a transaction fail alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "storage/group_commit.h"
#include "support/storage.h"

namespace quorvel::storage {
namespace {

using quorvel::testing::Backend;
using quorvel::testing::MakeFeature;
using quorvel::testing::MakeLicense;
using namespace std::chrono_literals;

// Each test reads through storage_ to fill its caches, then writes through storage_ or through a
// second facade, and checks which reads change. Time moves only when a test advances clock_.
class CacheTest : public quorvel::testing::StorageTest {
 protected:
  // Another server instance on the same database: a facade with caches of its own.
  DBStorage Other() {
    // The same document key lets each instance read what the other wrote, and the shared clock_
    // ages the caches of both together.
    return DBStorage(db_, std::make_shared<DefaultCryptoProvider>(quorvel::testing::kDocumentKey),
                     clock_);
  }

  // The licence answer as core renders it, reduced to what matters here: the document's key, the
  // members' keys and the lease count.
  Result<std::string> Answer(std::int64_t id) {
    // The callback runs only when no cached answer can be used, so renders_ counts the misses. A
    // failed load or count is returned as the error, which the tests' value_or("") turns into a
    // text that matches no expectation.
    return storage_.LicenseAnswer(id, [&]() -> Result<DBStorage::RenderedLicense> {
      ++renders_;
      auto data = storage_.LoadLicenseByID(id);
      if (!data) return Fail(data.error());
      auto leases = storage_.CountFloatingUsers(id);
      if (!leases) return Fail(leases.error());
      DBStorage::RenderedLicense rendered{data->Key, {}};
      for (const auto& member : data->BundleLicenses) {
        auto member_leases = storage_.CountFloatingUsers(member.ID);
        if (!member_leases) return Fail(member_leases.error());
        rendered.text += " " + member.Key + ":" + std::to_string(*member_leases);
        // The answer names the members its text was built from, since a write to licence 2 alone
        // must also renew the answer of licence 1.
        rendered.members.push_back(member.ID);
      }
      rendered.text += " leases:" + std::to_string(*leases);
      return rendered;
    });
  }

  // The lease ends one hour after the clock's present time, so an expiry run given now + 2h finds
  // it ended without the clock being moved. Moving the clock would age the caches too and hide a
  // missed invalidation.
  void AddLease(std::int64_t license_id, const std::string& username) {
    FloatingUser lease;
    lease.Username = username;
    lease.LicenseID = license_id;
    lease.FloatingAmount = 1;
    lease.FloatingEndTime = clock_->Now().Add(1h);
    lease.CreatedAt = clock_->Now();
    lease.LastCheck = clock_->Now();
    // The write goes through tx, the facade handed out under the licence's lock, and not through
    // storage_.
    ASSERT_TRUE(storage_.WithLicenseLock(license_id, [&](DBStorage& tx) -> Result<void> {
      return tx.InsertOrRenewFloatingUser(lease);
    }));
  }

  // GoogleTest builds a new fixture for every test, so the count starts at 0 each time.
  int renders_ = 0;
};

TEST_P(CacheTest, TheLicenceAnswerFollowsEveryWriteOfThisInstance) {
  QUORVEL_REQUIRE_DATABASE();
  auto bundle = MakeLicense(1, "BUNDLE");
  auto member = MakeLicense(2, "MEMBER");
  // This link makes licence 2 appear among the BundleLicenses of licence 1 when the bundle is
  // loaded.
  member.BundleLicenseId = 1;
  ASSERT_TRUE(storage_.SaveLicense(bundle));
  ASSERT_TRUE(storage_.SaveLicense(member));

  EXPECT_EQ(Answer(1).value_or(""), "BUNDLE MEMBER:0 leases:0");
  EXPECT_EQ(Answer(1).value_or(""), "BUNDLE MEMBER:0 leases:0");
  EXPECT_EQ(renders_, 1) << "the second read is served from the cache";

  AddLease(1, "ann");
  EXPECT_EQ(Answer(1).value_or(""), "BUNDLE MEMBER:0 leases:1");
  AddLease(2, "bob");
  EXPECT_EQ(Answer(1).value_or(""), "BUNDLE MEMBER:1 leases:1") << "a member's lease";
  quorvel::testing::EditLicense(storage_, 2, [](auto& data) { data.Key = "MEMBER2"; });
  EXPECT_EQ(Answer(1).value_or(""), "BUNDLE MEMBER2:1 leases:1") << "a member's document";
  ASSERT_TRUE(storage_.DeleteFloatingUser(1, "ann"));
  EXPECT_EQ(Answer(1).value_or(""), "BUNDLE MEMBER2:1 leases:0");
  // Ann's lease is already gone, so only bob's is left to expire, and the member's count falls
  // from 1 to 0.
  ASSERT_TRUE(storage_.DeleteExpiredFloatingUsers(clock_->Now().Add(2h)));
  EXPECT_EQ(Answer(1).value_or(""), "BUNDLE MEMBER2:0 leases:0") << "the expiry job";
  // The deletion names a table and a condition instead of a licence to the facade, and the
  // bundle's cached answer must still be dropped.
  ASSERT_TRUE(storage_.DeleteWhere(tables::Licenses(), "license_id = ?", {std::int64_t{2}}));
  EXPECT_EQ(Answer(1).value_or(""), "BUNDLE leases:0") << "a member removed";
  // One render for the first read and one after each of the six writes. Fewer would mean a stale
  // answer, more a read that missed the cache for no reason.
  EXPECT_EQ(renders_, 7);
}

// Two instances' expiry jobs at the same moment: each ended lease is handed back (for the usage
// history) by exactly one of them.
TEST_P(CacheTest, TwoExpiryRunsAtOnceHandBackEachEndedLeaseOnce) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1, "ONE")));
  for (int i = 0; i < 30; ++i) AddLease(1, "user" + std::to_string(i));
  DBStorage other = Other();
  std::vector<std::string> names;
  std::mutex mutex;
  // Both threads spin on this until they exist, so that the two deletions overlap instead of
  // running one after the other.
  std::atomic<bool> go{false};
  auto run = [&](const DBStorage& instance) {
    while (!go.load()) std::this_thread::yield();
    auto gone = instance.DeleteExpiredFloatingUsers(clock_->Now().Add(2h));
    EXPECT_TRUE(gone) << gone.error().Text();
    if (!gone) return;
    std::lock_guard lock(mutex);
    for (const auto& lease : *gone) names.push_back(lease.Username);
  };
  // std::thread copies its arguments, so std::cref is needed to pass the facades themselves.
  std::thread first(run, std::cref(storage_)), second(run, std::cref(other));
  go = true;
  first.join();
  second.join();
  // unique finds only neighbouring duplicates, hence the sort. Thirty names show that no lease was
  // lost, and an empty remainder from unique shows that none came back twice.
  std::ranges::sort(names);
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(std::ranges::unique(names).begin(), names.end()) << "a lease handed back twice";
  EXPECT_TRUE(storage_.GetFloatingUsersByLicenseID(1)->empty());
}

TEST_P(CacheTest, AnotherInstancesChangeIsSeenAfterTheCacheAgeAndAtOnceUnderTheLock) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1, "OLD")));
  // This read and the next fill the document cache and the answer cache. Without them the later
  // reads would go to the database and find NEW at once.
  ASSERT_EQ(storage_.LoadLicenseByID(1)->Key, "OLD");
  ASSERT_EQ(Answer(1).value_or(""), "OLD leases:0");

  auto other = Other();
  quorvel::testing::EditLicense(other, 1, [](auto& data) { data.Key = "NEW"; });
  EXPECT_EQ(storage_.LoadLicenseByID(1)->Key, "OLD");
  EXPECT_EQ(Answer(1).value_or(""), "OLD leases:0");
  // A writer holding the licence's lock reads what is committed.
  ASSERT_TRUE(storage_.WithLicenseLock(1, [&](DBStorage& tx) -> Result<void> {
    // storage_ still has OLD in its cache at this point, so NEW shows that a load under the lock
    // does not use the cached document.
    EXPECT_EQ(tx.LoadLicenseByID(1)->Key, "NEW");
    return {};
  }));
  // Advances by exactly the maximum age: an entry that old is no longer served.
  clock_->Advance(kCacheMaxAge);
  EXPECT_EQ(storage_.LoadLicenseByID(1)->Key, "NEW");
  EXPECT_EQ(Answer(1).value_or(""), "NEW leases:0");
}

TEST_P(CacheTest, ACallerChangingItsDocumentLeavesTheCachedOneAlone) {
  QUORVEL_REQUIRE_DATABASE();
  auto data = MakeLicense(1);
  // Features are held by pointer, so a copy of the document that copied only the pointers would
  // share them with the cache.
  auto feature = MakeFeature("seat");
  feature->FloatingUsers = 3;
  data.LicenseFeatures = std::vector{feature};
  ASSERT_TRUE(storage_.SaveLicense(data));
  // The first round changes its own copy to 99. The second reads 3 only if that change did not
  // reach the cached document.
  for (int i = 0; i < 2; ++i) {
    auto loaded = storage_.LoadLicenseByID(1);
    ASSERT_TRUE(loaded && loaded->LicenseFeatures && loaded->LicenseFeatures->size() == 1);
    EXPECT_EQ(loaded->LicenseFeatures->front()->FloatingUsers, 3);
    loaded->LicenseFeatures->front()->FloatingUsers = 99;
  }
}

TEST_P(CacheTest, AccountsAreDroppedAtOnceHereAndAfterTheCacheAgeElsewhere) {
  QUORVEL_REQUIRE_DATABASE();
  User ann{.Username = "ann", .Role = "admin", .Password = "hash"};
  ASSERT_TRUE(storage_.CreateUser(ann));
  auto cached = storage_.CachedUserByUsername("ann");
  ASSERT_TRUE(cached);
  // Takes the ID of the stored account, which the update and the deletion below go by.
  ann.ID = cached->ID;

  ann.Role = "user";
  ASSERT_TRUE(storage_.UpdateUser(ann));
  EXPECT_EQ(storage_.CachedUserByUsername("ann")->Role, "user");

  // The temporary facade drops only its own cached accounts, so storage_ goes on serving ann until
  // its entry is too old.
  ASSERT_TRUE(Other().DeleteUser(ann.ID));
  EXPECT_TRUE(storage_.CachedUserByUsername("ann")) << "another instance's change, within 1 s";
  clock_->Advance(kCacheMaxAge);
  EXPECT_FALSE(storage_.CachedUserByUsername("ann"));

  // Caches the empty list first, so that the size of 1 below proves that creating bob dropped it.
  EXPECT_EQ(storage_.GetAllAuthUsers()->size(), 0u);
  User bob{.Username = "bob", .Role = "admin", .Password = "hash"};
  ASSERT_TRUE(storage_.CreateUser(bob));
  EXPECT_EQ(storage_.GetAllAuthUsers()->size(), 1u) << "the account list, at once";
  // This lookup also caches bob, which gives the deletion on the next line an entry to drop.
  auto bob_id = storage_.CachedUserByUsername("bob")->ID;
  ASSERT_TRUE(storage_.DeleteUser(bob_id));
  EXPECT_FALSE(storage_.CachedUserByUsername("bob")) << "this instance's deletion, at once";
  EXPECT_EQ(storage_.GetAllAuthUsers()->size(), 0u);
}

// Writers that arrive while a transaction runs share the next one. One that refuses, or whose
// statement fails (which on PostgreSQL spoils the transaction until it is rolled back to a
// savepoint), is rolled back alone and told so; the others are committed.
TEST_P(CacheTest, WritersArrivingTogetherShareOneTransactionAndFailAlone) {
  QUORVEL_REQUIRE_DATABASE();
  LicenseLocks locks;
  GroupCommit commit(*db_, locks);
  // The returned body outlives this call, so it captures id by value. Bound(session) makes the
  // save part of the transaction that the group runs.
  auto vendor = [&](std::int64_t id) {
    return [&, id](Session& session) { return storage_.Bound(session).SaveVendor(id, "v"); };
  };

  std::promise<void> release;
  std::atomic<bool> first_running{false};
  // std::launch::async matters: a deferred task would start only at get(), and the loop waiting
  // for first_running would never end.
  auto first = std::async(std::launch::async, [&] {
    return commit.Run({1}, [&](Session& session) -> Result<void> {
      first_running = true;
      // Holds the first transaction open until the other writers have queued. get_future may be
      // called only once on a promise, so this body must not run twice.
      release.get_future().wait();
      return storage_.Bound(session).SaveVendor(1, "v");
    });
  });
  while (!first_running) std::this_thread::yield();

  auto second = std::async(std::launch::async, [&] { return commit.Run({2}, vendor(2)); });
  auto refused = std::async(std::launch::async, [&] {
    return commit.Run({3}, [&](Session& session) -> Result<void> {
      // Saves first and refuses afterwards, so there is a row to undo: vendor 3 must be missing
      // from the table at the end.
      if (auto saved = storage_.Bound(session).SaveVendor(3, "v"); !saved) return saved;
      return Fail(Error::Plain("refused"));
    });
  });
  auto broken = std::async(std::launch::async, [&] {
    return commit.Run({4}, [&](Session& session) -> Result<void> {
      auto failed = session.Exec("INSERT INTO no_such_table VALUES (1)");
      if (!failed) return Fail(failed.error());
      return {};
    });
  });
  auto last = std::async(std::launch::async, [&] { return commit.Run({5}, vendor(5)); });
  while (commit.Counts().waiting < 4) std::this_thread::yield();
  // Released only once all four are waiting. A writer that came later could miss the shared
  // transaction and need a third one.
  release.set_value();

  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  auto refusal = refused.get();
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().Text(), "refused");
  EXPECT_FALSE(broken.get());
  EXPECT_TRUE(last.get());

  // Asks the database directly, so the result is what was committed and owes nothing to the
  // facade's caches.
  auto vendors = db_->Query("SELECT id FROM vendors ORDER BY id");
  ASSERT_TRUE(vendors);
  std::vector<std::string> ids;
  for (const auto& row : vendors->rows) ids.push_back(row.Text(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "5"}));
  auto counts = commit.Counts();
  // The first writer had a transaction to itself and the other four shared the second. The writer
  // count includes the two that failed.
  EXPECT_EQ(counts.transactions, 2u);
  EXPECT_EQ(counts.writers, 5u);
}

// A writer that refuses before writing anything (a full licence) leaves nothing to undo: the
// others are committed with it in one pass, each body run once.
TEST_P(CacheTest, AWriterRefusingBeforeItWritesCostsItsNeighboursNothing) {
  QUORVEL_REQUIRE_DATABASE();
  LicenseLocks locks;
  GroupCommit commit(*db_, locks);
  // Counts the bodies of writers 2, 3 and 4 only; the first writer, which just holds the
  // transaction open, does not add to it.
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::atomic<bool> first_running{false};
  auto first = std::async(std::launch::async, [&] {
    return commit.Run({1}, [&](Session& session) -> Result<void> {
      first_running = true;
      release.get_future().wait();
      return storage_.Bound(session).SaveVendor(1, "v");
    });
  });
  while (!first_running) std::this_thread::yield();
  auto writer = [&](std::int64_t id, bool refuse) {
    // id and refuse are captured by value because the task may run after writer has returned.
    return std::async(std::launch::async, [&, id, refuse] {
      return commit.Run({id}, [&, id, refuse](Session& session) -> Result<void> {
        ++runs;
        // Every writer reads before it decides, so the refusing one has used the session but
        // changed nothing. That is what spares the others a second run.
        auto count = session.Query("SELECT count(*) FROM vendors");
        if (!count) return Fail(count.error());
        if (refuse) return Fail(Error::Plain("full"));
        return storage_.Bound(session).SaveVendor(id, "v");
      });
    });
  };
  auto second = writer(2, false);
  auto refused = writer(3, true);
  auto last = writer(4, false);
  while (commit.Counts().waiting < 3) std::this_thread::yield();
  release.set_value();

  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  auto refusal = refused.get();
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().Text(), "full");
  EXPECT_TRUE(last.get());
  // One run for each of the three. Rolling the group back and repeating it without the refused
  // writer would raise the count.
  EXPECT_EQ(runs.load(), 3) << "no writer ran twice";
  auto vendors = db_->Query("SELECT id FROM vendors ORDER BY id");
  ASSERT_TRUE(vendors);
  std::vector<std::string> ids;
  for (const auto& row : vendors->rows) ids.push_back(row.Text(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "4"}));
}

// Runs every test of the suite once on each of the three back-ends, with BackendParamName naming
// the variants.
INSTANTIATE_TEST_SUITE_P(Backends, CacheTest,
                         ::testing::Values(Backend::kSqlite, Backend::kSqlcipher,
                                           Backend::kPostgres),
                         quorvel::testing::BackendParamName);

}  // namespace
}  // namespace quorvel::storage
