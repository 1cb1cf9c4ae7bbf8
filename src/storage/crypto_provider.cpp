#include "storage/crypto_provider.h"

#include <utility>

#include "base/crypto.h"
#include "storage/storage_error.h"

namespace quorvel::storage {
namespace {

constexpr std::size_t kBlockSize = 16;

Error MissingKey() {
  return TracedError(500, codes::kMissingEncryptionKey,
                     "no ecryption key is set in crypto provider");
}

Error EncryptionFailed(Error cause) {
  return TracedError(500, codes::kEncryptionFailed, "failed to encrypt data", std::move(cause));
}

Error DecryptionFailed(Error cause) {
  return TracedError(500, codes::kDecryptionFailed, "failed to decrypt data", std::move(cause));
}

std::string Pad(std::string_view text) {
  std::size_t n = kBlockSize - text.size() % kBlockSize;
  std::string padded(text);
  padded.append(n, static_cast<char>(n));
  return padded;
}

Result<std::string> Unpad(std::string plain) {
  if (plain.empty() || plain.size() % kBlockSize != 0) {
    return Fail(Error::Plain("data is not properly padded"));
  }
  auto n = static_cast<unsigned char>(plain.back());
  if (n == 0 || n > kBlockSize) return Fail(Error::Plain("invalid padding"));
  for (std::size_t i = plain.size() - n; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != n) return Fail(Error::Plain("invalid padding"));
  }
  plain.resize(plain.size() - n);
  return plain;
}

}  // namespace

std::string DerivedKeyCache::Id(std::string_view passphrase, std::string_view salt) {
  // The passphrase's length comes first so that no two (passphrase, salt) pairs share an id.
  std::string id = std::to_string(passphrase.size());
  id += ':';
  id += passphrase;
  id += salt;
  return id;
}

DefaultCryptoProvider::DefaultCryptoProvider(std::string key, std::size_t cache_capacity,
                                             ClockPtr clock, SaveSaltLimits limits)
    : clock_(std::move(clock)), limits_(limits), key_(std::move(key)), cache_(cache_capacity) {}

DefaultCryptoProvider::~DefaultCryptoProvider() {
  // Stopping wakes the worker; a derivation in progress finishes first.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

Result<std::string> DefaultCryptoProvider::GetKey() const {
  std::lock_guard lock(mutex_);
  if (key_.empty()) return Fail(MissingKey());
  return key_;
}

void DefaultCryptoProvider::SetKey(std::string key) {
  std::lock_guard lock(mutex_);
  if (key == key_) return;
  key_ = std::move(key);
  ++generation_;
  // A save from here on must not use a salt derived from the old passphrase. A derivation the
  // worker is running for it is dropped when it ends (PrepareSaveSalts compares passphrases).
  current_.reset();
  next_.reset();
  failed_ = false;
  // Keys derived from the old passphrase are of no further use; entries are keyed by passphrase,
  // so an operation still running under the old key cannot mix the two up.
  cache_.Clear();
  changed_.notify_all();
}

Result<std::string> DefaultCryptoProvider::KeyFor(const std::string& passphrase,
                                                  std::string_view salt) const {
  if (auto cached = cache_.Find(passphrase, salt)) return std::move(*cached);
  {
    // Rows written with the current save salt load without a derivation even after the cache has
    // dropped its key.
    std::lock_guard lock(mutex_);
    if (current_ && key_ == passphrase && current_->salt == salt) return current_->key;
  }
  auto key = crypto::Pbkdf2Sha256(passphrase, salt, kDocumentKeyIterations, kDocumentKeyLength);
  if (!key) return Fail(key.error());
  derivations_.fetch_add(1, std::memory_order_relaxed);
  cache_.Put(passphrase, salt, *key);
  return key;
}

Result<DefaultCryptoProvider::SaveSalt> DefaultCryptoProvider::DeriveSaveSalt(
    const std::string& passphrase) const {
  auto salt = crypto::RandomBytes(kDocumentSaltLength);
  if (!salt) return Fail(salt.error());
  auto key = crypto::Pbkdf2Sha256(passphrase, *salt, kDocumentKeyIterations, kDocumentKeyLength);
  if (!key) return Fail(key.error());
  derivations_.fetch_add(1, std::memory_order_relaxed);
  SaveSalt made;
  made.salt = std::move(*salt);
  made.key = std::move(*key);
  return made;
}

// With mutex_ held; `salt` was derived from key_.
DefaultCryptoProvider::SaveSalt& DefaultCryptoProvider::Install(SaveSalt salt) const {
  // Into the cache as well, so that the rows it writes load without a derivation.
  cache_.Put(key_, salt.salt, salt.key);
  SaveSalt& installed = current_.emplace(std::move(salt));
  changed_.notify_all();
  return installed;
}

// With mutex_ held.
bool DefaultCryptoProvider::SaltWanted() const {
  return saving_ && !failed_ && !key_.empty() && (!current_ || !next_);
}

void DefaultCryptoProvider::PrepareSaveSalts(const std::stop_token& stop) const {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [this] { return SaltWanted(); });
    if (stop.stop_requested()) return;
    const std::string passphrase = key_;
    deriving_ = true;
    lock.unlock();
    auto made = DeriveSaveSalt(passphrase);
    lock.lock();
    deriving_ = false;
    if (!made) {
      // Tried again when a save next asks; until then saves keep the salt they have.
      failed_ = true;
    } else if (key_ != passphrase) {
      // SetKey replaced the passphrase meanwhile: the salt is dropped.
    } else if (!current_) {
      Install(std::move(*made));
    } else {
      next_ = std::move(*made);
    }
    changed_.notify_all();
  }
}

