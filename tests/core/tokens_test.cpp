// Access tokens: what the server issues, checked with an HMAC of our own; the tokens it must
// refuse; the account lookup behind every token; renewal; login; and a missing signing key.
#include "core/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/passwords.h"
#include "support/storage.h"
#include "support/tokens.h"

namespace quorvel::core {
namespace {

using testing::Backend;
using testing::BackendParamName;
using testing::DecodeToken;
using ::testing::ElementsAre;
using testing::JwtHeader;
using testing::MakeToken;
using ::testing::Matcher;
using testing::SignedWith;
using ::testing::StartsWith;

// Hand-made tokens and the `Tokens` objects of the tests share `kKey`, so both sides verify each
// other's signatures. `kForeignKey` only has to differ from it, which leaves the signature as the
// one thing wrong with a token.
constexpr std::string_view kKey = "signing key of the tests";
constexpr std::string_view kForeignKey = "signing key of another server";
constexpr std::string_view kAlicePassword = "alice's secret";
// Fixture on a real test database: the base class supplies `storage_`, `clock_` and `db_`, and
// every test starts with one stored account, alice, whose role is "user".
class TokensTest : public testing::StorageTest {
 protected:
  // The base has to run first because it prepares `storage_`. Without a database this returns
  // early and `alice_id_` stays 0, so each test opens with QUORVEL_REQUIRE_DATABASE before it
  // touches either.
  void SetUp() override {
    testing::StorageTest::SetUp();
    if (!Ready()) return;
    alice_id_ = Add("alice", "user", std::string(kAlicePassword));
  }

  // Builds a new object on each call over the same storage and clock. Whatever one validation
  // leaves for the next is therefore kept in `storage_`, not in a `Tokens` object.
  Tokens tokens(std::string_view key = kKey) const {
    return Tokens(storage_, clock_, std::string(key));
  }
  // The fake clock's time in whole seconds: tokens are checked against exactly this.
  std::int64_t Now() const { return clock_->Now().seconds.time_since_epoch().count(); }

  // Stores the account with a hash of `password` and returns the id that CreateUser writes into
  // `user`. Failures are recorded with EXPECT because a function that returns a value cannot use
  // ASSERT.
  std::int64_t Add(const std::string& username, const std::string& role,
                   const std::string& password) {
    auto hash = HashPassword(password);
    EXPECT_TRUE(hash) << hash.error().Text();
    storage::User user;
    user.Username = username;
    user.Role = role;
    user.Password = hash.value_or("");
    auto created = storage_.CreateUser(user);
    EXPECT_TRUE(created) << created.error().Text();
    return user.ID;
  }

  // Claims of a token for alice, issued a minute ago and valid for another hour.
  nlohmann::ordered_json AliceClaims(std::int64_t now) const {
    // `iat` lies 60 seconds back and `exp` 3600 ahead, so a test that changes one claim gets a
    // refusal caused by that claim alone.
    return {{"id", alice_id_},
            {"username", "alice"},
            {"role", "user"},
            {"exp", now + 3600},
            {"iat", now - 60}};
  }

  // An administrator's token for the account, valid for another hour.
  std::string AdminToken(const std::string& username, std::int64_t id) const {
    // The role claim is "admin" whatever the stored account says, which lets a test tell the role
    // in the token from the role in the database. There is no `iat`; validation accepts the token
    // without it.
    return MakeToken(
        JwtHeader("HS256"),
        nlohmann::ordered_json{
            {"id", id}, {"username", username}, {"role", "admin"}, {"exp", Now() + 3600}}
            .dump(),
        kKey);
  }

  std::int64_t alice_id_ = 0;
};

// Text that is not JSON throws here, which fails the test. The ordered type keeps the members as
// they were written, and the checks on claim order depend on that.
nlohmann::ordered_json ParseClaims(const std::string& text) {
  return nlohmann::ordered_json::parse(text);
}

// Names come back in the order of the token's text. With the plain json type they would be sorted,
// and the ElementsAre checks could no longer see the order.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_P(TokensTest, GenerateJWTIssuesAnHS256TokenOfTheAccount) {
  QUORVEL_REQUIRE_DATABASE();
  auto account = storage_.GetUserByUsername("alice");
  ASSERT_TRUE(account);
  auto issued = tokens().GenerateJWT(*account);
  ASSERT_TRUE(issued) << issued.error().Text();

