// Operator accounts on every back-end: the first administrator, creation, the deletion rules
// (also under concurrency) and password changes.
#include "core/accounts.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/passwords.h"
#include "support/storage.h"

namespace quorvel::core {
namespace {

using testing::Backend;
using testing::BackendParamName;

// Runs the account rules against a real storage back-end, so each check covers both what
// `Accounts` answers and what is left in the database. Tests seed rows through `Add`, which
// bypasses `Accounts`, then act through a fresh `accounts()` and read the result back from
// `storage_`. Because a new `Accounts` is built for each call, whatever one call must remember for
// the next has to be in storage.
class AccountsTest : public testing::StorageTest {
 protected:
  Accounts accounts() const { return Accounts(storage_); }

  // Stores an account with a real hash of `password`; gives its id.
  std::int64_t Add(const std::string& username, const std::string& role,
                   const std::string& password = "pw") {
    // Hashed for real, so that `CheckPassword` and `ChangePassword` work on seeded accounts as on
    // created ones.
    auto hash = HashPassword(password);
    EXPECT_TRUE(hash) << hash.error().Text();
    storage::User user;
    user.Username = username;
    user.Role = role;
    user.Password = *hash;
    auto created = storage_.CreateUser(user);
    EXPECT_TRUE(created) << created.error().Text();
    return user.ID;
  }

  // Only the ID is filled in. A test that acts as some user therefore shows what deletion decides
  // from the ID, not from a role in the claims.
  static UserClaims Acting(std::int64_t id) {
    UserClaims claims;
    claims.UserID = id;
    return claims;
  }

  // A failed count gives -1, which matches no expected number, so the caller's comparison fails
  // too.
  std::int64_t AdminCount() const {
    auto count = storage_.CountAdminUsers();
    EXPECT_TRUE(count) << count.error().Text();
    return count.value_or(-1);
  }
};

// Uses non-fatal checks, so one run reports every part of the error that differs.
void ExpectError(const Error& error, std::string_view code, int status,
                 const std::string& message) {
  EXPECT_EQ(error.Code(), code);
  EXPECT_EQ(error.Status(), status);
  EXPECT_EQ(error.Text(), message);
}

// The assertion guards `result.error()`, which needs a failed result. It leaves only this helper;
// the calling test goes on.
void ExpectError(const Result<void>& result, std::string_view code, int status,
                 const std::string& message) {
  ASSERT_FALSE(result);
  ExpectError(result.error(), code, status, message);
}

TEST_P(AccountsTest, TheFirstAdministratorIsCreatedOnce) {
  QUORVEL_REQUIRE_DATABASE();
  EXPECT_EQ(accounts().IsInitialized(), false);

  auto empty = accounts().SetInitialAdminPassword("");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().IsStructured());
  EXPECT_EQ(empty.error().Text(), "password cannot be empty");
  // The refused password must not leave a half-made account behind.
  EXPECT_EQ(storage_.GetAllAuthUsers()->size(), 0u);

  ASSERT_TRUE(accounts().SetInitialAdminPassword("first secret"));
  auto admin = storage_.GetUserByUsername("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Role, "admin");
  // The prefix is that of a bcrypt hash with cost 10. The salt differs per hash, so the rest is
  // checked through `CheckPassword` and not against a fixed string.
  EXPECT_TRUE(admin->Password.starts_with("$2a$10$")) << admin->Password;
  EXPECT_TRUE(CheckPassword(admin->Password, "first secret"));
  EXPECT_EQ(accounts().IsInitialized(), true);

  ExpectError(accounts().SetInitialAdminPassword("second secret"), codes::kConflict, 409,
              "Admin user already exists");
  // The refused second call must not have replaced the password set by the first.
  EXPECT_TRUE(CheckPassword(storage_.GetUserByUsername("admin")->Password, "first secret"));
}

TEST_P(AccountsTest, TheServerStaysInitialisedWhenTheFirstAdministratorIsGone) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(accounts().SetInitialAdminPassword("secret"));
  std::int64_t first = storage_.GetUserByUsername("admin")->ID;
  // Needed before the deletion: without a second administrator the first would be the last one and
  // could not be removed.
  std::int64_t second = Add("root", "admin");
  ASSERT_TRUE(accounts().DeleteUser(Acting(second), first));

