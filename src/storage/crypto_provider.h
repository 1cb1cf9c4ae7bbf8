// The cipher of stored licence documents. Each row keeps the salt, the initialisation vector and
// the ciphertext of the document's JSON text as base64: the key is PBKDF2-HMAC-SHA-256 (100000
// iterations) of the passphrase and a 16-byte salt, the text is PKCS #7-padded and encrypted with
// AES-256-CBC under a fresh random 16-byte vector. That format is what existing rows hold and must
// not change: every row carries its own salt, so rows stay readable whichever salt wrote them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/lru_cache.h"
#include "base/time.h"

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

// How long one salt serves saves before the next takes over, whichever bound comes first. Sharing
// a salt costs nothing against a guessed passphrase: every row is under the same passphrase, so one
// cracked salt would open them all anyway, and the salt's work (defeating tables precomputed over
// many passphrases) is done by any random salt. The bounds keep how much one derived key encrypts
// far below the limits of AES-CBC with random vectors, and let the salt change even when saves are
// rare.
struct SaveSaltLimits {
  std::uint64_t max_saves = 10'000;
  // Only counted when the provider has a clock.
  std::chrono::minutes max_age{10};
};

// One instance serves every request and scheduler thread at once; SetKey may run alongside them,
// and each operation uses one passphrase throughout.
//
// Saves share a "save salt" whose key is derived once, each with a fresh random vector. A worker
// thread, started by the first save, keeps the next salt derived in advance, so a save switches to
// it without waiting; only the first save after construction or a passphrase change waits for a
// derivation. SetKey drops both salts, so no save after it uses a key of the old passphrase.
class DefaultCryptoProvider final : public CryptoProvider {
 public:
  // Without a clock the salts change by number of saves only.
  explicit DefaultCryptoProvider(std::string key,
                                 std::size_t cache_capacity = kDefaultDerivedKeyCacheCapacity,
                                 ClockPtr clock = nullptr, SaveSaltLimits limits = {});
  ~DefaultCryptoProvider() override;

  DefaultCryptoProvider(const DefaultCryptoProvider&) = delete;
  DefaultCryptoProvider& operator=(const DefaultCryptoProvider&) = delete;

  Result<std::string> Decrypt(const EncryptedData& data) const override;
  Result<EncryptedData> Encrypt(std::string_view json_text) const override;
  Result<std::string> GetKey() const override;
  void SetKey(std::string key) override;

  // How many keys this provider has derived (for loads and save salts), and how many it keeps (for
  // tests and diagnostics).
  std::uint64_t Derivations() const { return derivations_.load(std::memory_order_relaxed); }
  std::size_t CachedKeys() const { return cache_.Size(); }
  // Blocks until the worker has derived every save salt it is going to (tests count derivations
  // after it).
  void WaitForSaveSalts() const;

 private:
  struct SaveSalt {
    std::string salt;
    std::string key;
    std::uint64_t saves = 0;
    std::optional<Time> first_save;
  };
  struct SaltAndKey {
    std::string salt;
    std::string key;
  };

  Result<std::string> KeyFor(const std::string& passphrase, std::string_view salt) const;
  Result<SaltAndKey> TakeSaveSalt() const;
  Result<SaveSalt> DeriveSaveSalt(const std::string& passphrase) const;
  SaveSalt& Install(SaveSalt salt) const;
  bool SaltWanted() const;
  void PrepareSaveSalts(const std::stop_token& stop) const;

  const ClockPtr clock_;
  const SaveSaltLimits limits_;
  // Guards the passphrase and the save salts; never held while deriving.
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::string key_;
  std::uint64_t generation_ = 0;  // moves on with every passphrase change
  mutable std::optional<SaveSalt> current_;
  mutable std::optional<SaveSalt> next_;
  mutable bool saving_ = false;    // a save has asked for salts: the worker keeps them ready
  mutable bool deriving_ = false;  // the worker is deriving outside the lock
  mutable bool failed_ = false;    // the worker's last derivation failed; a save asks again
  mutable DerivedKeyCache cache_;
  mutable std::atomic<std::uint64_t> derivations_{0};
  // Last, so that it is joined before the members it uses go away.
  mutable std::jthread worker_;
};

}  // namespace quorvel::storage
