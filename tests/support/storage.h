// A fresh database of each back-end for storage tests: SQLite and SQLCipher files in a temporary
// folder, and a database of its own on the test PostgreSQL server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/config.h"
#include "license/license_data.h"
#include "storage/connect.h"
#include "storage/crypto_provider.h"
#include "storage/db_storage.h"
#include "storage/schema.h"
#include "support/fake_clock.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

enum class Backend { kSqlite, kSqlcipher, kPostgres };

inline std::string BackendName(Backend backend) {
  switch (backend) {
    case Backend::kSqlite:
      return "sqlite";
    case Backend::kSqlcipher:
      return "sqlcipher";
    case Backend::kPostgres:
      return "postgres";
  }
  return "unknown";
}
inline std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendName(info.param);
}
inline void PrintTo(Backend backend, std::ostream* out) { *out << BackendName(backend); }

inline constexpr const char* kDocumentKey = "document key for tests";

// The database configuration of a fresh, empty database of the back-end; the folder and the
// PostgreSQL database live as long as this object.
class TestDatabase {
 public:
  // Returns null (with the test skipped, or failed under CI) when PostgreSQL is not available.
  static std::unique_ptr<TestDatabase> Make(Backend backend) {
    auto made = std::unique_ptr<TestDatabase>(new TestDatabase());
    switch (backend) {
      case Backend::kSqlite:
        made->config_.Type = "sqlite";
        made->config_.Path = (made->dir_.path() / "data" / "store.db").string();
        break;
      case Backend::kSqlcipher:
        made->config_.Type = "sqlcipher";
        made->config_.Path = (made->dir_.path() / "data" / "store.db").string();
        made->config_.Password = "test passphrase";
        break;
      case Backend::kPostgres: {
        auto server = RequirePostgres();
        if (!server) return nullptr;
        auto database = TestPostgresDatabase::Create(*server);
        if (!database) {
          ADD_FAILURE() << database.error().Text();
          return nullptr;
        }
        made->postgres_ = std::move(*database);
        made->config_ = made->postgres_->config();
        break;
      }
    }
    return made;
  }

  const DatabaseConfig& config() const { return config_; }
  const TempDir& dir() const { return dir_; }

 private:
  TestDatabase() : dir_("storage") {}
  TempDir dir_;
  std::unique_ptr<TestPostgresDatabase> postgres_;
  DatabaseConfig config_;
};

// A test with an open, synchronised database of its back-end and a storage facade on it.
class StorageTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    database_ = TestDatabase::Make(GetParam());
    if (!database_) return;
    auto db = storage::OpenDatabase(database_->config());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto checked = storage::CheckMigrations(*db_);
    ASSERT_TRUE(checked) << checked.error().Text();
    storage_ = storage::DBStorage(
        db_, std::make_shared<storage::DefaultCryptoProvider>(kDocumentKey), clock_);
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  bool Ready() const { return db_ != nullptr; }

  std::shared_ptr<FakeClock> clock_ = MakeFakeClock();
  std::unique_ptr<TestDatabase> database_;
  storage::DatabasePtr db_;
  storage::DBStorage storage_;
};

#define QUORVEL_REQUIRE_DATABASE() \
  if (!Ready()) return

// A small licence document.
inline license::LicenseData MakeLicense(std::int64_t id, std::string key = "",
                                        std::int64_t product_id = 10) {
  license::LicenseData data;
  data.ID = id;
  data.Key = key.empty() ? "KEY-" + std::to_string(id) : key;
  data.LicenseType = "perpetual";
  data.ProductDetails.ProductId = product_id;
  data.ProductDetails.ProductName = "Product " + std::to_string(product_id);
  data.ProductDetails.ShortCode = "prod" + std::to_string(product_id);
  data.ProductDetails.CompanyId = 7;
  return data;
}

inline std::shared_ptr<license::LicenseFeature> MakeFeature(
    std::string code, std::string type = "activation",
    std::optional<std::string> period = std::nullopt) {
  auto feature = std::make_shared<license::LicenseFeature>();
  feature->Code = std::move(code);
  feature->Name = feature->Code;
  feature->FeatureType = std::move(type);
  feature->ConsumptionPeriod = std::move(period);
  return feature;
}

}  // namespace quorvel::testing
