// Credentials of the licensing service (API key, shared key) as written in the configuration or
// stored in the settings: optionally encrypted under the configuration passphrase, resolved to
// their plain value where they are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvel {

// Credentials: the storable form keeps the value as written and, when it decrypts under the
// passphrase, " decrypted: " and the plain text after it.
inline constexpr std::string_view kDecryptedSeparator = " decrypted: ";
inline constexpr int kCredentialIterations = 600000;

std::pair<std::string, bool> ResolveKey(std::string_view value, std::string_view passphrase);
std::string StorableKey(std::string_view value, std::string_view passphrase);
// The encrypted form of a credential that ResolveKey decrypts under `passphrase`: base64 of a
// random 16-byte salt, a random 12-byte nonce and the AES-256-GCM sealed text, under a key derived
// with PBKDF2-SHA-256 (kCredentialIterations).
Result<std::string> EncryptCredential(std::string_view plain, std::string_view passphrase);
std::string ExtractOriginalKey(std::string_view stored);
std::string ExtractResolvedKey(std::string_view stored);

// The plain value of a stored credential: the resolved half of a value that still holds
// " decrypted: " (rows written by earlier releases), otherwise ResolveKey under the passphrase.
// Results are cached in memory by (value, passphrase): a decryption costs 600,000 PBKDF2
// iterations.
std::string ResolveStoredCredential(std::string_view stored, std::string_view passphrase);
// A process sees only a handful of credentials; the bound only stops unbounded growth.
inline constexpr std::size_t kStoredCredentialCacheCapacity = 256;
// How often ResolveStoredCredential found no cached result and ran ResolveKey (for tests and
// diagnostics).
std::uint64_t StoredCredentialCacheMisses();

}  // namespace quorvel