  auto decoded = DecodeToken(issued->Token);
  ASSERT_TRUE(decoded) << "not three base64url segments without padding: " << issued->Token;
  // Compared as text rather than parsed, so member order and the absence of spaces are fixed too.
  EXPECT_EQ(decoded->header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_TRUE(SignedWith(issued->Token, kKey));

  auto claims = ParseClaims(decoded->claims);
  EXPECT_THAT(Keys(claims), ElementsAre("id", "username", "role", "exp", "iat"));
  EXPECT_EQ(claims["id"], alice_id_);
  EXPECT_EQ(claims["username"], "alice");
  EXPECT_EQ(claims["role"], "user");
  // Checked before the reads below, since `get` throws on a text. A floating-point time such as
  // 1.7e9 is refused here as well.
  ASSERT_TRUE(claims["exp"].is_number_integer() && claims["iat"].is_number_integer());
  std::int64_t exp = claims["exp"].get<std::int64_t>();
  std::int64_t iat = claims["iat"].get<std::int64_t>();
  EXPECT_EQ(iat, Now());
  EXPECT_EQ(exp, Now() + 86400);
  EXPECT_EQ(issued->Expiry.seconds.time_since_epoch().count(), exp);

  // Valid up to the second before `exp`; expired from `exp` on.
  EXPECT_TRUE(tokens().ValidateJWT(issued->Token, false));
  clock_->Advance(std::chrono::seconds(86399));
  EXPECT_TRUE(tokens().ValidateJWT(issued->Token, false));
  // Issued at T, the token has `exp` T+86400. The last check ran at T+86399 and passed; this
  // second brings the clock to exactly `exp`, where the token must already be refused.
  clock_->Advance(std::chrono::seconds(1));
  auto expired = tokens().ValidateJWT(issued->Token, false);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "token is expired");
}

TEST_P(TokensTest, AFractionOfASecondIsNotCounted) {
  QUORVEL_REQUIRE_DATABASE();
  // Issued at .9 of a second: `iat` is the whole second, and `exp` a whole day after it.
  clock_->Advance(std::chrono::milliseconds(900));
  auto account = storage_.GetUserByUsername("alice");
  ASSERT_TRUE(account);
  auto issued = tokens().GenerateJWT(*account);
  ASSERT_TRUE(issued) << issued.error().Text();
  auto claims = ParseClaims(DecodeToken(issued->Token).value().claims);
  // Now() drops the fraction as well: at N.9 seconds it gives N, so `iat` must be N and `exp`
  // N+86400. Rounding up would give N+1 and fail here.
  EXPECT_EQ(claims["iat"], Now());
  EXPECT_EQ(claims["exp"], Now() + 86400);
  // The expiry returned beside the token has to name the same instant as its `exp`, so the 900
  // milliseconds must not survive here either.
  EXPECT_EQ(issued->Expiry.nanos, 0);
}

TEST_P(TokensTest, HmacTokensOfEveryWidthAreAccepted) {
  QUORVEL_REQUIRE_DATABASE();
  struct Algorithm {
    std::string name;
    const EVP_MD* md;
  };
  for (const Algorithm& alg : {Algorithm{"HS256", EVP_sha256()}, Algorithm{"HS384", EVP_sha384()},
                               Algorithm{"HS512", EVP_sha512()}}) {
    SCOPED_TRACE(alg.name);
    // Header name and digest change together; a name paired with another digest is one of the
    // refused cases in the next test.
    std::string token = MakeToken(JwtHeader(alg.name), AliceClaims(Now()).dump(), kKey, alg.md);
    auto validated = tokens().ValidateJWT(token, false);
    ASSERT_TRUE(validated) << validated.error().Text();
    EXPECT_EQ(validated->Claims.Username, "alice");
    EXPECT_EQ(validated->Claims.UserID, alice_id_);
    EXPECT_FALSE(validated->Renewed);
  }
}

// Each token is tried with and without renewal, because asking for renewal must not rescue a token
// that plain validation refuses, nor change the reason given.
TEST_P(TokensTest, BadTokensAreRefusedWithTheirReason) {
  QUORVEL_REQUIRE_DATABASE();
  const std::int64_t now = Now();
  const std::string hs256 = JwtHeader("HS256");
  // Replaces the claim when alice's claims have it, as with `exp`, and appends it when they do
  // not, as with `nbf`.
  auto claims_with = [&](const std::string& key, nlohmann::ordered_json value) {
    auto claims = AliceClaims(now);
    claims[key] = std::move(value);
    return claims.dump();
  };
  std::string genuine = MakeToken(hs256, AliceClaims(now).dump(), kKey);
  // The same signature bytes written with other padding bits in the last character.
  std::string other_bits = genuine;
  {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // An HMAC-SHA256 is 256 bits, but its 43 base64url characters hold 258, so the last two bits
    // carry nothing. Flipping the lowest turns, for example, `A` (0) into `B` (1) without changing
    // the decoded bytes. Only a strict comparison or decoder refuses it.
    other_bits.back() = kAlphabet[kAlphabet.find(other_bits.back()) ^ 1];
  }
  // Keeps the genuine header with its dot and the genuine signature with its dot, and puts new
  // claims between them. The signature then belongs to claims that are no longer there.
  std::string as_admin = genuine.substr(0, genuine.find('.') + 1) +
                         testing::Base64Url(claims_with("role", "admin")) +
                         genuine.substr(genuine.rfind('.'));

  // The error is a matcher because the malformed tokens are checked only by the start of their
  // message; plain texts in the table still mean an exact match.
  struct Case {
    std::string name;
    std::string token;
    Matcher<const std::string&> error;
  };
  // Some cases fix which reason wins. Expired and signed with another key reports the expiry, so
  // that is reported ahead of the signature. RS256 and "none" carry a genuine HMAC under `kKey`
  // and are still refused for the name of their algorithm.
  const std::vector<Case> cases = {
      {"expiring this second", MakeToken(hs256, claims_with("exp", now), kKey), "token is expired"},
      {"expired a second ago", MakeToken(hs256, claims_with("exp", now - 1), kKey),
       "token is expired"},
      {"expired and signed with another key",
       MakeToken(hs256, claims_with("exp", now - 1), kForeignKey), "token is expired"},
      {"signed with another key", MakeToken(hs256, AliceClaims(now).dump(), kForeignKey),
       "signature is invalid"},
      {"signed with an empty key", MakeToken(hs256, AliceClaims(now).dump(), ""),
       "signature is invalid"},
      {"claims changed after signing", as_admin, "signature is invalid"},
      {"signature with other padding bits", other_bits, "signature is invalid"},
      {"HS512 named, HS256 signed", MakeToken(JwtHeader("HS512"), AliceClaims(now).dump(), kKey),
       "signature is invalid"},
      {"alg none", testing::NoneToken(AliceClaims(now).dump()), "unexpected signing method"},
      {"alg none with an HMAC signature",
       MakeToken(JwtHeader("none"), AliceClaims(now).dump(), kKey), "unexpected signing method"},
      {"RS256", MakeToken(JwtHeader("RS256"), AliceClaims(now).dump(), kKey),
       "unexpected signing method"},
      {"lower-case hs256", MakeToken(JwtHeader("hs256"), AliceClaims(now).dump(), kKey),
       "unexpected signing method"},
      {"no alg", MakeToken(R"({"typ":"JWT"})", AliceClaims(now).dump(), kKey),
       "unexpected signing method"},
      {"nbf in the future", MakeToken(hs256, claims_with("nbf", now + 3600), kKey),
       "token is not valid yet"},
      {"iat in the future", MakeToken(hs256, claims_with("iat", now + 3600), kKey),
       "token used before issued"},
      {"two segments", genuine.substr(0, genuine.rfind('.')),
       "token contains an invalid number of segments"},
      {"four segments", genuine + ".x", "token contains an invalid number of segments"},
      {"claims not JSON", MakeToken(hs256, "not json", kKey), StartsWith("token is malformed: ")},
      {"exp as a text", MakeToken(hs256, claims_with("exp", "tomorrow"), kKey),
       StartsWith("token is malformed: ")},
  };
  // The unchanged token must pass first; otherwise a fault in the shared claims or helpers could
  // be what refuses the cases below.
  ASSERT_TRUE(tokens().ValidateJWT(genuine, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool renew : {false, true}) {
      auto validated = tokens().ValidateJWT(c.token, renew);
      ASSERT_FALSE(validated) << "accepted with renew=" << renew;
      EXPECT_THAT(validated.error().Text(), c.error) << "renew=" << renew;
    }
  }
}

TEST_P(TokensTest, TheTokenOfADeletedAccountFails) {
  QUORVEL_REQUIRE_DATABASE();
  std::int64_t bob_id = Add("bob", "admin", "bob's secret");
  std::string token = AdminToken("bob", bob_id);
  ASSERT_TRUE(tokens().ValidateJWT(token, false));

  // Signature and times stay good after this, so the refusals below can come only from the account
  // lookup, which names the account from the token's claims.
  ASSERT_TRUE(storage_.DeleteUser(bob_id));
  for (bool renew : {false, true}) {
    auto validated = tokens().ValidateJWT(token, renew);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().Code(), codes::kNotFound);
    EXPECT_EQ(validated.error().Text(), "user `bob` does not exist");
  }
}

