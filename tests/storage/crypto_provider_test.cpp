#include "storage/crypto_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "support/fake_clock.h"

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

TEST(DocumentCipher, RoundTripsWithAFreshVectorEachTime) {
  DefaultCryptoProvider provider(kKey);
  const std::string document = R"({"id":1,"license_key":"K-1","note":"ünïcode"})";
  EncryptedData first = MustEncrypt(provider, document);
  EncryptedData second = MustEncrypt(provider, document);
  EXPECT_EQ(provider.Decrypt(first).value_or("<failed>"), document);
  EXPECT_EQ(provider.Decrypt(second).value_or("<failed>"), document);
  // Saves share the salt (and its key) but never the vector, so equal texts never look alike.
  EXPECT_EQ(first.Salt, second.Salt);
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
EncryptedData RowDecryptingTo(std::string_view plain,
                              const std::string& salt = std::string(16, 's')) {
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

// The cipher carries no tag: a wrong key shows only in the padding it leaves. The rows here are
// fixed (salt, vector and text), so the outcome under the other key is fixed too, and it must be a
// refusal, never a text.
TEST(DocumentCipher, AnotherKeyNeverGivesBackTheDocument) {
  DefaultCryptoProvider reader("another passphrase");
  for (int i = 0; i < 4; ++i) {
    std::string document = R"({"id":)" + std::to_string(i) + R"(,"license_key":"K"})";
    const std::size_t pad = 16 - document.size() % 16;
    auto read = reader.Decrypt(RowDecryptingTo(document + std::string(pad, static_cast<char>(pad)),
                                               std::string(16, static_cast<char>('a' + i))));
    ASSERT_FALSE(read.has_value()) << "row " << i << " decrypted to " << *read;
    EXPECT_EQ(read.error().Code(), codes::kDecryptionFailed);
  }
}

TEST(DerivedKeys, ARowSeenBeforeCostsNoDerivation) {
  DefaultCryptoProvider provider(kKey);
  EncryptedData row = MustEncrypt(provider, R"({"id":1})");
  provider.WaitForSaveSalts();
  // The salt the save used and the next one, derived ahead.
  EXPECT_EQ(provider.Derivations(), 2u);
  // The key of the save salt serves the loads of the row it wrote.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(provider.Decrypt(row).value_or(""), R"({"id":1})");
  EXPECT_EQ(provider.Derivations(), 2u);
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
  // Full blocks of padding: rows written as a save would write "a", "b" and "c", each salt its own.
  const std::string pad(15, '\x0f');
  EncryptedData a = RowDecryptingTo("a" + pad, std::string(16, 'a'));
  EncryptedData b = RowDecryptingTo("b" + pad, std::string(16, 'b'));
  EncryptedData c = RowDecryptingTo("c" + pad, std::string(16, 'c'));
  for (const EncryptedData* row : {&a, &b, &c}) (void)provider.Decrypt(*row);  // drops a's key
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

TEST(DerivedKeys, RowsOfTheCurrentSaveSaltLoadFreeEvenWithoutACache) {
  DefaultCryptoProvider provider(kKey, /*cache_capacity=*/0);
  EncryptedData row = MustEncrypt(provider, "kept");
  provider.WaitForSaveSalts();
  const std::uint64_t derived = provider.Derivations();
  EXPECT_EQ(provider.Decrypt(row).value_or(""), "kept");
  EXPECT_EQ(provider.Derivations(), derived);
}

TEST(SaveSalts, ManySavesDeriveFewKeysAndEveryRowStaysDistinct) {
  constexpr std::size_t kSaves = 300;
  DefaultCryptoProvider provider(kKey);
  std::vector<std::string> texts;
  std::vector<EncryptedData> rows;
  for (std::size_t i = 0; i < kSaves; ++i) {
    // The same few texts again and again, as a seat count going up and down saves them.
    texts.push_back(R"({"id":7,"seats":)" + std::to_string(i % 3) + "}");
    rows.push_back(MustEncrypt(provider, texts.back()));
  }
  provider.WaitForSaveSalts();
  EXPECT_EQ(provider.Derivations(), 2u);  // the salt in use and the next one

  std::set<std::string> vectors;
  std::set<std::string> ciphertexts;
  for (const EncryptedData& row : rows) {
    vectors.insert(row.IV);
    ciphertexts.insert(row.Ciphertext);
  }
  EXPECT_EQ(vectors.size(), kSaves);
  EXPECT_EQ(ciphertexts.size(), kSaves);

  // A reader that never saw these rows, as an earlier release is, reads each one by its own salt.
  DefaultCryptoProvider reader(kKey);
  for (std::size_t i = 0; i < kSaves; ++i) {
    EXPECT_EQ(provider.Decrypt(rows[i]).value_or("<failed>"), texts[i]);
    EXPECT_EQ(reader.Decrypt(rows[i]).value_or("<failed>"), texts[i]);
  }
  EXPECT_EQ(reader.Derivations(), 1u);
}

TEST(SaveSalts, TheNextSaltTakesOverAtTheBound) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    SaveSaltLimits limits;
    bool with_clock;
    seconds between_saves;
  };
  // Each case reaches its bound after three saves.
  const Case cases[] = {
      {"by number of saves", {.max_saves = 3, .max_age = minutes(10)}, true, seconds(100)},
      {"by age", {.max_saves = 1000, .max_age = minutes(10)}, true, seconds(200)},
      {"age not counted without a clock",
       {.max_saves = 3, .max_age = minutes(0)},
       false,
       seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = quorvel::testing::MakeFakeClock();
    DefaultCryptoProvider provider(kKey, kDefaultDerivedKeyCacheCapacity,
                                   c.with_clock ? clock : nullptr, c.limits);
    std::vector<EncryptedData> rows;
    for (int i = 0; i < 7; ++i) {
      rows.push_back(MustEncrypt(provider, "save " + std::to_string(i)));
      provider.WaitForSaveSalts();  // so that the next salt is ready when the bound is reached
      clock->Advance(c.between_saves);
    }
    EXPECT_EQ(rows[0].Salt, rows[1].Salt);
    EXPECT_EQ(rows[0].Salt, rows[2].Salt);
    EXPECT_NE(rows[2].Salt, rows[3].Salt);
    EXPECT_EQ(rows[3].Salt, rows[4].Salt);
    EXPECT_EQ(rows[3].Salt, rows[5].Salt);
    EXPECT_NE(rows[5].Salt, rows[6].Salt);
    EXPECT_NE(rows[0].Salt, rows[6].Salt);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(provider.Decrypt(rows[i]).value_or("<failed>"), "save " + std::to_string(i));
    }
    // Three salts used and one ready: one derivation per salt, none for the loads.
    EXPECT_EQ(provider.Derivations(), 4u);
  }
}

TEST(SaveSalts, APassphraseChangeDropsTheSaltsOfTheOldOne) {
  // With a bound of one save, every save after the first takes the salt derived ahead: a key of
  // the old passphrase derived ahead would show there.
  DefaultCryptoProvider provider("alpha passphrase", kDefaultDerivedKeyCacheCapacity, nullptr,
                                 {.max_saves = 1});
  DefaultCryptoProvider alpha("alpha passphrase");
  DefaultCryptoProvider bravo("bravo passphrase");
  const EncryptedData before = MustEncrypt(provider, "before");
  // The worker is deriving the next salt of the old passphrase while the passphrase changes.
  provider.SetKey("bravo passphrase");
  std::vector<EncryptedData> after;
  for (int i = 0; i < 3; ++i) after.push_back(MustEncrypt(provider, "after"));
  provider.WaitForSaveSalts();
  for (int i = 0; i < 3; ++i) {
    after.push_back(MustEncrypt(provider, "after"));
    provider.WaitForSaveSalts();
  }
  EXPECT_EQ(alpha.Decrypt(before).value_or("<failed>"), "before");
  for (const EncryptedData& row : after) {
    EXPECT_NE(row.Salt, before.Salt);
    EXPECT_EQ(bravo.Decrypt(row).value_or("<failed>"), "after");
    auto read = alpha.Decrypt(row);
    EXPECT_TRUE(!read || *read != "after");
  }

  // Back to the first passphrase: its salts were dropped with it, new ones are derived.
  provider.SetKey("alpha passphrase");
  const EncryptedData again = MustEncrypt(provider, "again");
  EXPECT_NE(again.Salt, before.Salt);
  EXPECT_EQ(alpha.Decrypt(again).value_or("<failed>"), "again");
}

TEST(SaveSalts, SavesAfterAPassphraseChangeNeverUseAnEarlierOne) {
  const std::vector<std::string> passphrases = {"phase 0", "phase 1", "phase 2", "phase 3"};
  DefaultCryptoProvider provider(passphrases[0], kDefaultDerivedKeyCacheCapacity, nullptr,
                                 {.max_saves = 2});
  // Set after SetKey returns: a save that reads phase p starts under phase p's passphrase or a
  // later one.
  std::atomic<std::size_t> phase{0};
  std::atomic<bool> done{false};
  struct Saved {
    std::size_t phase;
    EncryptedData row;
  };
  constexpr int kWriters = 3;
  std::vector<std::vector<Saved>> saved(kWriters);
  std::vector<int> failures(kWriters, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      auto save = [&] {
        std::size_t p = phase;
        if (auto sealed = provider.Encrypt("row")) {
          saved[t].push_back({p, *sealed});
        } else {
          ++failures[t];
        }
      };
      while (!done) {
        save();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // Started after the last change, whatever the others were doing: the last passphrase.
      save();
    });
  }
  for (std::size_t p = 1; p < passphrases.size(); ++p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    provider.SetKey(passphrases[p]);
    phase = p;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  done = true;
  for (auto& writer : writers) writer.join();

  std::vector<std::unique_ptr<DefaultCryptoProvider>> readers;
  for (const auto& passphrase : passphrases) {
    readers.push_back(std::make_unique<DefaultCryptoProvider>(passphrase));
  }
  for (int t = 0; t < kWriters; ++t) {
    EXPECT_EQ(failures[t], 0);
    for (const Saved& s : saved[t]) {
      std::optional<std::size_t> written_under;
      for (std::size_t q = s.phase; q < passphrases.size() && !written_under; ++q) {
        if (readers[q]->Decrypt(s.row).value_or("") == "row") written_under = q;
      }
      ASSERT_TRUE(written_under.has_value()) << "a row saved in phase " << s.phase;
    }
  }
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
  // One salt served every save, one more waits; loads only reused keys.
  provider.WaitForSaveSalts();
  EXPECT_EQ(provider.Derivations(), 2u);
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
