// Cryptographic primitives over OpenSSL: base64, PBKDF2-HMAC-SHA-256, AES-256-GCM, AES-256-CBC,
// random bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::crypto {

// Bytes are carried in std::string.
std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding (line breaks skipped); anything else, missing padding included,
// fails.
std::optional<std::string> Base64Decode(std::string_view text);

enum class HmacHash { kSha256, kSha384, kSha512 };

// HMAC of `data` under `key` (any length, empty included). Fails with a plain error only when
// OpenSSL does.
Result<std::string> Hmac(HmacHash hash, std::string_view key, std::string_view data);

// Compares two secrets-derived texts in time that depends only on their length (CRYPTO_memcmp).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A `key_length`-byte key. Fails with a plain error on an iteration count below 1, a key length of
// 0 or beyond what OpenSSL takes, or a failure inside OpenSSL (its error text included).
Result<std::string> Pbkdf2Sha256(std::string_view passphrase, std::string_view salt, int iterations,
                                 std::size_t key_length);

// Seals `plain` under a 32-byte key and a nonce (12 random bytes as a rule, never reused under one
// key): the ciphertext followed by its 16-byte tag, no associated data. AesGcmOpen reverses it.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plain);

// Opens `sealed` (ciphertext followed by its 16-byte tag) under a 32-byte key and a nonce (12 bytes
// as a rule), with no associated data. Fails with a plain error on a wrong key or nonce length, an
// input shorter than the tag, or a text that does not authenticate (a wrong key or a damaged text,
// which cannot be told apart).
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed);

// AES-256-CBC under a 32-byte key and a 16-byte vector, over whole 16-byte blocks only: no padding
// is added or removed here, since the document cipher pads and checks the padding itself. Fails
// with a plain error on a wrong key or vector length, a partial block, or a cipher failure.
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plain);
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext);

// `count` bytes from OpenSSL's random generator. Fails with a plain error when the generator does
// or when `count` is beyond what it takes at once.
Result<std::string> RandomBytes(std::size_t count);

}  // namespace quorvel::crypto