// What a token allows is the account's role as it stands: a demotion made through this server
// counts at once, one made by another server sharing the database within a second.
TEST_P(TokensTest, TheAccountsCurrentRoleIsWhatItsTokenAllows) {
  QUORVEL_REQUIRE_DATABASE();
  std::int64_t bob_id = Add("bob", "admin", "bob's secret");
  std::string token = AdminToken("bob", bob_id);
  // Validates the same token every time, and its claim says "admin" throughout. An answer of
  // "user" can therefore come only from the stored account.
  auto role = [&](bool renew = false) {
    auto validated = tokens().ValidateJWT(token, renew);
    EXPECT_TRUE(validated) << validated.error().Text();
    return validated ? validated->Claims.Role : "";
  };
  ASSERT_EQ(role(), "admin");

  auto bob = storage_.GetUserByUsername("bob");
  ASSERT_TRUE(bob);
  bob->Role = "user";
  ASSERT_TRUE(storage_.UpdateUser(*bob));
  EXPECT_EQ(role(), "user");
  auto renewed = tokens().ValidateJWT(token, true);
  ASSERT_TRUE(renewed && renewed->Renewed);
  // Renewal writes the current role into the new token instead of copying "admin" from the old
  // one.
  EXPECT_EQ(ParseClaims(DecodeToken(renewed->Renewed->Token)->claims)["role"], "user");

  // A second storage on the same database stands for another server. Its update does not reach
  // what `storage_` has cached, which is why the old role is still seen just after it.
  storage::DBStorage other(
      db_, std::make_shared<storage::DefaultCryptoProvider>(testing::kDocumentKey), clock_);
  bob->Role = "admin";
  ASSERT_TRUE(other.UpdateUser(*bob));
  EXPECT_EQ(role(), "user") << "within a second of another server's change";
  // The clock moves by exactly the maximum age, so a cached account of that age must already be
  // read again.
  clock_->Advance(storage::kCacheMaxAge);
  EXPECT_EQ(role(), "admin");
}

