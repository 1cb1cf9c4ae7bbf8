#include "base/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Made by tests/support/make_credential_fixture.js with Node's crypto under this passphrase (the
// same fixtures as the configuration tests).
constexpr const char* kPassphrase = "correct horse";
constexpr const char* kEncryptedApiKey =
    "P6Ssngh1jAn/BeLzvcMpTXdUN/o5n+R0ujCgGZTKW7M0QiFXfRiqM8kNzzgwG3JuNE/nQKKQxg==";  // api-key-123
constexpr const char* kEncryptedEmpty =
    "JtWz6cShkutz4m21yD60SVdvNWYhL8OEbU95f+WP2GyOg5MK8DkmXKiDES0=";  // "" (44 bytes)
constexpr const char* kEncryptedUnicode =
    "g8oZ+kpHAYUnmntbRRjSn0XtJslDNkCS3u0z4qP8n/HypLQMRuEgv4OklZ+q3gm7MS10Osm2xaXpwNLWFR2FKQ/c6g==";

TEST(Credentials, ResolveAgainstAnIndependentEncryption) {
  EXPECT_EQ(ResolveKey(kEncryptedApiKey, kPassphrase),
            std::make_pair(std::string("api-key-123"), true));
  EXPECT_EQ(ResolveKey(kEncryptedUnicode, kPassphrase).first, "shared secret ünïcode");
  // Surrounding white space is allowed around the base64 text.
  EXPECT_EQ(ResolveKey(std::string("  ") + kEncryptedApiKey + "\n", kPassphrase).first,
            "api-key-123");
  // The shortest valid credential (44 bytes) decrypts to the empty text.
  EXPECT_EQ(ResolveKey(kEncryptedEmpty, kPassphrase), std::make_pair(std::string(), true));
}

TEST(Credentials, AnEncryptedCredentialResolvesUnderItsPassphraseOnly) {
  auto first = EncryptCredential("api-key-123", kPassphrase);
  auto second = EncryptCredential("api-key-123", kPassphrase);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);  // a fresh salt and nonce each time
  EXPECT_EQ(ResolveKey(*first, kPassphrase), std::make_pair(std::string("api-key-123"), true));
  EXPECT_EQ(ResolveKey(*first, "wrong horse").second, false);
  EXPECT_FALSE(EncryptCredential("api-key-123", "").has_value());
}

TEST(Credentials, ValuesThatDoNotDecryptAreKeptAsWritten) {
  std::string damaged = kEncryptedApiKey;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  std::string short43 = std::string(kEncryptedEmpty).substr(0, 58) + "==";  // 43 bytes
  struct Case {
    std::string value;
    std::string passphrase;
  } cases[] = {
      {kEncryptedApiKey, ""},             // no passphrase: nothing is decrypted
      {kEncryptedApiKey, "wrong horse"},  // wrong passphrase
      {damaged, kPassphrase},             // damaged text
      {short43, kPassphrase},             // too short
      {"plain-key", kPassphrase},         // not base64
      {"AAAA", kPassphrase},              // base64, too short
  };
  for (const auto& c : cases) {
    auto [text, decrypted] = ResolveKey(c.value, c.passphrase);
    EXPECT_FALSE(decrypted) << c.value;
    EXPECT_EQ(text, c.value);
    EXPECT_EQ(StorableKey(c.value, c.passphrase), c.value);
  }
}

TEST(Credentials, StorableFormAndItsHalves) {
  std::string stored = StorableKey(kEncryptedApiKey, kPassphrase);
  EXPECT_EQ(stored, std::string(kEncryptedApiKey) + " decrypted: api-key-123");
  EXPECT_EQ(ExtractOriginalKey(stored), kEncryptedApiKey);
  EXPECT_EQ(ExtractResolvedKey(stored), "api-key-123");

  EXPECT_EQ(StorableKey(kEncryptedEmpty, kPassphrase),
            std::string(kEncryptedEmpty) + " decrypted: ");
  EXPECT_EQ(ExtractResolvedKey(StorableKey(kEncryptedEmpty, kPassphrase)), "");

  EXPECT_EQ(ExtractOriginalKey("plain"), "plain");
  EXPECT_EQ(ExtractResolvedKey("plain"), "plain");
  // A plain value containing the separator is split at its first occurrence by both halves.
  EXPECT_EQ(ExtractOriginalKey("a decrypted: b decrypted: c"), "a");
  EXPECT_EQ(ExtractResolvedKey("a decrypted: b decrypted: c"), "b decrypted: c");
}

