// The throttle of password attempts on a fake clock: thresholds, growing and capped blocks, what is
// forgotten and cleared, what one address can do to the operator at another, attempts in progress,
// and the bound on memory.
#include "core/attempt_throttle.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "core/tokens.h"
#include "support/fake_clock.h"

namespace quorvel::core {
namespace {

using std::chrono::seconds;

enum class Do {
  kFail,     // `times` attempts, each admitted and failed
  kSucceed,  // one attempt, admitted and succeeded
  kNeutral,  // `times` attempts, each admitted and finished without a result (a database error)
  kHold,     // `times` attempts, admitted and left in progress
  kRelease,  // the attempts in progress finish without a result
  kRefused,  // one attempt, refused with Retry-After `seconds`
  kWait,     // the clock moves `seconds` on
};

struct Step {
  Do action;
  std::string name;
  std::string address;
  int times = 1;
  int seconds = 0;
};

Step Fail(std::string name, std::string address, int times = 1) {
  return {Do::kFail, std::move(name), std::move(address), times};
}
Step Succeed(std::string name, std::string address) {
  return {Do::kSucceed, std::move(name), std::move(address)};
}
Step Neutral(std::string name, std::string address, int times) {
  return {Do::kNeutral, std::move(name), std::move(address), times};
}
Step Hold(std::string name, std::string address, int times) {
  return {Do::kHold, std::move(name), std::move(address), times};
}
Step Release() { return {Do::kRelease}; }
Step Refused(std::string name, std::string address, int retry_after) {
  return {Do::kRefused, std::move(name), std::move(address), 1, retry_after};
}
Step Wait(int seconds) { return {.action = Do::kWait, .seconds = seconds}; }

struct Scenario {
  const char* title;
  std::vector<Step> steps;
  ThrottlePolicy policy = {};
};

// `count` failures as `name` from `address`, each after waiting out the block it meets.
std::vector<Step> Flood(const std::string& name, const std::string& address, int count) {
  std::vector<Step> steps;
  int wait = 1;
  for (int i = 0; i < count; ++i) {
    steps.push_back(Wait(wait));
    steps.push_back(Fail(name, address));
    wait = wait * 2 > 900 ? 900 : wait * 2;
  }
  return steps;
}

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

ThrottlePolicy WithCap(int cap) {
  ThrottlePolicy policy;
  policy.delay_cap = seconds(cap);
  return policy;
}

const Scenario kScenarios[] = {
    {"five failures block the pair, each further one doubles the block",
     {Fail("alice", "10.0.0.1", 5), Refused("alice", "10.0.0.1", 1),
      // Another name from the same address, and the same name from another, are not held.
      Fail("bob", "10.0.0.1"), Fail("alice", "10.0.0.2"), Wait(1), Fail("alice", "10.0.0.1"),
      Refused("alice", "10.0.0.1", 2), Wait(1), Refused("alice", "10.0.0.1", 1), Wait(1),
      Fail("alice", "10.0.0.1"), Refused("alice", "10.0.0.1", 4)}},
    {"blocks stop growing at the cap",
     {Fail("alice", "10.0.0.1", 5), Wait(1), Fail("alice", "10.0.0.1"), Wait(2),
      Fail("alice", "10.0.0.1"), Refused("alice", "10.0.0.1", 3), Wait(3),
      Fail("alice", "10.0.0.1"), Refused("alice", "10.0.0.1", 3)},
     WithCap(3)},
    {"failures are forgotten an hour after the last one",
     {Fail("alice", "10.0.0.1", 4), Wait(3599), Fail("alice", "10.0.0.1"),
      Refused("alice", "10.0.0.1", 1), Wait(3600), Fail("alice", "10.0.0.1", 4),
      Fail("alice", "10.0.0.1"), Refused("alice", "10.0.0.1", 1)}},
    {"a success clears its pair, not its address",
     {Fail("alice", "10.0.0.1", 4), Succeed("alice", "10.0.0.1"), Fail("alice", "10.0.0.1", 4),
      Succeed("alice", "10.0.0.1"),
      // 8 failures of the address so far; 12 more under other names make 20.
      Fail("bob", "10.0.0.1", 4), Fail("carol", "10.0.0.1", 4), Fail("dave", "10.0.0.1", 4),
      Refused("erin", "10.0.0.1", 1), Refused("alice", "10.0.0.1", 1),
      Succeed("erin", "10.0.0.2")}},
    {"after a block the right password gets in and clears the pair",
     {Fail("alice", "10.0.0.1", 5), Refused("alice", "10.0.0.1", 1), Wait(1),
      Succeed("alice", "10.0.0.1"), Fail("alice", "10.0.0.1", 4), Fail("alice", "10.0.0.1"),
      Refused("alice", "10.0.0.1", 1)}},
    {"a flood from one address leaves the operator at another alone",
     Join({{Fail("admin", "203.0.113.9", 5)},
           Flood("admin", "203.0.113.9", 30),
           {Refused("admin", "203.0.113.9", 900), Succeed("admin", "10.0.0.2"),
            // A single address does not put the name under attack: a typo costs nothing.
            Fail("admin", "10.0.0.2"), Succeed("admin", "10.0.0.2")}})},
    {"a name failing from many addresses slows its repeated guessers, never a fresh address",
     {Fail("admin", "203.0.113.1", 4), Fail("admin", "203.0.113.2", 4),
      // The tenth failure, from a third address, puts the name under attack: that pair is
      // blocked from its first failure on, for at least the name's delay.
      Fail("admin", "203.0.113.3", 2), Refused("admin", "203.0.113.3", 2),
      Fail("admin", "203.0.113.1"), Refused("admin", "203.0.113.1", 16),
      Succeed("admin", "10.0.0.2"), Fail("admin", "10.0.0.3"), Refused("admin", "10.0.0.3", 4),
      Wait(4), Succeed("admin", "10.0.0.3"), Fail("admin", "198.51.100.7", 1),
      Refused("admin", "198.51.100.7", 8)}},
    {"the name's delay stops at 30 s",
     [] {
       std::vector<Step> steps;
       for (int i = 0; i < 20; ++i) steps.push_back(Fail("admin", "192.0.2." + std::to_string(i)));
       steps.push_back(Fail("admin", "10.0.0.2"));
       steps.push_back(Refused("admin", "10.0.0.2", 30));
       steps.push_back(Wait(30));
       steps.push_back(Succeed("admin", "10.0.0.2"));
       return steps;
     }()},
    {"an address failing under many names is blocked for every name",
     [] {
       std::vector<Step> steps;
       for (int i = 0; i < 20; ++i) steps.push_back(Fail("user" + std::to_string(i), "10.0.0.1"));
       steps.push_back(Refused("someone", "10.0.0.1", 1));
       steps.push_back(Succeed("someone", "10.0.0.2"));
       return steps;
     }()},
    {"attempts in progress count as failures to come",
     {Hold("alice", "10.0.0.1", 5), Refused("alice", "10.0.0.1", 1), Release(),
      Fail("alice", "10.0.0.1", 4), Hold("alice", "10.0.0.1", 1), Refused("alice", "10.0.0.1", 1),
      Release(), Fail("alice", "10.0.0.1"), Refused("alice", "10.0.0.1", 1)}},
    {"attempts without a result count for nothing",
     {Neutral("alice", "10.0.0.1", 25), Fail("alice", "10.0.0.1", 4), Fail("alice", "10.0.0.1"),
      Refused("alice", "10.0.0.1", 1)}},
    {"an IPv4-mapped address is its IPv4 address; names are counted without ASCII case",
     {Fail("Alice", "::ffff:10.0.0.1", 3), Fail("ALICE", "10.0.0.1", 2),
      Refused("alice", "::FFFF:10.0.0.1", 1), Refused("alice", "10.0.0.1", 1)}},
    {"IPv6 clients are counted by their /64",
     {Fail("alice", "2001:db8:1:2::1", 2), Fail("alice", "2001:DB8:1:2:ffff:0:0:9", 3),
      Refused("alice", "2001:db8:1:2:aaaa::7", 1), Fail("alice", "2001:db8:1:3::1"),
      Fail("bob", "2001:db8:1:2::5", 4), Fail("carl", "2001:db8:1:2:1::", 4),
      Fail("dave", "2001:db8:1:2::6", 4), Fail("eve", "2001:db8:1:2::7", 3),
      Refused("zed", "2001:db8:1:2::8", 1), Fail("zed", "2001:db8:1:4::8")}},
};

class AttemptThrottleScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(AttemptThrottleScenarios, Run) {
  const Scenario& scenario = GetParam();
  auto clock = testing::MakeFakeClock();
  AttemptThrottle throttle(clock, scenario.policy);
  std::vector<AttemptThrottle::Attempt> held;
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.name + " from " + step.address);
    auto admitted = [&] {
      auto attempt = throttle.Begin(step.name, step.address);
      if (!attempt) ADD_FAILURE() << "refused for " << attempt.error().RetryAfter.count() << " s";
      return attempt;
    };
    switch (step.action) {
      case Do::kFail:
      case Do::kNeutral:
      case Do::kHold:
        for (int n = 0; n < step.times; ++n) {
          auto attempt = admitted();
          if (!attempt) return;
          if (step.action == Do::kFail) attempt->Failed();
          if (step.action == Do::kHold) held.push_back(std::move(*attempt));
        }
        break;
      case Do::kSucceed: {
        auto attempt = admitted();
        if (!attempt) return;
        attempt->Succeeded();
        break;
      }
      case Do::kRelease:
        held.clear();
        break;
      case Do::kRefused: {
        auto attempt = throttle.Begin(step.name, step.address);
        ASSERT_FALSE(attempt) << "admitted";
        EXPECT_EQ(attempt.error().RetryAfter, seconds(step.seconds));
        EXPECT_EQ(attempt.error().Until, clock->Now().Add(seconds(step.seconds)));
        break;
      }
      case Do::kWait:
        clock->Advance(seconds(step.seconds));
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Throttle, AttemptThrottleScenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (char c : std::string(info.param.title)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

void FailAttempt(AttemptThrottle& throttle, const std::string& name, const std::string& address) {
  auto attempt = throttle.Begin(name, address);
  ASSERT_TRUE(attempt) << name << " from " << address;
  attempt->Failed();
}

TEST(AttemptThrottle, RetryAfterIsRoundedUpToWholeSeconds) {
  auto clock = testing::MakeFakeClock();
  AttemptThrottle throttle(clock);
  for (int i = 0; i < 5; ++i) FailAttempt(throttle, "alice", "10.0.0.1");
  clock->Advance(std::chrono::milliseconds(1));
  auto refused = throttle.Begin("alice", "10.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().RetryAfter, seconds(1));
  clock->Advance(std::chrono::milliseconds(998));
  auto still_refused = throttle.Begin("alice", "10.0.0.1");
  ASSERT_FALSE(still_refused);
  EXPECT_EQ(still_refused.error().RetryAfter, seconds(1));
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(throttle.Begin("alice", "10.0.0.1"));
}

// Asked before the body names a user: the address is refused exactly when Begin would refuse it
// under every name (a block, or its attempts in progress already counting up to the threshold),
// and asking records nothing.
TEST(AttemptThrottle, TheAddressAloneIsCheckedBeforeTheNameIsKnown) {
  auto clock = testing::MakeFakeClock();
  AttemptThrottle throttle(clock);
  EXPECT_FALSE(throttle.CheckAddress("10.0.0.1"));
  EXPECT_EQ(throttle.Size(), 0u);
  // A blocked pair leaves its address free for other names.
  for (int i = 0; i < 5; ++i) FailAttempt(throttle, "alice", "10.0.0.1");
  EXPECT_FALSE(throttle.Begin("alice", "10.0.0.1"));
  EXPECT_FALSE(throttle.CheckAddress("10.0.0.1"));
  for (int i = 0; i < 14; ++i) FailAttempt(throttle, "user" + std::to_string(i), "10.0.0.1");
  EXPECT_FALSE(throttle.CheckAddress("10.0.0.1"));
  // The twentieth failure blocks the address for every name, and the check says so.
  FailAttempt(throttle, "user14", "10.0.0.1");
  std::size_t size = throttle.Size();
  auto refused = throttle.CheckAddress("::FFFF:10.0.0.1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->RetryAfter, seconds(1));
  EXPECT_EQ(refused->Until, clock->Now().Add(seconds(1)));
  EXPECT_FALSE(throttle.Begin("someone", "10.0.0.1"));
  EXPECT_FALSE(throttle.CheckAddress("10.0.0.2"));
  EXPECT_EQ(throttle.Size(), size);
  // Once the block has passed the address may try again, one attempt at a time.
  clock->Advance(seconds(1));
  EXPECT_FALSE(throttle.CheckAddress("10.0.0.1"));
  auto held = throttle.Begin("someone", "10.0.0.1");
  ASSERT_TRUE(held);
  auto busy = throttle.CheckAddress("10.0.0.1");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->RetryAfter, seconds(1));
  held->Failed();
  auto doubled = throttle.CheckAddress("10.0.0.1");
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->RetryAfter, seconds(2));
}

TEST(AttemptThrottle, MemoryStaysBoundedUnderEndlessDistinctKeys) {
  auto clock = testing::MakeFakeClock();
  ThrottlePolicy policy;
  policy.max_entries = 8;
  AttemptThrottle throttle(clock, policy);
  for (int i = 0; i < 2000; ++i) {
    FailAttempt(throttle, std::to_string(i) + std::string(300, 'n'),
                "10." + std::to_string(i / 256) + ".0." + std::to_string(i % 256));
    ASSERT_LE(throttle.Size(), 3 * policy.max_entries) << i;
  }
  // The newest keys are the ones kept: the last pair blocks after its fifth failure.
  for (int i = 0; i < 5; ++i) FailAttempt(throttle, "latest", "10.200.0.1");
  EXPECT_FALSE(throttle.Begin("latest", "10.200.0.1"));
  // An hour later everything has expired and is dropped as new keys come.
  clock->Advance(seconds(3600));
  FailAttempt(throttle, "fresh", "10.201.0.1");
  EXPECT_EQ(throttle.Size(), 3u);
  // Successes and attempts without a result leave nothing behind.
  auto succeeded = throttle.Begin("other", "10.202.0.1");
  ASSERT_TRUE(succeeded);
  succeeded->Succeeded();
  EXPECT_TRUE(throttle.Begin("other", "10.202.0.2"));
  EXPECT_EQ(throttle.Size(), 3u);
}

TEST(AttemptThrottle, OnlyWrongPasswordsAndUnknownNamesCount) {
  struct Case {
    const char* name;
    Error error;
    bool counts;
  };
  const Case cases[] = {
      {"wrong password", InvalidCredentials(), true},
      {"unknown user", TracedError(404, codes::kNotFound, "user `x` does not exist"), true},
      {"database", DatabaseError("could not load user from database"), false},
      {"token signing",
       TracedError(500, codes::kInternalServerError, "jwt generation failed", NoSigningKey()),
       false},
      {"password storage",
       TracedError(500, codes::kDatabaseError, "password storage failed",
                   Error::Plain("password cannot be empty")),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFailedCredential(c.error), c.counts) << c.name;
}

}  // namespace
}  // namespace quorvel::core
