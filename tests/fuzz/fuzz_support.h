// What the harnesses that need the store share: the server's storage facade on a private
// in-memory SQLite database (no file written), on the clock of fuzz_time.h.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/config.h"
#include "base/crypto.h"
#include "fuzz_time.h"
#include "storage/connect.h"
#include "storage/crypto_provider.h"
#include "storage/db_storage.h"
#include "storage/schema.h"

namespace quorvel::fuzz {

// The harness cannot go on without its fixture: a failure here is the harness's, not the input's.
[[noreturn]] inline void FixtureFailed(std::string_view what, const Error& error) {
  std::fprintf(stderr, "fuzz fixture: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               error.Text().c_str());
  std::abort();
}

// The document cipher of the in-memory databases. The server's own derives a key with 100,000
// rounds of PBKDF2 for each new salt, which would cost more than a run of an input, and the
// cipher is no parser: documents are kept as base64 of their text instead.
class PlainDocuments final : public storage::CryptoProvider {
 public:
  Result<std::string> Decrypt(const storage::EncryptedData& data) const override {
    auto text = crypto::Base64Decode(data.Ciphertext);
    if (!text) return Fail(Error::Plain("the stored document is not base64"));
    return *text;
  }
  Result<storage::EncryptedData> Encrypt(std::string_view json_text) const override {
    const std::string zeros(storage::kDocumentSaltLength, '\0');
    return storage::EncryptedData{crypto::Base64Encode(zeros), crypto::Base64Encode(zeros),
                                  crypto::Base64Encode(json_text)};
  }
  Result<std::string> GetKey() const override { return std::string("fuzz shared key"); }
  void SetKey(std::string /*key*/) override {}
};

// The storage facade as start-up builds it (storage::Connect, then storage::InitStorage), on a
// fresh in-memory database with the schema migrated, with the cipher above and without their log
// lines.
inline storage::DBStorage MemoryStorage(const ClockPtr& clock) {
  DatabaseConfig config;
  config.Type = "sqlite";
  config.Path = ":memory:";
  auto db = storage::OpenDatabase(config);
  if (!db) FixtureFailed("opening the in-memory database", db.error());
  if (auto migrated = storage::CheckMigrations(**db); !migrated)
    FixtureFailed("migrating the in-memory database", migrated.error());
  return storage::DBStorage(*db, std::make_shared<PlainDocuments>(), clock);
}

}  // namespace quorvel::fuzz