void DefaultCryptoProvider::WaitForSaveSalts() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !deriving_ && !SaltWanted(); });
}

Result<DefaultCryptoProvider::SaltAndKey> DefaultCryptoProvider::TakeSaveSalt() const {
  const std::optional<Time> now = clock_ ? std::optional<Time>(clock_->Now()) : std::nullopt;
  std::unique_lock lock(mutex_);
  if (key_.empty()) return Fail(MissingKey());
  if (!current_) {
    // The first save after construction or SetKey: the worker derives the salt, and the saves
    // that arrive meanwhile wait for that one derivation.
    saving_ = true;
    failed_ = false;
    if (!worker_.joinable()) {
      worker_ = std::jthread([this](const std::stop_token& stop) { PrepareSaveSalts(stop); });
    }
    changed_.notify_all();
    const std::uint64_t generation = generation_;
    changed_.wait(lock, [&] { return current_ || failed_ || generation_ != generation; });
    if (key_.empty()) return Fail(MissingKey());
    if (!current_) {
      // The worker failed, or the passphrase changed while this save waited (and may again): the
      // save derives its own salt rather than wait for the worker to catch up.
      const std::string passphrase = key_;
      lock.unlock();
      auto made = DeriveSaveSalt(passphrase);
      if (!made) return Fail(EncryptionFailed(made.error()));
      lock.lock();
      if (current_ || key_ != passphrase) {
        cache_.Put(passphrase, made->salt, made->key);
        return SaltAndKey{std::move(made->salt), std::move(made->key)};
      }
      Install(std::move(*made));
    }
  }
  // There is a salt by now (it was there, or the worker or this save installed one); the check
  // turns a broken assumption into a failed save rather than a read of an empty optional.
  if (!current_) return Fail(EncryptionFailed(Error::Plain("no save salt was installed")));
  SaveSalt* salt = &*current_;
  const bool used_up = salt->saves >= limits_.max_saves ||
                       (now && salt->first_save && *now >= salt->first_save->Add(limits_.max_age));
  if (used_up) {
    if (next_) {
      salt = &Install(std::move(*next_));
      next_.reset();
    } else if (failed_) {
      failed_ = false;
      changed_.notify_all();
    }
    // Otherwise the next salt is still being derived: this save keeps the current one past its
    // bound rather than wait, which the bounds leave ample room for.
  }
  ++salt->saves;
  if (!salt->first_save) salt->first_save = now;
  return SaltAndKey{salt->salt, salt->key};
}

Result<EncryptedData> DefaultCryptoProvider::Encrypt(std::string_view json_text) const {
  auto salt = TakeSaveSalt();
  if (!salt) return Fail(salt.error());
  auto iv = crypto::RandomBytes(kDocumentIVLength);
  if (!iv) return Fail(EncryptionFailed(iv.error()));
  auto ciphertext = crypto::AesCbcEncrypt(salt->key, *iv, Pad(json_text));
  if (!ciphertext) return Fail(EncryptionFailed(ciphertext.error()));
  return EncryptedData{crypto::Base64Encode(salt->salt), crypto::Base64Encode(*iv),
                       crypto::Base64Encode(*ciphertext)};
}

Result<std::string> DefaultCryptoProvider::Decrypt(const EncryptedData& data) const {
  auto passphrase = GetKey();
  if (!passphrase) return Fail(passphrase.error());
  auto salt = crypto::Base64Decode(data.Salt);
  if (!salt) return Fail(DecryptionFailed(Error::Plain("the salt is not valid base64")));
  auto iv = crypto::Base64Decode(data.IV);
  if (!iv) {
    return Fail(DecryptionFailed(Error::Plain("the initialisation vector is not valid base64")));
  }
  auto ciphertext = crypto::Base64Decode(data.Ciphertext);
  if (!ciphertext) {
    return Fail(TracedError(500, codes::kCiphertextDecodeFailed, "failed to decode ciphertext",
                            Error::Plain("the ciphertext is not valid base64")));
  }
  // Malformed rows are turned away before the derivation, which would be wasted on them.
  if (ciphertext->size() % kBlockSize != 0) {
    return Fail(DecryptionFailed(Error::Plain("ciphertext is not a multiple of the block size")));
  }
  if (iv->size() != kDocumentIVLength) {
    return Fail(DecryptionFailed(
        Error::Plain(Sprintf("the initialisation vector is %d bytes long instead of %d", iv->size(),
                             kDocumentIVLength))));
  }
  auto key = KeyFor(*passphrase, *salt);
  if (!key) return Fail(DecryptionFailed(key.error()));
  auto plain = crypto::AesCbcDecrypt(*key, *iv, *ciphertext);
  if (!plain) return Fail(DecryptionFailed(plain.error()));
  auto text = Unpad(std::move(*plain));
  if (!text) return Fail(DecryptionFailed(text.error()));
  return std::move(*text);
}

}  // namespace quorvel::storage