TEST_P(TokensTest, ATokenIsValidOnlyForTheAccountOfItsId) {
  QUORVEL_REQUIRE_DATABASE();
  // bob, an administrator, is deleted and a user account of the same name created: the old token
  // carries the old id and must not pass as the new account.
  std::int64_t old_bob = Add("bob", "admin", "bob's secret");
  auto bob_claims = [&](std::int64_t id) {
    return nlohmann::ordered_json{
        {"id", id}, {"username", "bob"}, {"role", "admin"}, {"exp", Now() + 3600}}
        .dump();
  };
  std::string old_token = MakeToken(JwtHeader("HS256"), bob_claims(old_bob), kKey);
  ASSERT_TRUE(tokens().ValidateJWT(old_token, false));
  ASSERT_TRUE(storage_.DeleteUser(old_bob));
  std::int64_t new_bob = Add("bob", "user", "another secret");
  // If the database gave the deleted account's id to the new one, the old token would match it and
  // the first case below would prove nothing.
  ASSERT_NE(new_bob, old_bob);

  // Removes one claim and signs afterwards, so the signature is valid and only the absence of the
  // claim can cause the refusal.
  auto without = [&](const char* key) {
    auto claims = AliceClaims(Now());
    claims.erase(key);
    return MakeToken(JwtHeader("HS256"), claims.dump(), kKey);
  };
  auto alice_with_id = [&](std::int64_t id) {
    auto claims = AliceClaims(Now());
    claims["id"] = id;
    return MakeToken(JwtHeader("HS256"), claims.dump(), kKey);
  };
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  // Name and id must belong to the same account: alice's name with bob's new id fails although
  // both exist. A missing id is reported like a wrong one, while a missing name has its own
  // message.
  const std::vector<Case> cases = {
      {"re-created account", old_token, "token was issued to another account of that name"},
      {"another account's id", alice_with_id(new_bob),
       "token was issued to another account of that name"},
      {"no id", without("id"), "token was issued to another account of that name"},
      {"no user name", without("username"), "token names no account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool renew : {false, true}) {
      auto validated = tokens().ValidateJWT(c.token, renew);
      ASSERT_FALSE(validated) << "accepted with renew=" << renew;
      EXPECT_EQ(validated.error().Text(), c.error);
    }
  }

  // With the right id the token passes, and its role is the account's, not the one written in it.
  std::string new_token = MakeToken(JwtHeader("HS256"), bob_claims(new_bob), kKey);
  auto validated = tokens().ValidateJWT(new_token, true);
  ASSERT_TRUE(validated) << validated.error().Text();
  EXPECT_EQ(validated->Claims.UserID, new_bob);
  EXPECT_EQ(validated->Claims.Role, "user");
}

