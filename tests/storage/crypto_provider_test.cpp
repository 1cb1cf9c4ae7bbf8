#include "storage/crypto_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace quorvel::storage {
namespace {

constexpr const char* kKey = "document passphrase";

std::string Decoded(const std::string& base64) {
  auto bytes = crypto::Base64Decode(base64);
  EXPECT_TRUE(bytes.has_value()) << base64;
  return bytes.value_or("");
}

EncryptedData MustEncrypt(const CryptoProvider& provider, std::string_view text) {
  auto sealed = provider.Encrypt(text);
  EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().Text());
  return sealed.value_or(EncryptedData{});
}

void ExpectFailure(const Result<std::string>& result, std::string_view code, int status,
                   std::string_view message, std::string_view inner) {
  ASSERT_FALSE(result.has_value()) << "decrypted to " << *result;
  const Error& error = result.error();
  EXPECT_TRUE(error.IsStructured());
  EXPECT_EQ(error.Code(), code);
  EXPECT_EQ(error.Status(), status);
  EXPECT_EQ(error.Text(), message);
  if (inner.empty()) {
    EXPECT_EQ(error.Inner(), nullptr);
  } else {
    ASSERT_NE(error.Inner(), nullptr);
    EXPECT_FALSE(error.Inner()->IsStructured());
    EXPECT_EQ(error.Inner()->Text(), inner);
  }
}

TEST(DocumentCipher, RoundTripsWithAFreshSaltAndVectorEachTime) {
  DefaultCryptoProvider provider(kKey);
  const std::string document = R"({"id":1,"license_key":"K-1","note":"ünïcode"})";
  EncryptedData first = MustEncrypt(provider, document);
  EncryptedData second = MustEncrypt(provider, document);
  EXPECT_EQ(provider.Decrypt(first).value_or("<failed>"), document);
  EXPECT_EQ(provider.Decrypt(second).value_or("<failed>"), document);
  EXPECT_NE(first.Salt, second.Salt);
  EXPECT_NE(first.IV, second.IV);
  EXPECT_NE(first.Ciphertext, second.Ciphertext);
  EXPECT_EQ(Decoded(first.Salt).size(), 16u);
  EXPECT_EQ(Decoded(first.IV).size(), 16u);
}

TEST(DocumentCipher, PadsEveryLengthUpToTheNextWholeBlock) {
  DefaultCryptoProvider provider(kKey);
  // A text that already fills whole blocks gets a whole block of padding.
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    EncryptedData sealed = MustEncrypt(provider, text);
    EXPECT_EQ(Decoded(sealed.Ciphertext).size(), (length / 16 + 1) * 16);
    EXPECT_EQ(provider.Decrypt(sealed).value_or("<failed>"), text);
  }
}

std::filesystem::path FixturePath(const char* name) {
  return std::filesystem::path(QUORVEL_STORAGE_FIXTURES) / name;
}

// Made by tests/support/make_document_fixture.sh with the openssl command line alone.
nlohmann::json OpensslFixture() {
  std::ifstream file(FixturePath("document_openssl.json"));
  EXPECT_TRUE(file.good());
  return nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
}

TEST(DocumentCipher, DecryptsRowsEncryptedByAnIndependentImplementation) {
  nlohmann::json cases = OpensslFixture();
  ASSERT_TRUE(cases.is_array());
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string plain = c.at("plaintext").get<std::string>();
    SCOPED_TRACE(plain);
    DefaultCryptoProvider provider(c.at("key").get<std::string>());
    EncryptedData row{c.at("salt").get<std::string>(), c.at("iv").get<std::string>(),
                      c.at("ciphertext").get<std::string>()};
    EXPECT_EQ(provider.Decrypt(row).value_or("<failed>"), plain);
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The command's standard output, or nullopt when it fails.
std::optional<std::string> CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(DocumentCipher, RowsItWritesAreReadableByAnIndependentImplementation) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the openssl command line is not installed";
  }
  DefaultCryptoProvider provider(kKey);
  for (std::string text : {std::string(R"({"id":9,"floating_users":3})"), std::string(32, 'b')}) {
    SCOPED_TRACE(text);
    EncryptedData sealed = MustEncrypt(provider, text);
    std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / ("document_" + Hex(Decoded(sealed.IV)));
    std::ofstream(file, std::ios::binary) << Decoded(sealed.Ciphertext);

    auto key = CommandOutput(
        "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" + std::string(kKey) +
        "' -kdfopt hexsalt:" + Hex(Decoded(sealed.Salt)) + " -kdfopt iter:100000 PBKDF2");
    ASSERT_TRUE(key.has_value());
    std::erase_if(*key, [](char c) { return c == ':' || c == '\n'; });
    auto plain = CommandOutput("openssl enc -d -aes-256-cbc -K " + *key + " -iv " +
                               Hex(Decoded(sealed.IV)) + " -in " + file.string());
    std::filesystem::remove(file);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, text);
  }
}