// The cache is process-wide, so each test counts misses from where it starts and uses values that
// no other test resolves under the same passphrase.
class StoredCredentials : public ::testing::Test {
 protected:
  std::uint64_t MissesSinceStart() const { return StoredCredentialCacheMisses() - start_; }

 private:
  std::uint64_t start_ = StoredCredentialCacheMisses();
};

TEST_F(StoredCredentials, EncryptedValueIsDecryptedOnceThenServedFromTheCache) {
  EXPECT_EQ(ResolveStoredCredential(kEncryptedApiKey, kPassphrase), "api-key-123");
  EXPECT_EQ(MissesSinceStart(), 1u);
  EXPECT_EQ(ResolveStoredCredential(kEncryptedApiKey, kPassphrase), "api-key-123");
  EXPECT_EQ(MissesSinceStart(), 1u);

  // The passphrase is part of the cache key: another one must not be handed the cached plain text.
  EXPECT_EQ(ResolveStoredCredential(kEncryptedApiKey, "wrong horse"), kEncryptedApiKey);
  EXPECT_EQ(ResolveStoredCredential(kEncryptedApiKey, ""), kEncryptedApiKey);
  EXPECT_EQ(MissesSinceStart(), 3u);
  EXPECT_EQ(ResolveStoredCredential(kEncryptedApiKey, "wrong horse"), kEncryptedApiKey);
  EXPECT_EQ(MissesSinceStart(), 3u);
}

TEST_F(StoredCredentials, LegacyStorableFormGivesItsResolvedHalfWithoutDecrypting) {
  std::string legacy = std::string(kEncryptedApiKey) + " decrypted: api-key-123";
  EXPECT_EQ(ResolveStoredCredential(legacy, kPassphrase), "api-key-123");
  // The resolved half is taken even when the written half would decrypt to something else.
  EXPECT_EQ(
      ResolveStoredCredential(std::string(kEncryptedUnicode) + " decrypted: old", kPassphrase),
      "old");
  EXPECT_EQ(ResolveStoredCredential("a decrypted: b decrypted: c", ""), "b decrypted: c");
  EXPECT_EQ(MissesSinceStart(), 0u);
}

TEST_F(StoredCredentials, PlainValuesAreKeptAsWritten) {
  // The second value is valid base64 of 48 bytes, so it takes a real (failing) decryption; the
  // cache keeps the failure too, so its next use costs nothing.
  const std::string base64_plain =
      "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2";
  for (const std::string& value : {std::string("plain-shared"), base64_plain}) {
    SCOPED_TRACE(value);
    std::uint64_t before = MissesSinceStart();
    EXPECT_EQ(ResolveStoredCredential(value, kPassphrase), value);
    EXPECT_EQ(ResolveStoredCredential(value, kPassphrase), value);
    EXPECT_EQ(MissesSinceStart(), before + 1);
  }
}

TEST_F(StoredCredentials, CacheIsBoundedOldestFirst) {
  auto value = [](std::size_t i) { return "bounded-" + std::to_string(i); };
  for (std::size_t i = 0; i <= kStoredCredentialCacheCapacity; ++i) {
    EXPECT_EQ(ResolveStoredCredential(value(i), kPassphrase), value(i));
  }
  std::uint64_t filled = MissesSinceStart();
  EXPECT_EQ(filled, kStoredCredentialCacheCapacity + 1);
  // The newest entries are still there; the very first was dropped to make room.
  ResolveStoredCredential(value(kStoredCredentialCacheCapacity), kPassphrase);
  ResolveStoredCredential(value(1), kPassphrase);
  EXPECT_EQ(MissesSinceStart(), filled);
  ResolveStoredCredential(value(0), kPassphrase);
  EXPECT_EQ(MissesSinceStart(), filled + 1);
}

TEST_F(StoredCredentials, ResolvesFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::string> results(kThreads * 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        results[t * 5 + i] = ResolveStoredCredential(kEncryptedUnicode, kPassphrase);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, "shared secret ünïcode");
  // Threads that missed at the same moment may each decrypt once, never more.
  EXPECT_GE(MissesSinceStart(), 1u);
  EXPECT_LE(MissesSinceStart(), static_cast<std::uint64_t>(kThreads));
}

}  // namespace
}  // namespace quorvel