TEST_P(TokensTest, RenewalIssuesAFreshDayAndKeepsTheOtherClaims) {
  QUORVEL_REQUIRE_DATABASE();
  // Issued 600 seconds ago with 700 to live, the token has 100 left. A renewed `exp` of
  // Now()+86400 cannot be mistaken for the old one.
  const std::int64_t issued_at = Now() - 600;
  nlohmann::ordered_json claims = {{"id", alice_id_},        {"username", "alice"},
                                   {"role", "user"},         {"iss", "issuer"},
                                   {"sub", "subject"},       {"aud", {"console", "clients"}},
                                   {"exp", issued_at + 700}, {"nbf", issued_at},
                                   {"iat", issued_at},       {"jti", "token-1"}};
  // Signed as HS384 on purpose: the renewed header must say HS256, which shows it is written anew
  // and not copied.
  std::string token = MakeToken(JwtHeader("HS384"), claims.dump(), kKey, EVP_sha384());

  auto validated = tokens().ValidateJWT(token, true);
  ASSERT_TRUE(validated) << validated.error().Text();
  ASSERT_TRUE(validated->Renewed);
  const IssuedToken& renewed = *validated->Renewed;

  auto decoded = DecodeToken(renewed.Token);
  ASSERT_TRUE(decoded) << renewed.Token;
  EXPECT_EQ(decoded->header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_TRUE(SignedWith(renewed.Token, kKey));
  auto written = ParseClaims(decoded->claims);
  EXPECT_THAT(Keys(written), ElementsAre("id", "username", "role", "iss", "sub", "aud", "exp",
                                         "nbf", "iat", "jti"));
  // `exp` and `iat` are left out because renewal replaces them; `nbf` stays at its old value.
  for (const char* kept : {"id", "username", "role", "iss", "sub", "aud", "nbf", "jti"}) {
    EXPECT_EQ(written[kept], claims[kept]) << kept;
  }
  std::int64_t iat = written["iat"].get<std::int64_t>();
  std::int64_t exp = written["exp"].get<std::int64_t>();
  EXPECT_EQ(iat, Now());
  EXPECT_EQ(exp, Now() + 86400);
  EXPECT_EQ(renewed.Expiry.seconds.time_since_epoch().count(), exp);
  // After renewal the returned claims describe the new token. Those of the token passed in would
  // give Now()+100 here.
  EXPECT_EQ(validated->Claims.ExpiresAt, exp);
  EXPECT_EQ(validated->Claims.IssuedAt, iat);

  auto again = tokens().ValidateJWT(renewed.Token, false);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Claims.ExpiresAt, exp);
  EXPECT_EQ(again->Claims.Issuer, "issuer");
}

