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

std::string Pbkdf2Sha256(std::string_view passphrase, std::string_view salt, int iterations,
                         std::size_t key_length);

// Opens `sealed` (ciphertext followed by its 16-byte tag) under a 32-byte key and a 12-byte nonce,
// with no associated data. Fails on a wrong key, a damaged text or a short input.
std::optional<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                                      std::string_view sealed);

// AES-256-CBC under a 32-byte key and a 16-byte vector, over whole 16-byte blocks only: no padding
// is added or removed here, since the document cipher pads and checks the padding itself. Fails
// with a plain error on a wrong key or vector length, a partial block, or a cipher failure.
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plain);
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext);

std::string RandomBytes(std::size_t count);

}  // namespace quorvel::crypto
