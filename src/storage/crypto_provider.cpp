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

DefaultCryptoProvider::DefaultCryptoProvider(std::string key, std::size_t cache_capacity)
    : key_(std::move(key)), cache_(cache_capacity) {}

Result<std::string> DefaultCryptoProvider::GetKey() const {
  std::lock_guard lock(key_mutex_);
  if (key_.empty()) return Fail(MissingKey());
  return key_;
}

void DefaultCryptoProvider::SetKey(std::string key) {
  std::lock_guard lock(key_mutex_);
  if (key == key_) return;
  key_ = std::move(key);
  // Keys derived from the old passphrase are of no further use; entries are keyed by passphrase,
  // so an operation still running under the old key cannot mix the two up.
  cache_.Clear();
}

Result<std::string> DefaultCryptoProvider::DeriveKey(const std::string& passphrase,
                                                     std::string_view salt) const {
  if (auto cached = cache_.Find(passphrase, salt)) return std::move(*cached);
  auto key = crypto::Pbkdf2Sha256(passphrase, salt, kDocumentKeyIterations, kDocumentKeyLength);
  if (!key) return Fail(key.error());
  derivations_.fetch_add(1, std::memory_order_relaxed);
  cache_.Put(passphrase, salt, *key);
  return key;
}

Result<EncryptedData> DefaultCryptoProvider::Encrypt(std::string_view json_text) const {
  auto passphrase = GetKey();
  if (!passphrase) return Fail(passphrase.error());
  auto salt = crypto::RandomBytes(kDocumentSaltLength);
  if (!salt) return Fail(EncryptionFailed(salt.error()));
  // The key goes into the cache too, so the next load of the row written here derives nothing.
  auto key = DeriveKey(*passphrase, *salt);
  if (!key) return Fail(EncryptionFailed(key.error()));
  auto iv = crypto::RandomBytes(kDocumentIVLength);
  if (!iv) return Fail(EncryptionFailed(iv.error()));
  auto ciphertext = crypto::AesCbcEncrypt(*key, *iv, Pad(json_text));
  if (!ciphertext) return Fail(EncryptionFailed(ciphertext.error()));
  return EncryptedData{crypto::Base64Encode(*salt), crypto::Base64Encode(*iv),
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
  auto key = DeriveKey(*passphrase, *salt);
  if (!key) return Fail(DecryptionFailed(key.error()));
  auto plain = crypto::AesCbcDecrypt(*key, *iv, *ciphertext);
  if (!plain) return Fail(DecryptionFailed(plain.error()));
  auto text = Unpad(std::move(*plain));
  if (!text) return Fail(DecryptionFailed(text.error()));
  return std::move(*text);
}

}  // namespace quorvel::storage
