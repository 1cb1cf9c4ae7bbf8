#include "base/credentials.h"

#include <atomic>

#include "base/crypto.h"
#include "base/log.h"
#include "base/lru_cache.h"
#include "base/text.h"

namespace quorvel {

std::pair<std::string, bool> ResolveKey(std::string_view value, std::string_view passphrase) {
  constexpr std::size_t kSalt = 16;
  constexpr std::size_t kNonce = 12;
  constexpr std::size_t kMinimum = kSalt + kNonce + 16;
  if (passphrase.empty()) return {std::string(value), false};
  auto decoded = crypto::Base64Decode(TrimSpace(value));
  if (!decoded || decoded->size() < kMinimum) return {std::string(value), false};
  std::string_view bytes = *decoded;
  auto key = crypto::Pbkdf2Sha256(passphrase, bytes.substr(0, kSalt), kCredentialIterations, 32);
  if (!key) {
    // Only OpenSSL itself can fail here (the lengths are fixed): say so, and keep the value as it
    // stands, as for one that does not decrypt.
    log::Error(Error::Wrap(key.error(), "cannot derive the key of an encrypted credential: %w"),
               "Config");
    return {std::string(value), false};
  }
  auto plain = crypto::AesGcmOpen(*key, bytes.substr(kSalt, kNonce), bytes.substr(kSalt + kNonce));
  if (!plain) return {std::string(value), false};
  return {std::move(*plain), true};
}

Result<std::string> EncryptCredential(std::string_view plain, std::string_view passphrase) {
  constexpr std::size_t kSalt = 16;
  constexpr std::size_t kNonce = 12;
  if (passphrase.empty()) return Fail(Error::Plain("no passphrase to encrypt the credential with"));
  auto salt = crypto::RandomBytes(kSalt);
  if (!salt) return Fail(salt.error());
  auto nonce = crypto::RandomBytes(kNonce);
  if (!nonce) return Fail(nonce.error());
  auto key = crypto::Pbkdf2Sha256(passphrase, *salt, kCredentialIterations, 32);
  if (!key) return Fail(key.error());
  auto sealed = crypto::AesGcmSeal(*key, *nonce, plain);
  if (!sealed) return Fail(sealed.error());
  return crypto::Base64Encode(*salt + *nonce + *sealed);
}

std::string StorableKey(std::string_view value, std::string_view passphrase) {
  auto [plain, decrypted] = ResolveKey(value, passphrase);
  if (!decrypted) return std::string(value);
  return std::string(value) + std::string(kDecryptedSeparator) + plain;
}

std::string ExtractOriginalKey(std::string_view stored) {
  auto at = stored.find(kDecryptedSeparator);
  return std::string(at == std::string_view::npos ? stored : stored.substr(0, at));
}

std::string ExtractResolvedKey(std::string_view stored) {
  auto at = stored.find(kDecryptedSeparator);
  return std::string(at == std::string_view::npos ? stored
                                                  : stored.substr(at + kDecryptedSeparator.size()));
}

namespace {

// Resolved credentials by (passphrase, value).
LruCache<std::string>& Credentials() {
  static LruCache<std::string> cache(kStoredCredentialCacheCapacity);
  return cache;
}

std::atomic<std::uint64_t>& CredentialCacheMisses() {
  static std::atomic<std::uint64_t> misses{0};
  return misses;
}

}  // namespace

std::string ResolveStoredCredential(std::string_view stored, std::string_view passphrase) {
  if (stored.find(kDecryptedSeparator) != std::string_view::npos) {
    return ExtractResolvedKey(stored);
  }
  // The passphrase's length comes first so that no two (passphrase, value) pairs share a key.
  std::string key =
      std::to_string(passphrase.size()) + ":" + std::string(passphrase) + std::string(stored);
  if (auto cached = Credentials().Find(key)) return std::move(*cached);
  CredentialCacheMisses().fetch_add(1, std::memory_order_relaxed);
  // Values that do not decrypt are cached too: a plain credential that happens to be long valid
  // base64 would otherwise cost a full derivation on every use.
  std::string plain = ResolveKey(stored, passphrase).first;
  Credentials().Put(std::move(key), plain);
  return plain;
}

std::uint64_t StoredCredentialCacheMisses() {
  return CredentialCacheMisses().load(std::memory_order_relaxed);
}

}  // namespace quorvel