// A row whose decrypted bytes are exactly `plain`, with no padding added, under kKey.
EncryptedData RowDecryptingTo(std::string_view plain) {
  const std::string salt(16, 's');
  const std::string iv(16, 'v');
  auto key = crypto::Pbkdf2Sha256(kKey, salt, kDocumentKeyIterations, kDocumentKeyLength);
  EXPECT_TRUE(key.has_value());
  auto ciphertext = crypto::AesCbcEncrypt(key.value_or(""), iv, plain);
  EXPECT_TRUE(ciphertext.has_value());
  return {crypto::Base64Encode(salt), crypto::Base64Encode(iv),
          crypto::Base64Encode(ciphertext.value_or(""))};
}

TEST(DocumentCipher, EachDamagedRowFailsWithItsOwnError) {
  const std::string decrypt_failed = "failed to decrypt data";
  const EncryptedData good = RowDecryptingTo(std::string(15, 'a') + '\x01');
  auto with = [&](std::string salt, std::string iv, std::string ciphertext) {
    return EncryptedData{std::move(salt), std::move(iv), std::move(ciphertext)};
  };
  struct Case {
    const char* name;
    EncryptedData row;
    std::string_view code;
    std::string message;
    std::string inner;
  };
  const std::string block = std::string(15, 'a');
  const Case cases[] = {
      {"salt not base64", with("no base64!", good.IV, good.Ciphertext), codes::kDecryptionFailed,
       decrypt_failed, "the salt is not valid base64"},
      {"salt checked first", with("no base64!", "%%%%", "%%%%"), codes::kDecryptionFailed,
       decrypt_failed, "the salt is not valid base64"},
      {"vector not base64", with(good.Salt, "AAAA=", "%%%%"), codes::kDecryptionFailed,
       decrypt_failed, "the initialisation vector is not valid base64"},
      {"ciphertext not base64", with(good.Salt, good.IV, "AAA"), codes::kCiphertextDecodeFailed,
       "failed to decode ciphertext", "the ciphertext is not valid base64"},
      {"partial block", with(good.Salt, good.IV, crypto::Base64Encode(std::string(17, 'c'))),
       codes::kDecryptionFailed, decrypt_failed, "ciphertext is not a multiple of the block size"},
      {"short vector", with(good.Salt, crypto::Base64Encode("12345678"), good.Ciphertext),
       codes::kDecryptionFailed, decrypt_failed,
       "the initialisation vector is 8 bytes long instead of 16"},
      {"empty ciphertext", with(good.Salt, good.IV, ""), codes::kDecryptionFailed, decrypt_failed,
       "data is not properly padded"},
      {"last byte zero", RowDecryptingTo(block + '\x00'), codes::kDecryptionFailed, decrypt_failed,
       "invalid padding"},
      {"last byte above 16", RowDecryptingTo(block + '\x11'), codes::kDecryptionFailed,
       decrypt_failed, "invalid padding"},
      {"pad bytes differ", RowDecryptingTo(std::string(13, 'a') + "\x03\x02\x03"),
       codes::kDecryptionFailed, decrypt_failed, "invalid padding"},
      {"pad bytes differ across blocks",
       RowDecryptingTo(std::string(16, 'a') + 'x' + std::string(15, '\x10')),
       codes::kDecryptionFailed, decrypt_failed, "invalid padding"},
  };
  DefaultCryptoProvider provider(kKey);
  EXPECT_EQ(provider.Decrypt(good).value_or("<failed>"), std::string(15, 'a'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(provider.Decrypt(c.row), c.code, 500, c.message, c.inner);
  }
  // A full block of sixteen 16s is valid padding, and removes a whole block.
  EXPECT_EQ(
      provider.Decrypt(RowDecryptingTo(block + 'z' + std::string(16, '\x10'))).value_or("<failed>"),
      block + 'z');
}

TEST(DocumentCipher, EmptyKeyFailsBeforeAnythingElse) {
  DefaultCryptoProvider provider("");
  const std::string message = "no ecryption key is set in crypto provider";
  auto key = provider.GetKey();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Code(), codes::kMissingEncryptionKey);

  auto sealed = provider.Encrypt("{}");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().Code(), codes::kMissingEncryptionKey);
  EXPECT_EQ(sealed.error().Status(), 500);
  EXPECT_EQ(sealed.error().Text(), message);
  // Even a row whose every part is damaged reports the missing key.
  ExpectFailure(provider.Decrypt({"no base64!", "no base64!", "no base64!"}),
                codes::kMissingEncryptionKey, 500, message, "");
  EXPECT_EQ(provider.Derivations(), 0u);

  provider.SetKey(kKey);
  EXPECT_EQ(provider.GetKey().value_or(""), kKey);
  EncryptedData row = MustEncrypt(provider, "{}");
  provider.SetKey("");
  ExpectFailure(provider.Decrypt(row), codes::kMissingEncryptionKey, 500, message, "");
}

TEST(DocumentCipher, AnotherKeyNeverGivesBackTheDocument) {
  DefaultCryptoProvider writer(kKey);
  DefaultCryptoProvider reader("another passphrase");
  for (int i = 0; i < 4; ++i) {
    std::string document = R"({"id":)" + std::to_string(i) + R"(,"license_key":"K"})";
    auto read = reader.Decrypt(MustEncrypt(writer, document));
    if (read) {
      EXPECT_NE(*read, document);
    } else {
      EXPECT_EQ(read.error().Code(), codes::kDecryptionFailed);
    }
  }
}

