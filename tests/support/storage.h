// A fresh database of each back-end for storage tests: SQLite and SQLCipher files in a temporary
// folder, and a database of its own on the test PostgreSQL server.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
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

// A fresh database of the back-end, open and brought to the current schema, with a storage facade
// on it stamped by `clock`; the database is closed when this goes (or at Close).
class TestStore {
 public:
  // Null when the database cannot be opened: with the test skipped when the back-end is not
  // available (failed under CI), and failed when it is but does not open.
  static std::unique_ptr<TestStore> Open(Backend backend, ClockPtr clock,
                                         storage::StorageTuning tuning = {}) {
    auto made = std::unique_ptr<TestStore>(new TestStore());
    made->database_ = TestDatabase::Make(backend);
    if (!made->database_) return nullptr;
    auto db = storage::OpenDatabase(made->database_->config());
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      return nullptr;
    }
    made->db_ = *db;
    if (auto checked = storage::CheckMigrations(*made->db_); !checked) {
      ADD_FAILURE() << checked.error().Text();
      return nullptr;
    }
    made->storage_ = storage::DBStorage(
        made->db_, std::make_shared<storage::DefaultCryptoProvider>(kDocumentKey), std::move(clock),
        std::move(tuning));
    return made;
  }
  ~TestStore() { Close(); }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  const storage::DBStorage& storage() const { return storage_; }
  void Close() {
    if (db_) (void)db_->Close();
    db_ = nullptr;
  }

 private:
  TestStore() = default;
  std::unique_ptr<TestDatabase> database_;
  storage::DatabasePtr db_;
  storage::DBStorage storage_;
};

// Every stored row of the licence tables, ciphertexts included, one line a row: a document saved
// again, even unchanged, gets a new ciphertext, so equal snapshots mean nothing was written.
inline std::vector<std::string> LicenseRows(const storage::DBStorage& storage) {
  std::vector<std::string> rows;
  for (const char* table : {"licenses", "products", "features", "vendors"}) {
    auto result = storage.DB->Query(std::string("SELECT * FROM ") + table + " ORDER BY 1");
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    if (!result) continue;
    for (const auto& row : result->rows) {
      std::string line = table;
      for (std::size_t i = 0; i < row.size(); ++i)
        line += "|" + (row.IsNull(i) ? std::string("NULL") : *row.Raw(i));
      rows.push_back(std::move(line));
    }
  }
  return rows;
}

// Changes the stored document of `id` under its lock, as the server's own writers do.
inline void EditLicense(const storage::DBStorage& storage, std::int64_t id,
                        const std::function<void(license::LicenseData&)>& change) {
  ASSERT_TRUE(storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto data = tx.LoadLicenseByID(id);
    if (!data) return Fail(data.error());
    change(*data);
    return tx.SaveLicense(*data);
  }));
}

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

// A floating licence of `seats` seats, leases of 30 minutes, borrowing for up to 24 hours.
inline license::LicenseData MakeFloatingLicense(std::int64_t id, std::int64_t seats = 2) {
  license::LicenseData data;
  data.ID = id;
  data.Key = "KEY-" + std::to_string(id);
  data.LicenseType = "perpetual";
  data.IsFloating = true;
  data.FloatingTimeout = 30;
  data.MaxFloatingUsers = seats;
  data.MaxBorrowTime = 24;
  data.ProductCode = "prod";
  data.ProductDetails.ProductId = 1;
  data.ProductDetails.ShortCode = "prod";
  data.ProductDetails.ProductName = "Product";
  return data;
}

// A consumption licence with the reset period `period` (limit 1,000, negative amounts allowed), as
// the service would have activated it.
inline license::LicenseData MakeConsumptionLicense(std::int64_t id, const std::string& period,
                                                   std::int64_t total, std::int64_t local = 0) {
  license::LicenseData data;
  data.ID = id;
  data.Key = "KEY-" + std::to_string(id);
  data.LicenseType = "consumption";
  data.ProductCode = "prod";
  data.ProductDetails.ProductId = 1;
  data.ProductDetails.ShortCode = "prod";
  data.ProductDetails.ProductName = "Product";
  data.MaxConsumptions = 1000;
  data.TotalConsumptions = total;
  data.LocalConsumptions = local;
  data.AllowNegativeConsumptions = true;
  data.ConsumptionPeriod = period;
  data.ResetConsumption = true;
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