TEST_P(TokensTest, LoginChecksTheAccountAndItsPassword) {
  QUORVEL_REQUIRE_DATABASE();
  struct Failure {
    std::string username;
    std::string password;
    std::string_view code;
    std::string text;
  };
  // The unknown name comes with alice's real password, so only the name can fail it. An empty
  // password is treated as a wrong one.
  for (const Failure& f : {
           Failure{"nobody", std::string(kAlicePassword), codes::kNotFound,
                   "user `nobody` does not exist"},
           Failure{"alice", "wrong", codes::kInvalidCredentials, "Invalid username or password."},
           Failure{"alice", "", codes::kInvalidCredentials, "Invalid username or password."},
       }) {
    SCOPED_TRACE(f.username + " / " + f.password);
    auto issued = tokens().GetJWTByUsername(f.username, f.password);
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().Code(), f.code);
    EXPECT_EQ(issued.error().Text(), f.text);
    if (f.code == codes::kInvalidCredentials) {
      EXPECT_EQ(issued.error().Status(), 401);
    }
  }

  auto issued = tokens().GetJWTByUsername("alice", std::string(kAlicePassword));
  ASSERT_TRUE(issued) << issued.error().Text();
  EXPECT_TRUE(SignedWith(issued->Token, kKey));
  EXPECT_EQ(issued->Expiry.seconds.time_since_epoch().count(), Now() + 86400);
  auto validated = tokens().ValidateJWT(issued->Token, false);
  ASSERT_TRUE(validated) << validated.error().Text();
  EXPECT_EQ(validated->Claims.UserID, alice_id_);
  EXPECT_EQ(validated->Claims.Username, "alice");
  EXPECT_EQ(validated->Claims.Role, "user");
}

TEST_P(TokensTest, WithoutASigningKeyNoTokenIsIssuedOrAccepted) {
  QUORVEL_REQUIRE_DATABASE();
  const Tokens keyless = tokens("");
  auto expect_no_key = [](const Error& error) {
    EXPECT_EQ(error.Code(), codes::kInternalServerError);
    EXPECT_EQ(error.Text(), kNoSigningKey);
  };

  auto account = storage_.GetUserByUsername("alice");
  ASSERT_TRUE(account);
  auto generated = keyless.GenerateJWT(*account);
  ASSERT_FALSE(generated);
  expect_no_key(generated.error());

  // The password is right, so the login gets as far as signing. The failure is then wrapped: the
  // outer error is the general 500, and the missing key is found in Inner().
  auto login = keyless.GetJWTByUsername("alice", std::string(kAlicePassword));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Code(), codes::kInternalServerError);
  EXPECT_EQ(login.error().Status(), 500);
  EXPECT_EQ(login.error().Text(), "jwt generation failed");
  ASSERT_NE(login.error().Inner(), nullptr);
  expect_no_key(*login.error().Inner());

  // Signed with the same key that `keyless` holds, so a signature comparison would succeed; the
  // refusal has to come from the check for a missing key.
  std::string token = MakeToken(JwtHeader("HS256"), AliceClaims(Now()).dump(), "");
  for (bool renew : {false, true}) {
    auto validated = keyless.ValidateJWT(token, renew);
    ASSERT_FALSE(validated) << "renew=" << renew;
    expect_no_key(validated.error());
  }
}

// Tests written with TEST_P run only through an instantiation. A further backend added to these
// values would run the whole suite again on it.
INSTANTIATE_TEST_SUITE_P(Backends, TokensTest, ::testing::Values(Backend::kSqlite),
                         BackendParamName);

}  // namespace
}  // namespace quorvel::core