TEST(DerivedKeys, ARowSeenBeforeCostsNoDerivation) {
  DefaultCryptoProvider provider(kKey);
  EncryptedData row = MustEncrypt(provider, R"({"id":1})");
  EXPECT_EQ(provider.Derivations(), 1u);
  // The key the save derived serves the loads of the row it wrote.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(provider.Decrypt(row).value_or(""), R"({"id":1})");
  EXPECT_EQ(provider.Derivations(), 1u);

  // Every save still draws a new salt, so it derives anew.
  MustEncrypt(provider, R"({"id":1})");
  EXPECT_EQ(provider.Derivations(), 2u);

  // A row written elsewhere costs one derivation on its first load only.
  DefaultCryptoProvider other(kKey);
  EXPECT_EQ(other.Decrypt(row).value_or(""), R"({"id":1})");
  EXPECT_EQ(other.Decrypt(row).value_or(""), R"({"id":1})");
  EXPECT_EQ(other.Derivations(), 1u);

  // A new passphrase does not reuse keys derived from the old one.
  other.SetKey("another passphrase");
  auto read = other.Decrypt(row);
  EXPECT_TRUE(!read || *read != R"({"id":1})");
  EXPECT_EQ(other.Derivations(), 2u);
}

TEST(DerivedKeys, CacheKeepsTheMostRecentlyUsedWithinItsBound) {
  DefaultCryptoProvider provider(kKey, /*cache_capacity=*/2);
  EncryptedData a = MustEncrypt(provider, "a");
  EncryptedData b = MustEncrypt(provider, "b");
  EncryptedData c = MustEncrypt(provider, "c");  // drops a's key
  EXPECT_EQ(provider.CachedKeys(), 2u);
  EXPECT_EQ(provider.Decrypt(b).value_or(""), "b");  // b is now the most recent
  EXPECT_EQ(provider.Derivations(), 3u);
  EXPECT_EQ(provider.Decrypt(a).value_or(""), "a");  // derived again, drops c's key
  EXPECT_EQ(provider.Derivations(), 4u);
  EXPECT_EQ(provider.Decrypt(b).value_or(""), "b");
  EXPECT_EQ(provider.Derivations(), 4u);
  EXPECT_EQ(provider.Decrypt(c).value_or(""), "c");
  EXPECT_EQ(provider.Derivations(), 5u);
  EXPECT_EQ(provider.CachedKeys(), 2u);
}

TEST(DerivedKeys, EntriesAreKeyedByPassphraseAndSaltTogether) {
  DerivedKeyCache cache(8);
  cache.Put("ab", "c", "key-1");
  EXPECT_EQ(cache.Find("ab", "c"), "key-1");
  EXPECT_EQ(cache.Find("a", "bc"), std::nullopt);
  EXPECT_EQ(cache.Find("ab", "d"), std::nullopt);
  EXPECT_EQ(cache.Find("xy", "c"), std::nullopt);

  DerivedKeyCache none(0);
  none.Put("ab", "c", "key-1");
  EXPECT_EQ(none.Find("ab", "c"), std::nullopt);
  EXPECT_EQ(none.Size(), 0u);
}

TEST(DocumentCipher, ServesSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  DefaultCryptoProvider provider(kKey);
  const EncryptedData shared_row = MustEncrypt(provider, "shared");
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string text = "thread " + std::to_string(t) + " round " + std::to_string(i);
        auto sealed = provider.Encrypt(text);
        auto back = sealed ? provider.Decrypt(*sealed) : Result<std::string>(Fail(sealed.error()));
        if (!back || *back != text) failures[t] += "round trip of " + text + "; ";
        if (provider.Decrypt(shared_row).value_or("") != "shared") failures[t] += "shared; ";
        if (provider.GetKey().value_or("") != kKey) failures[t] += "key; ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // Every save derived once; loads only reused keys.
  EXPECT_EQ(provider.Derivations(), 1u + kThreads * kRounds);
}

TEST(DocumentCipher, KeyChangesWhileOtherThreadsEncrypt) {
  DefaultCryptoProvider provider("alpha passphrase");
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (int i = 0; !done; ++i) provider.SetKey(i % 2 ? "alpha passphrase" : "bravo passphrase");
  });
  std::vector<std::vector<EncryptedData>> rows(3);
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        if (auto sealed = provider.Encrypt("row"); sealed) rows[t].push_back(*sealed);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  switcher.join();
  // Each save used one whole passphrase, never a torn mix of the two.
  DefaultCryptoProvider alpha("alpha passphrase");
  DefaultCryptoProvider bravo("bravo passphrase");
  for (const auto& written : rows) {
    ASSERT_EQ(written.size(), 3u);
    for (const EncryptedData& row : written) {
      bool readable =
          alpha.Decrypt(row).value_or("") == "row" || bravo.Decrypt(row).value_or("") == "row";
      EXPECT_TRUE(readable);
    }
  }
}

}  // namespace
}  // namespace quorvel::storage
