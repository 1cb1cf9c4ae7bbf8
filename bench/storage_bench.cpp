// Loading stored licences: 1,000 documents in a SQLite file, read all at once with an empty
// derived-key cache (cold: one key derivation per row) and again with the cache filled (warm).
// Saving one of them again and again, as seat and consumption calls do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "license/license_data.h"
#include "storage/connect.h"
#include "storage/crypto_provider.h"
#include "storage/db_storage.h"
#include "storage/schema.h"

namespace quorvel {
namespace {

constexpr int kLicenses = 1000;
constexpr const char* kKey = "bench document key";

license::LicenseData Document(std::int64_t id) {
  license::LicenseData data;
  data.ID = id;
  data.Key = "KEY-" + std::to_string(id);
  data.LicenseType = "consumption";
  data.IsFloating = true;
  data.MaxFloatingUsers = 25;
  data.FloatingTimeout = 30;
  data.MaxConsumptions = 1000;
  data.ConsumptionPeriod = "monthly";
  data.ValidityPeriod = SystemClock().Now().Add(std::chrono::hours(24 * 365));
  data.Customer.Email = "licensing@customer.example";
  data.Customer.CompanyName = "Customer Ltd";
  data.ProductDetails.ProductId = 1 + id % 5;
  data.ProductDetails.ProductName = "Product";
  data.ProductDetails.ShortCode = "prod" + std::to_string(1 + id % 5);
  data.ProductDetails.CompanyId = 3;
  data.Company = license::Company{3};
  data.LicenseFeatures.emplace();
  for (int f = 0; f < 5; ++f) {
    auto feature = std::make_shared<license::LicenseFeature>();
    feature->Id = f;
    feature->Code = "feature-" + std::to_string(f);
    feature->Name = "Feature " + std::to_string(f);
    feature->FeatureType = f % 2 == 0 ? "consumption" : "activation";
    feature->MaxConsumption = 100;
    data.LicenseFeatures->push_back(feature);
  }
  return data;
}

// One database for the whole run, filled once.
struct Store {
  std::filesystem::path dir;
  storage::DatabasePtr db;

  Store() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    DatabaseConfig config;
    config.Type = "sqlite";
    config.Path = (dir / "bench.db").string();
    db = *storage::OpenDatabase(config);
    (void)storage::CheckMigrations(*db);
    // One salt per row, as earlier releases wrote them: the cold load then derives once per row.
    auto crypto = std::make_shared<storage::DefaultCryptoProvider>(
        kKey, storage::kDefaultDerivedKeyCacheCapacity, nullptr,
        storage::SaveSaltLimits{.max_saves = 1});
    storage::DBStorage storage(db, crypto, MakeSystemClock());
    for (int id = 1; id <= kLicenses; ++id) {
      (void)storage.SaveLicense(Document(id));
      crypto->WaitForSaveSalts();
    }
  }
  ~Store() { std::filesystem::remove_all(dir); }
};

Store& Shared() {
  static Store store;
  return store;
}

void LoadAllCold(benchmark::State& state) {
  auto& store = Shared();
  for (auto _ : state) {
    // A new provider has an empty cache: every row costs a key derivation.
    storage::DBStorage storage(store.db, std::make_shared<storage::DefaultCryptoProvider>(kKey),
                               MakeSystemClock());
    auto all = storage.LoadAllLicenses();
    if (!all || all->size() != kLicenses) state.SkipWithError("load failed");
  }
  state.counters["licences"] = kLicenses;
}

void LoadAllWarm(benchmark::State& state) {
  auto& store = Shared();
  storage::DBStorage storage(store.db, std::make_shared<storage::DefaultCryptoProvider>(kKey),
                             MakeSystemClock());
  (void)storage.LoadAllLicenses();  // fills the cache
  for (auto _ : state) {
    auto all = storage.LoadAllLicenses();
    if (!all || all->size() != kLicenses) state.SkipWithError("load failed");
  }
  state.counters["licences"] = kLicenses;
}

void LoadOneWarm(benchmark::State& state) {
  auto& store = Shared();
  storage::DBStorage storage(store.db, std::make_shared<storage::DefaultCryptoProvider>(kKey),
                             MakeSystemClock());
  (void)storage.LoadLicenseByID(500);
  for (auto _ : state) {
    auto one = storage.LoadLicenseByID(500);
    if (!one) state.SkipWithError("load failed");
  }
}

// Each save encrypts the document afresh; a key derived per save would set the rate, not SQLite.
void SaveOne(benchmark::State& state) {
  auto& store = Shared();
  storage::DBStorage storage(store.db, std::make_shared<storage::DefaultCryptoProvider>(kKey),
                             MakeSystemClock());
  const license::LicenseData document = Document(500);
  (void)storage.SaveLicense(document);  // the first save waits for its salt
  for (auto _ : state) {
    if (!storage.SaveLicense(document)) state.SkipWithError("save failed");
  }
}

BENCHMARK(LoadAllCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadAllWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadOneWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SaveOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