  EXPECT_EQ(accounts().IsInitialized(), true);
  ExpectError(accounts().SetInitialAdminPassword("again"), codes::kConflict, 409,
              "Admin user already exists");
  EXPECT_FALSE(storage_.GetUserByUsername("admin"));
}

TEST_P(AccountsTest, AnAccountNamedAdminWithAnotherRoleBlocksTheFirstAdministrator) {
  QUORVEL_REQUIRE_DATABASE();
  // The name is taken but no administrator exists, so the conflict carries the message about the
  // name, and the failed set-up must leave the server uninitialised.
  Add("admin", "user");
  ExpectError(accounts().SetInitialAdminPassword("secret"), codes::kConflict, 409,
              "user 'admin' already exists");
  EXPECT_EQ(accounts().IsInitialized(), false);
}

TEST_P(AccountsTest, CreationHashesDefaultsTheRoleAndRefusesTakenNames) {
  QUORVEL_REQUIRE_DATABASE();
  using Step = CreateUserError::Step;
  ASSERT_TRUE(accounts().CreateUser({"carol", "pw", ""}));
  auto carol = storage_.GetUserByUsername("carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->Role, "user");
  EXPECT_TRUE(carol->Password.starts_with("$2a$10$")) << carol->Password;
  EXPECT_TRUE(CheckPassword(carol->Password, "pw"));
  // Exact equality is possible because the creation time comes from the test's `clock_`.
  EXPECT_EQ(carol->CreatedAt, clock_->Now());

  // Stored as given; it passes no role check.
  ASSERT_TRUE(accounts().CreateUser({"dave", "pw", "auditor"}));
  EXPECT_EQ(storage_.GetUserByUsername("dave")->Role, "auditor");

  auto taken = accounts().CreateUser({"carol", "other", ""});
  ASSERT_FALSE(taken);
  // The step tells a failure of storing from one of hashing; here the password was fine and only
  // the name collided.
  EXPECT_EQ(taken.error().step, Step::kStore);
  ExpectError(taken.error().error, codes::kConflict, 409, "user 'carol' already exists");

  // A password that cannot be hashed stores nothing.
  auto empty = accounts().CreateUser({"erin", "", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().step, Step::kHashPassword);
  EXPECT_EQ(empty.error().error.Text(), "password cannot be empty");
  // bcrypt takes at most 72 bytes, so 73 is the shortest password over the limit. It has to be
  // refused, not cut short.
  auto too_long = accounts().CreateUser({"erin", std::string(73, 'x'), ""});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().step, Step::kHashPassword);
  EXPECT_FALSE(storage_.GetUserByUsername("erin"));

  auto listed = accounts().ListUsers();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Username, "carol");
  EXPECT_EQ((*listed)[1].Username, "dave");
  for (const auto& user : *listed) {
    auto json = user.ToJson();
    // The listing may not expose even the hash.
    EXPECT_FALSE(json.contains("password")) << json.dump();
    EXPECT_EQ(json["created_at"], FormatRFC3339(clock_->Now()));
  }
}

TEST_P(AccountsTest, DeletionRules) {
  QUORVEL_REQUIRE_DATABASE();
  std::int64_t admin = Add("admin", "admin");
  std::int64_t user = Add("erin", "user");

  // This account is also the last administrator, so the answer shows that the check for deleting
  // oneself comes before the one for the last administrator.
  ExpectError(accounts().DeleteUser(Acting(admin), admin), codes::kPermissionDenied, 403,
              "Cannot delete yourself");
  ExpectError(accounts().DeleteUser(Acting(admin), 9999), codes::kDatabaseError, 500,
              "could not load user from database");
  // The last administrator stays, whoever asks.
  ExpectError(accounts().DeleteUser(Acting(user), admin), codes::kAdminRemovalForbidden, 500,
              "cannot remove the last remaining admin");
  EXPECT_EQ(AdminCount(), 1);

  ASSERT_TRUE(accounts().DeleteUser(Acting(admin), user));
  EXPECT_FALSE(storage_.GetUserByUsername("erin"));

  // With a second administrator in place, the deletion refused above is allowed.
  std::int64_t second = Add("frank", "admin");
  ASSERT_TRUE(accounts().DeleteUser(Acting(second), admin));
  ExpectError(accounts().DeleteUser(Acting(second), second), codes::kPermissionDenied, 403,
              "Cannot delete yourself");
  EXPECT_EQ(AdminCount(), 1);
}

// Two administrators delete each other at the same moment, through two separate handles on the
// database (as two server instances would): exactly one deletion succeeds, one administrator is
// left, every round.
TEST_P(AccountsTest, TwoAdministratorsDeletingEachOtherLeaveOne) {
  QUORVEL_REQUIRE_DATABASE();
  // A second handle opened from the same configuration. The rule must hold across both, so a lock
  // kept inside one handle would not be enough.
  auto other_db = storage::OpenDatabase(database_->config());
  ASSERT_TRUE(other_db) << other_db.error().Text();
  storage::DBStorage other_storage(*other_db, storage_.CryptoProvider, clock_);
  Accounts mine(storage_);
  Accounts theirs(other_storage);

  // A single race can come out right by luck, hence several rounds.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    // The round number keeps names unique: the survivor of round 0, `a0` or `b0`, is still stored
    // when round 1 adds `a1` and `b1`.
    std::int64_t a = Add("a" + std::to_string(round), "admin");
    std::int64_t b = Add("b" + std::to_string(round), "admin");
    // Only this round's pair are administrators.
    auto everyone = storage_.GetAllAuthUsers();
    ASSERT_TRUE(everyone);
    // Removes the previous survivor directly through storage. The new pair is added first, so
    // there is an administrator at every moment.
    for (const auto& user : *everyone) {
      if (user.ID != a && user.ID != b && user.Role == "admin") {
        ASSERT_TRUE(storage_.DeleteUser(user.ID));
      }
    }
    ASSERT_EQ(AdminCount(), 2);

    // Holds each thread until both have arrived, so that the two deletions overlap as far as
    // possible.
    std::barrier start(2);
    // Each thread writes its own result, and both are read only after the joins, so no lock is
    // needed.
    Result<void> a_deletes_b, b_deletes_a;
    std::thread first([&] {
      start.arrive_and_wait();
      a_deletes_b = mine.DeleteUser(Acting(a), b);
    });
    std::thread second([&] {
      start.arrive_and_wait();
      b_deletes_a = theirs.DeleteUser(Acting(b), a);
    });
    first.join();
    second.join();

    EXPECT_NE(a_deletes_b.has_value(), b_deletes_a.has_value()) << "round " << round;
    // Picks the deletion that failed. If both succeeded this one holds a value, and the check
    // below keeps `error()` from being called on it.
    const Result<void>& refused = a_deletes_b ? b_deletes_a : a_deletes_b;
    if (!refused) {
      EXPECT_EQ(refused.error().Code(), codes::kAdminRemovalForbidden) << refused.error().Text();
    }
    ASSERT_EQ(AdminCount(), 1) << "round " << round;
  }
  (void)(*other_db)->Close();
}

