// Operator password hashes: the form written, the bcrypt variants read, and the passwords that
// bcrypt cannot take whole, and the gate that lets only one bcrypt computation per core run at
// once.
#include "core/passwords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::core {
namespace {

TEST(PasswordsTest, HashesAreSaltedBcryptAtCostTenAndMatchOnlyTheirPassword) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
  for (std::string_view wrong : {"correct horsE", "correct hors", "correct horse ", ""}) {
    EXPECT_FALSE(CheckPassword(*hash, wrong)) << wrong;
  }

  auto again = HashPassword("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash) << "the salt must differ between hashes";
  EXPECT_TRUE(CheckPassword(*again, "correct horse"));
}

TEST(PasswordsTest, HashesOfEveryBcryptPrefixAreAccepted) {
  // A published bcrypt test vector (password "U*U") and a hash made here; for ASCII passwords the
  // three prefixes compute the same hash.
  auto made = HashPassword("made here");
  ASSERT_TRUE(made);
  struct Stored {
    std::string hash;
    std::string password;
  };
  for (const Stored& stored :
       {Stored{"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
        Stored{*made, "made here"}}) {
    for (std::string_view prefix : {"$2a$", "$2b$", "$2y$"}) {
      std::string hash = std::string(prefix) + stored.hash.substr(4);
      EXPECT_TRUE(CheckPassword(hash, stored.password)) << hash;
      EXPECT_FALSE(CheckPassword(hash, stored.password + "*")) << hash;
    }
  }
}

TEST(PasswordsTest, StoredValuesThatAreNotBcryptHashesMatchNothing) {
  auto hash = HashPassword("secret");
  ASSERT_TRUE(hash);
  for (const std::string& stored : {std::string(), hash->substr(0, 29), "$2x$" + hash->substr(4)}) {
    EXPECT_FALSE(CheckPassword(stored, "secret")) << stored;
    EXPECT_FALSE(CheckPassword(stored, "")) << stored;
  }
}

TEST(PasswordsTest, AnEmptyPasswordIsRefusedWithAPlainError) {
  auto hash = HashPassword("");
  ASSERT_FALSE(hash);
  EXPECT_FALSE(hash.error().IsStructured());
  EXPECT_EQ(hash.error().Text(), "password cannot be empty");
}

TEST(PasswordsTest, SeventyTwoBytesAreTheLongestPassword) {
  const std::string longest(kMaxPasswordBytes, 'p');
  auto hash = HashPassword(longest);
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_TRUE(CheckPassword(*hash, longest));
  EXPECT_FALSE(CheckPassword(*hash, longest.substr(1)));
}

TEST(PasswordsTest, PasswordsThatBcryptWouldShortenAreRefused) {
  const std::string longest(kMaxPasswordBytes, 'p');
  const std::string with_nul("abc\0def", 7);
  for (const std::string& password : {longest + "q", std::string(200, 'p'), with_nul}) {
    SCOPED_TRACE(password.size());
    auto hash = HashPassword(password);
    ASSERT_FALSE(hash);
    EXPECT_TRUE(hash.error().IsStructured());
    EXPECT_EQ(hash.error().Code(), codes::kInternalServerError);
    EXPECT_EQ(hash.error().Status(), 500);
    EXPECT_EQ(hash.error().Text(), "password storage failed");
    ASSERT_NE(hash.error().Inner(), nullptr);
    EXPECT_FALSE(hash.error().Inner()->Text().empty());
  }

  // bcrypt itself reads only the first 72 bytes (or up to a NUL): a longer password sharing them
  // must not pass as the stored one.
  auto stored = HashPassword(longest);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(CheckPassword(*stored, longest + "q"));
  EXPECT_FALSE(CheckPassword(*stored, longest + std::string(100, 'x')));
  auto short_stored = HashPassword("abc");
  ASSERT_TRUE(short_stored);
  EXPECT_FALSE(CheckPassword(*short_stored, with_nul));
}

// While every slot of the gate is taken, hashing and checking wait in it, and go on once a slot is
// free.
TEST(PasswordsTest, HashingAndCheckingWaitForAFreeSlotOfTheGate) {
  auto stored = HashPassword("queued");
  ASSERT_TRUE(stored);
  WorkGate& gate = BcryptGate();
  EXPECT_EQ(gate.Slots(), std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2)));
  std::vector<WorkGate::Pass> taken;
  for (int i = 0; i < gate.Slots(); ++i) taken.push_back(gate.Enter());

  std::atomic<int> finished = 0;
  bool checked = false;
  std::optional<Result<std::string>> hashed;
  std::thread checker([&] {
    checked = CheckPassword(*stored, "queued");
    ++finished;
  });
  std::thread hasher([&] {
    hashed = HashPassword("queued too");
    ++finished;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gate.Waiting() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(gate.Waiting(), 2) << "the calls did not wait in the gate";
  EXPECT_EQ(finished, 0);

  taken.clear();
  checker.join();
  hasher.join();
  EXPECT_TRUE(checked);
  ASSERT_TRUE(hashed.has_value() && hashed->has_value());
  EXPECT_TRUE(CheckPassword(**hashed, "queued too"));
  EXPECT_EQ(gate.Waiting(), 0);
}

}  // namespace
}  // namespace quorvel::core
