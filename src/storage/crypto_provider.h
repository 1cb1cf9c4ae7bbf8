// The cipher of stored licence documents. Each row keeps the salt, the initialisation vector and
// the ciphertext of the document's JSON text as base64: the key is PBKDF2-HMAC-SHA-256 (100000
// iterations) of the passphrase and a fresh 16-byte salt, the text is PKCS #7-padded and encrypted
// with AES-256-CBC under a fresh 16-byte vector. That format is what existing rows hold and must
// not change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lru_cache.h"

namespace quorvel::storage {

inline constexpr int kDocumentKeyIterations = 100000;
inline constexpr std::size_t kDocumentSaltLength = 16;
inline constexpr std::size_t kDocumentIVLength = 16;
inline constexpr std::size_t kDocumentKeyLength = 32;
inline constexpr std::size_t kDefaultDerivedKeyCacheCapacity = 4096;

// Standard base64 (with `+`, `/` and `=` padding) of each part.
struct EncryptedData {
  std::string Salt;
  std::string IV;
  std::string Ciphertext;
};

class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;
  virtual Result<std::string> Decrypt(const EncryptedData& data) const = 0;
  virtual Result<EncryptedData> Encrypt(std::string_view json_text) const = 0;
  virtual Result<std::string> GetKey() const = 0;
  virtual void SetKey(std::string key) = 0;
};

using CryptoProviderPtr = std::shared_ptr<CryptoProvider>;

// Document keys already derived, by (passphrase, salt), least recently used dropped first. Loading
// a licence would otherwise cost a full derivation every time. Safe from any thread.
class DerivedKeyCache {
 public:
  // A capacity of 0 keeps nothing.
  explicit DerivedKeyCache(std::size_t capacity) : keys_(capacity) {}

  std::optional<std::string> Find(std::string_view passphrase, std::string_view salt) {
    return keys_.Find(Id(passphrase, salt));
  }
  void Put(std::string_view passphrase, std::string_view salt, std::string key) {
    keys_.Put(Id(passphrase, salt), std::move(key));
  }
  void Clear() { keys_.Clear(); }
  std::size_t Size() const { return keys_.Size(); }

 private:
  static std::string Id(std::string_view passphrase, std::string_view salt);

  LruCache<std::string> keys_;
};

// One instance serves every request and scheduler thread at once; SetKey may run alongside them,
// and each operation uses the key it read when it started.
class DefaultCryptoProvider final : public CryptoProvider {
 public:
  explicit DefaultCryptoProvider(std::string key,
                                 std::size_t cache_capacity = kDefaultDerivedKeyCacheCapacity);

  Result<std::string> Decrypt(const EncryptedData& data) const override;
  Result<EncryptedData> Encrypt(std::string_view json_text) const override;
  Result<std::string> GetKey() const override;
  void SetKey(std::string key) override;

  // How many keys this provider has derived, and how many it keeps (for tests and diagnostics).
  std::uint64_t Derivations() const { return derivations_.load(std::memory_order_relaxed); }
  std::size_t CachedKeys() const { return cache_.Size(); }

 private:
  Result<std::string> DeriveKey(const std::string& passphrase, std::string_view salt) const;

  mutable std::mutex key_mutex_;
  std::string key_;
  mutable DerivedKeyCache cache_;
  mutable std::atomic<std::uint64_t> derivations_{0};
};

}  // namespace quorvel::storage