TEST_P(AccountsTest, TwoFirstTimeSetUpsAtOnceMakeOneAdministrator) {
  QUORVEL_REQUIRE_DATABASE();
  std::barrier start(2);
  Result<void> results[2];
  std::thread runners[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the thread runs; the rest is
    // shared by reference.
    runners[i] = std::thread([&, i] {
      start.arrive_and_wait();
      results[i] = accounts().SetInitialAdminPassword("secret " + std::to_string(i));
    });
  }
  for (auto& runner : runners) runner.join();
  // True only when exactly one set-up succeeded.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  EXPECT_EQ(AdminCount(), 1);
}

TEST_P(AccountsTest, PasswordChanges) {
  QUORVEL_REQUIRE_DATABASE();
  Add("grace", "user", "old secret");

  struct Case {
    const char* name;
    const char* username;
    std::string old_password;
    std::string new_password;
    std::string_view code;
    int status;
    const char* message;
  };
  // The cases run in order on the same account and all must fail. The last two give the right old
  // password, so it is the new one that is refused.
  const Case cases[] = {
      {"unknown user", "nobody", "old secret", "new", codes::kNotFound, 404,
       "user `nobody` does not exist"},
      {"wrong old password", "grace", "wrong", "new", codes::kInvalidCredentials, 401,
       "Invalid username or password."},
      {"empty new password", "grace", "old secret", "", codes::kDatabaseError, 500,
       "password storage failed"},
      {"new password of 73 bytes", "grace", "old secret", std::string(73, 'x'),
       codes::kDatabaseError, 500, "password storage failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(accounts().ChangePassword(c.username, c.old_password, c.new_password), c.code,
                c.status, c.message);
  }
  // None of the refused changes may have touched the stored hash.
  EXPECT_TRUE(CheckPassword(storage_.GetUserByUsername("grace")->Password, "old secret"));

  // The longest password bcrypt takes, one byte below the refused case above.
  std::string longest(72, 'y');
  ASSERT_TRUE(accounts().ChangePassword("grace", "old secret", longest));
  auto changed = storage_.GetUserByUsername("grace");
  EXPECT_TRUE(CheckPassword(changed->Password, longest));
  EXPECT_FALSE(CheckPassword(changed->Password, "old secret"));
  // Changing the password must leave the other fields of the account as they were.
  EXPECT_EQ(changed->Role, "user");
}

// Runs every test above once per back-end, so a rule that holds on only one of them shows up as a
// failure under the name of another.
INSTANTIATE_TEST_SUITE_P(Backends, AccountsTest,
                         ::testing::Values(Backend::kSqlite, Backend::kSqlcipher,
                                           Backend::kPostgres),
                         BackendParamName);

}  // namespace
}  // namespace quorvel::core
