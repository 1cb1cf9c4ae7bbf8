/*
 * Wraps OpenSSL's ciphers, key derivation, HMAC and random source behind functions that take byte
 * views and return strings, and adds base64 and a constant-time comparison. Operations that can
 * fail check their lengths first, since OpenSSL takes them as int, then report a failure as an
 * Error, mostly with OpenSSL's own text. A credential is sealed by drawing a salt and nonce with
 * RandomBytes, deriving a key with Pbkdf2Sha256, then running AesGcmSeal and Base64Encode; reading
 * it back runs Base64Decode, the same derivation and AesGcmOpen. The state these functions share
 * is OpenSSL's per-thread error queue, which the failure paths empty.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

namespace quorvel::crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL takes lengths as int.
constexpr std::size_t kMaxLength = static_cast<std::size_t>(std::numeric_limits<int>::max());

// The view carries no terminating NUL, so a call that takes this pointer must be given the view's
// size beside it.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Maps a character of the standard base64 alphabet to its 6-bit value, 0 to 63, and gives -1 for
// others. That includes '=', so Base64Decode has to recognise padding before it calls this.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text of OpenSSL's most recent error on this thread, for the cause of a failure.
std::string OpenSslErrorText(std::string_view what) {
  unsigned long code = ERR_get_error();
  // ERR_get_error removes a single entry; emptying the rest of the queue keeps leftovers of this
  // failure out of the text of a later, unrelated one.
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return std::string(what) + ": " + text;
}

// Serves both directions, with `encrypt` choosing between them. Padding is switched off, so the
// caller supplies whole 16-byte blocks and gets back as many bytes as it passed in: 32 bytes in,
// 32 bytes out.
Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv,
                           std::string_view input) {
  constexpr std::size_t kBlock = 16;
  if (key.size() != 32) {
    return Fail(Error::Plain(Sprintf("AES-256-CBC needs a 32-byte key, got %d bytes", key.size())));
  }
  if (iv.size() != kBlock) {
    return Fail(Error::Plain(
        Sprintf("AES-256-CBC needs a 16-byte initialisation vector, got %d bytes", iv.size())));
  }
  // Without padding OpenSSL cannot finish a partial block. Testing here gives the caller a message
  // with the actual length instead of a generic cipher failure.
  if (input.size() % kBlock != 0) {
    return Fail(Error::Plain(
        Sprintf("AES-256-CBC input of %d bytes is not a whole number of blocks", input.size())));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(Error::Plain(OpenSslErrorText("cannot allocate the cipher context")));
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Bytes(key), Bytes(iv),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail(Error::Plain(OpenSslErrorText("cannot set up AES-256-CBC")));
  }
  std::string out(input.size(), '\0');
  int length = 0;
  int final_length = 0;
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), data, &length, Bytes(input), static_cast<int>(input.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), data + length, &final_length) != 1) {
    return Fail(Error::Plain(OpenSslErrorText("AES-256-CBC failed")));
  }
  out.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Decodes strictly: nullopt for a foreign character, misplaced padding or an incomplete group.
// Empty input is valid and gives an empty string, so callers must test the optional and not the
// text.
std::optional<std::string> Base64Decode(std::string_view input) {
  // Line breaks inside the text are skipped, as standard decoders do.
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\r' && c != '\n') text += c;
  }
  // Counted after the line breaks are dropped, so wrapped text passes while text whose '=' padding
  // was left off is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // '=' counts as padding only in the last group, as its fourth character, or as its third
      // when the fourth is '=' too. Elsewhere it falls through to Value and fails, as in "QQ=Q".
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[j] = Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each '=' takes one byte off the output. "QQ==" gives 16,
    // 16, 0, 0, so n is 0x410000 and only the byte 0x41, "A", is written.
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                      (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// The same passphrase, salt, iteration count and length give the same key, so a reader of sealed
// data must repeat the four exactly. The running time grows with `iterations`.
Result<std::string> Pbkdf2Sha256(std::string_view passphrase, std::string_view salt, int iterations,
                                 std::size_t key_length) {
  if (iterations < 1) {
    return Fail(Error::Plain(Sprintf("PBKDF2 needs at least one iteration, got %d", iterations)));
  }
  if (key_length == 0 || key_length > kMaxLength) {
    return Fail(Error::Plain(
        Sprintf("PBKDF2 key length must be 1 to %d bytes, got %d", kMaxLength, key_length)));
  }
  if (passphrase.size() > kMaxLength || salt.size() > kMaxLength) {
    return Fail(Error::Plain(
        Sprintf("PBKDF2 passphrase and salt must be at most %d bytes each", kMaxLength)));
  }
  std::string key(key_length, '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), Bytes(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key_length),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return Fail(Error::Plain(OpenSslErrorText("PBKDF2 failed")));
  }
  return key;
}

namespace {

// Shared by AesGcmSeal and AesGcmOpen so both accept the same inputs. Nonces other than the usual
// 12 bytes are allowed because both set the length explicitly; the upper bound keeps their casts
// to int exact.
Result<void> CheckGcmKeyAndNonce(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) {
    return Fail(Error::Plain(Sprintf("AES-256-GCM needs a 32-byte key, got %d bytes", key.size())));
  }
  if (nonce.empty() || nonce.size() > kMaxLength) {
    return Fail(Error::Plain(
        Sprintf("AES-256-GCM needs a nonce of 1 to %d bytes, got %d", kMaxLength, nonce.size())));
  }
  return {};
}

}  // namespace

// Returns the ciphertext with its 16-byte tag appended, the layout AesGcmOpen expects: 20 bytes of
// text give 36. The nonce is not part of the result, so the caller has to store it, and it must
// not repeat under one key.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plain) {
  constexpr std::size_t kTagLength = 16;
  if (auto usable = CheckGcmKeyAndNonce(key, nonce); !usable) return Fail(usable.error());
  // Leaves room for the tag, so that the sealed text still fits the length limit AesGcmOpen
  // applies.
  if (plain.size() > kMaxLength - kTagLength) {
    return Fail(Error::Plain(Sprintf("AES-256-GCM input of %d bytes is too long", plain.size())));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(Error::Plain(OpenSslErrorText("cannot allocate the cipher context")));
  std::string sealed(plain.size() + kTagLength, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int length = 0;
  int final_length = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because OpenSSL reads as many nonce bytes as the length set by then. The tag
  // exists only after the final step.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &length, Bytes(plain), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                          out + length + final_length) != 1) {
    return Fail(Error::Plain(OpenSslErrorText("AES-256-GCM failed")));
  }
  sealed.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length) +
                kTagLength);
  return sealed;
}

// Undoes AesGcmSeal: splits off the last 16 bytes as the tag and decrypts the rest. A sealed text
// of exactly 16 bytes is valid and opens to an empty string.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  constexpr std::size_t kTagLength = 16;
  if (auto usable = CheckGcmKeyAndNonce(key, nonce); !usable) return Fail(usable.error());
  if (sealed.size() < kTagLength || sealed.size() > kMaxLength) {
    return Fail(Error::Plain(Sprintf(
        "AES-256-GCM input of %d bytes cannot hold a text and its 16-byte tag", sealed.size())));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(Error::Plain(OpenSslErrorText("cannot allocate the cipher context")));
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagLength);
  // A copy, because the control call that sets the tag takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagLength));
  std::string plain(ciphertext.size(), '\0');
  int length = 0;
  int final_length = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        Bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength),
                          tag.data()) != 1) {
    return Fail(Error::Plain(OpenSslErrorText("AES-256-GCM failed")));
  }
  // The tag is checked here, after the update has already filled `plain`. Those bytes must not
  // leave the function unless this step succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &final_length) != 1) {
    // A wrong key or altered data is an expected outcome, reported with a fixed text. The queue is
    // still emptied so that nothing from it shows up in a later error.
    ERR_clear_error();
    return Fail(Error::Plain("AES-256-GCM: the text does not authenticate under this key"));
  }
  plain.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length));
  return plain;
}

Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plain) {
  return AesCbc(true, key, iv, plain);
}

// With no padding and no tag to check, a wrong key of the right length yields different bytes, not
// an error as in AesGcmOpen.
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext) {
  return AesCbc(false, key, iv, ciphertext);
}

Result<std::string> RandomBytes(std::size_t count) {
  if (count > kMaxLength) {
    return Fail(Error::Plain(
        Sprintf("cannot draw %d random bytes at once (at most %d)", count, kMaxLength)));
  }
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return Fail(Error::Plain(OpenSslErrorText("the random source failed")));
  }
  return out;
}

// Returns the raw digest, not hex: 32, 48 or 64 bytes for SHA-256, SHA-384 and SHA-512. A hash
// value other than the first two selects SHA-512.
Result<std::string> Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  const EVP_MD* md = hash == HmacHash::kSha256   ? EVP_sha256()
                     : hash == HmacHash::kSha384 ? EVP_sha384()
                                                 : EVP_sha512();
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return Fail(Error::Plain("HMAC key is too long"));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A null key pointer means "no key" to OpenSSL; an empty key must still be a key.
  static const unsigned char kEmpty = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &length) == nullptr)
    return Fail(Error::Plain(OpenSslErrorText("HMAC failed")));
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. For
// equal sizes the time does not depend on where the contents differ; unequal sizes return at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel::crypto
