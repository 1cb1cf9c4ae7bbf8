/*
 * Runs key derivation, random bytes, AES-256-GCM, HMAC and byte comparison against known answers
 * and against arguments that must be refused. Known answers are kept as hex and turned into raw
 * bytes by FromHex before comparing. The sealing and opening tests share the same vectors, so an
 * error made alike in both directions still shows, which a plain round trip would miss. Refusals
 * come back as plain errors whose text is compared word for word, so rewording a message means
 * changing the table here too.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quorvel::crypto {
namespace {

// Reads two digits at a time, so "530f" becomes the bytes 0x53 and 0x0f. An odd last digit is
// ignored, and std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// The cast comes before the addition because adding one to the largest int would overflow as an
// int. With a 32-bit int this is 2147483648, the first length refused below.
constexpr std::size_t kBeyondInt = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;

// The PBKDF2-HMAC-SHA-256 vector of RFC 7914, section 11.
TEST(Pbkdf2Sha256, DerivesThePublishedVector) {
  auto key = Pbkdf2Sha256("passwd", "salt", 1, 64);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(*key, FromHex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                          "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
}

TEST(Pbkdf2Sha256, RefusesParametersItCannotUseWithAnError) {
  struct Case {
    int iterations;
    std::size_t key_length;
    const char* error;
  } cases[] = {
      {0, 32, "PBKDF2 needs at least one iteration, got 0"},
      {-5, 32, "PBKDF2 needs at least one iteration, got -5"},
      {1, 0, "PBKDF2 key length must be 1 to 2147483647 bytes, got 0"},
      {1, kBeyondInt, "PBKDF2 key length must be 1 to 2147483647 bytes, got 2147483648"},
  };
  // The lengths 0 and 2147483648 sit just outside the two ends of the accepted range, and the
  // message must quote the rejected number.
  for (const auto& c : cases) {
    auto key = Pbkdf2Sha256("pass", "salt", c.iterations, c.key_length);
    ASSERT_FALSE(key.has_value()) << c.error;
    EXPECT_FALSE(key.error().IsStructured());
    EXPECT_EQ(key.error().Text(), c.error);
  }
}

TEST(RandomBytes, DrawsTheCountAskedForAndRefusesMoreThanOpenSslTakes) {
  auto first = RandomBytes(32);
  auto second = RandomBytes(32);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->size(), 32u);
  // Two independent 32-byte draws would be equal by chance with odds of 1 in 2^256, so equality
  // here means the generator repeats itself.
  EXPECT_NE(*first, *second);
  // Zero bytes is a valid request. The "<failed>" fallback keeps an error from looking like the
  // empty string that success gives.
  EXPECT_EQ(RandomBytes(0).value_or("<failed>"), "");

  auto too_many = RandomBytes(kBeyondInt);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().Text(),
            "cannot draw 2147483648 random bytes at once (at most 2147483647)");
}

// AES-256-GCM test cases 13 and 14 of the GCM specification: a zero key and a zero 12-byte nonce.
TEST(AesGcmOpen, OpensThePublishedVectorsAndNamesWhatIsWrongOtherwise) {
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  // With no plain text the sealed form is the 16-byte tag alone.
  const std::string empty_sealed = FromHex("530f8afbc74536b9a963b4f1c4cb738b");
  // Sealed text is the ciphertext followed by the tag: 16 bytes of one and 16 of the other, 32 in
  // all.
  const std::string block_sealed =
      FromHex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(AesGcmOpen(key, nonce, empty_sealed).value_or("<failed>"), "");
  EXPECT_EQ(AesGcmOpen(key, nonce, block_sealed).value_or("<failed>"), std::string(16, '\0'));

  std::string damaged = block_sealed;
  // Index 3 lies in the ciphertext half, while the last byte changed below belongs to the tag.
  // Flipping a single bit in either must make the whole text fail.
  damaged[3] ^= 0x01;
  std::string wrong_tag = block_sealed;
  wrong_tag.back() ^= 0x80;
  const std::string other_key(32, 'k');
  // The first three cases share one message, since authentication gives a single verdict and
  // cannot tell a wrong key from damaged text. The other three break a length rule; 15 bytes is
  // one short of a bare tag.
  struct Case {
    const char* name;
    std::string key;
    std::string nonce;
    std::string sealed;
    const char* error;
  } cases[] = {
      {"damaged text", key, nonce, damaged,
       "AES-256-GCM: the text does not authenticate under this key"},
      {"damaged tag", key, nonce, wrong_tag,
       "AES-256-GCM: the text does not authenticate under this key"},
      {"other key", other_key, nonce, block_sealed,
       "AES-256-GCM: the text does not authenticate under this key"},
      {"short key", std::string(16, '\0'), nonce, block_sealed,
       "AES-256-GCM needs a 32-byte key, got 16 bytes"},
      {"no nonce", key, "", block_sealed,
       "AES-256-GCM needs a nonce of 1 to 2147483647 bytes, got 0"},
      {"shorter than the tag", key, nonce, block_sealed.substr(0, 15),
       "AES-256-GCM input of 15 bytes cannot hold a text and its 16-byte tag"},
  };
  for (const auto& c : cases) {
    auto plain = AesGcmOpen(c.key, c.nonce, c.sealed);
    ASSERT_FALSE(plain.has_value()) << c.name;
    EXPECT_FALSE(plain.error().IsStructured()) << c.name;
    EXPECT_EQ(plain.error().Text(), c.error) << c.name;
  }
}

TEST(AesGcmSeal, SealsThePublishedVectorsAndOpensWhatItSealed) {
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  EXPECT_EQ(AesGcmSeal(key, nonce, "").value_or("<failed>"),
            FromHex("530f8afbc74536b9a963b4f1c4cb738b"));
  EXPECT_EQ(AesGcmSeal(key, nonce, std::string(16, '\0')).value_or("<failed>"),
            FromHex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
  // These 40 bytes fill two 16-byte blocks and half of a third, so the round trip covers a partial
  // last block, which the vectors above do not.
  const std::string text = "a text of some length, not a whole block";
  auto sealed = AesGcmSeal(std::string(32, 'k'), "twelve bytes", text);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(AesGcmOpen(std::string(32, 'k'), "twelve bytes", *sealed).value_or("<failed>"), text);
  // Sealing keeps the same limits as opening: a key one byte short and an empty nonce are both
  // refused.
  EXPECT_FALSE(AesGcmSeal(std::string(31, 'k'), nonce, text).has_value());
  EXPECT_FALSE(AesGcmSeal(key, "", text).has_value());
}

// The same key and data run through three hashes, so a mix-up between hash choices shows as a
// wrong digest. An empty key is legal in HMAC and must give a digest, not an error.
TEST(Hmac, MatchesThePublishedVectorsAndTakesAnEmptyKey) {
  struct Case {
    HmacHash hash;
    std::string key;
    std::string data;
    std::string hex;
  } cases[] = {
      {HmacHash::kSha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HmacHash::kSha384, "Jefe", "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
       "ab21649"},
      {HmacHash::kSha512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
       "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {HmacHash::kSha256, "", "abc",
       "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
  };
  for (const auto& c : cases) {
    auto mac = Hmac(c.hash, c.key, c.data);
    ASSERT_TRUE(mac) << mac.error().Text();
    EXPECT_EQ(*mac, FromHex(c.hex)) << c.key << " / " << c.data;
  }
}

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytesAndLength) {
  // The last pair is built with an explicit length because a C string would end at the zero byte.
  // A comparison that stopped there would see "a" twice and call them equal.
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace quorvel::crypto
