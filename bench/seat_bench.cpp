// The seat pool's database work, without the server around it.
//
// RawRegistration: the statements a seat registration runs, in the same transaction shape, through
// the storage layer's Database/Session interface on a database opened as the server opens it: the
// licence row and its bundle members read outside any transaction, then in one transaction the
// per-licence lock statement (where the engine has one), the user's lease count, the unexpired
// lease count, the insert-or-renew of the lease and the unexpired count again. No document is
// decrypted or parsed: this is the ceiling the server's registration rate is compared with. New
// users (a fresh name each time) and renewals (1,000 names registered beforehand), over one licence
// and over 100. SQLite always (a file in a temporary folder); PostgreSQL when QUORVEL_TEST_PG_HOST,
// QUORVEL_TEST_PG_PORT and QUORVEL_TEST_PG_USER name a server (a throwaway database is created on
// it and dropped at the end).
//
// ExpiryPass: one run of the lease expiry job over 10,000 unexpired leases (5,000 seat leases and
// 5,000 feature leases) on 1,000 licences, the steady state in which it deletes nothing.
//
// Two helper modes for bench/run.sh, on the database a server configuration names:
//   seat_bench --prepare CONFIG   stores the licences the HTTP runs use (see Prepare below);
//   seat_bench --expire CONFIG    times one run of the lease expiry job and prints it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "core/seat_pool.h"
#include "license/license_data.h"
#include "scheduler/cron_manager.h"
#include "storage/connect.h"
#include "storage/crypto_provider.h"
#include "storage/db_storage.h"
#include "storage/postgres_driver.h"
#include "storage/records.h"
#include "storage/repository_rows.h"
#include "storage/schema.h"

namespace quorvel {
namespace {

constexpr const char* kKey = "bench document key";
// Seat and feature limits no run reaches: every new user is admitted.
constexpr std::int64_t kUnlimitedSeats = 1'000'000'000;
constexpr std::int64_t kLeaseMinutes = 60;
constexpr const char* kFeature = "seat";
constexpr int kRenewedUsers = 1000;
constexpr int kExpiryLicences = 1000;
constexpr int kLeasesPerLicence = 5;      // of each kind: seat and feature
constexpr std::int64_t kFullFirst = 301;  // licences with their one seat taken
constexpr int kFullLicences = 100;
constexpr std::int64_t kTenSeats = 500;  // ten seats: two instances behind nginx (failover.sh)

license::LicenseData Document(std::int64_t id, std::int64_t seats = kUnlimitedSeats) {
  license::LicenseData data;
  data.ID = id;
  data.Key = "KEY-" + std::to_string(id);
  data.LicenseType = "consumption";
  data.AllowUnlimitedConsumptions = true;
  data.IsFloating = true;
  data.MaxFloatingUsers = seats;
  data.FloatingTimeout = kLeaseMinutes;
  data.ValidityPeriod = SystemClock().Now().Add(std::chrono::hours(24 * 365));
  data.Customer.Email = "licensing@customer.example";
  data.Customer.CompanyName = "Customer Ltd";
  data.ProductDetails.ProductId = 1;
  data.ProductDetails.ProductName = "Product";
  data.ProductDetails.ShortCode = "prod";
  data.ProductDetails.CompanyId = 3;
  data.Company = license::Company{3};
  auto feature = std::make_shared<license::LicenseFeature>();
  feature->Id = 1;
  feature->Code = kFeature;
  feature->Name = "Seat feature";
  feature->FeatureType = "activation";
  feature->IsOfflineFloating = true;
  feature->FloatingUsers = kUnlimitedSeats;
  feature->FloatingTimeout = kLeaseMinutes;
  data.LicenseFeatures = std::vector{feature};
  return data;
}

// Stores the licences [first, first + count) in one transaction (set-up, not measured: one commit
// per licence would take minutes on a disk with slow syncs).
Result<void> SaveLicences(const storage::DBStorage& storage, std::int64_t first, int count,
                          std::int64_t seats = kUnlimitedSeats) {
  return storage.DB->Transaction([&](storage::Session& session) -> Result<void> {
    storage::DBStorage tx = storage.Bound(session);
    for (std::int64_t id = first; id < first + count; ++id) {
      if (auto saved = tx.SaveLicense(Document(id, seats)); !saved) return saved;
    }
    return {};
  });
}

// A database opened and migrated as the server does it, with a document cipher on `kKey`; removed
// (SQLite: its folder; PostgreSQL: the throwaway database) when this goes away.
class BenchDatabase {
 public:
  static std::unique_ptr<BenchDatabase> Sqlite() {
    auto bench = std::unique_ptr<BenchDatabase>(new BenchDatabase("sqlite"));
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-seat-bench-XXXXXX").string();
    bench->dir_ = ::mkdtemp(pattern.data());
    bench->config_.Type = "sqlite";
    bench->config_.Path = (bench->dir_ / "bench.db").string();
    return bench->Open() ? std::move(bench) : nullptr;
  }

  // Nullptr when the QUORVEL_TEST_PG_* variables are not all set or the server refuses.
  static std::unique_ptr<BenchDatabase> Postgres() {
    const char* host = std::getenv("QUORVEL_TEST_PG_HOST");
    const char* port = std::getenv("QUORVEL_TEST_PG_PORT");
    const char* user = std::getenv("QUORVEL_TEST_PG_USER");
    if (host == nullptr || port == nullptr || user == nullptr || *host == '\0' || *user == '\0')
      return nullptr;
    auto bench = std::unique_ptr<BenchDatabase>(new BenchDatabase("postgres"));
    DatabaseConfig& server = bench->server_;
    server.Type = "postgres";
    server.Host = host;
    server.Port = std::atoll(port);
    server.User = user;
    server.Name = "postgres";
    server.SSLMode = "disable";
    // Letters, digits and underscores only: the name is safe to write into the statement.
    std::string name = "quorvel_seat_bench_" + std::to_string(::getpid());
    auto maintenance = storage::OpenPostgres(server, 1);
    if (!maintenance || !(*maintenance)->ExecScript("CREATE DATABASE " + name)) {
      std::fprintf(stderr, "seat_bench: could not create the PostgreSQL database %s\n",
                   name.c_str());
      return nullptr;
    }
    bench->config_ = server;
    bench->config_.Name = name;
    return bench->Open() ? std::move(bench) : nullptr;
  }

  ~BenchDatabase() {
    if (db_) (void)db_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!server_.Name.empty()) {
      if (auto maintenance = storage::OpenPostgres(server_, 1))
        (void)(*maintenance)
            ->ExecScript("DROP DATABASE IF EXISTS " + config_.Name + " WITH (FORCE)");
    }
  }

  const std::string& engine() const { return engine_; }
  storage::Database& db() const { return *db_; }
  const storage::DBStorage& storage() const { return storage_; }

 private:
  explicit BenchDatabase(std::string engine) : engine_(std::move(engine)) {}

  bool Open() {
    auto db = storage::Connect(config_);
    if (!db) {
      std::fprintf(stderr, "seat_bench: %s\n", db.error().Text().c_str());
      return false;
    }
    db_ = *db;
    storage_ = storage::DBStorage(db_, std::make_shared<storage::DefaultCryptoProvider>(kKey),
                                  MakeSystemClock());
    return true;
  }

  std::string engine_;
  std::filesystem::path dir_;
  DatabaseConfig server_;  // PostgreSQL: the maintenance database, to drop ours at the end
  DatabaseConfig config_;
  storage::DatabasePtr db_;
  storage::DBStorage storage_;
};

// The statement text of a registration, built as the licence and lease repositories build it
// (license_repository.cpp LoadWithChildren, lease_repository.cpp FloatingUserExists,
// CountActiveFloatingUsers and InsertOrRenewFloatingUser; db_storage.cpp WithLicenseLock). A change
// there must be made here too, or the ceiling measures other statements.
struct RegistrationStatements {
  std::string licence;
  std::string members;
  std::string lock;
  std::string exists;
  std::string active;
  std::string upsert;

  explicit RegistrationStatements(const storage::Dialect& dialect) {
    const auto& licences = storage::tables::Licenses();
    const auto& leases = storage::tables::FloatingUsers();
    licence = storage::SelectAll(dialect, licences) + " WHERE license_id = ? ORDER BY license_id";
    members =
        storage::SelectAll(dialect, licences) + " WHERE bundle_license_id = ? ORDER BY license_id";
    lock = dialect.LicenseLockSql();
    exists = storage::SelectCount(dialect, leases) + " WHERE license_id = ? AND username = ?";
    active = storage::SelectCount(dialect, leases) + " WHERE license_id = ? AND " +
             dialect.Instant("floating_end_time") + " > " + dialect.Instant("?");
    auto names = storage::ColumnNames(leases);
    std::vector<std::string> columns(names.begin() + 1, names.end());
    upsert = dialect.UpsertSql(leases, columns, {"license_id", "username"},
                               {"floating_end_time", "last_check"});
  }
};

storage::FloatingUser Lease(std::int64_t id, const std::string& username, const Time& now) {
  storage::FloatingUser user;
  user.Username = username;
  user.LicenseID = id;
  user.Product = "prod";
  user.FloatingAmount = 1;
  user.FloatingEndTime = now.Add(std::chrono::minutes(kLeaseMinutes));
  user.CreatedAt = now;
  user.LastCheck = now;
  return user;
}

// The upsert's values: every lease column but the id.
std::vector<storage::Value> LeaseValues(std::int64_t id, const std::string& username,
                                        const Time& now) {
  auto values = storage::ValuesOf(Lease(id, username, now));
  values.erase(values.begin());
  return values;
}

// One registration's statements; false (with the reason on stderr) when one fails or the licence
// row is missing.
bool RawRegister(storage::Database& db, const RegistrationStatements& sql, std::int64_t id,
                 const std::string& username) {
  std::vector<storage::Value> by_id{id};
  auto row = db.Query(sql.licence, by_id);
  auto members = db.Query(sql.members, by_id);
  if (!row || row->rows.empty() || !members) {
    std::fprintf(stderr, "seat_bench: reading licence %lld failed\n", static_cast<long long>(id));
    return false;
  }
  auto done = db.Transaction([&](storage::Session& session) -> Result<void> {
    if (!sql.lock.empty()) {
      if (auto locked = session.Exec(sql.lock, by_id); !locked) return Fail(locked.error());
    }
    Time now = SystemClock().Now().In(0);
    std::vector<storage::Value> named{id, username};
    if (auto exists = session.Query(sql.exists, named); !exists) return Fail(exists.error());
    std::vector<storage::Value> active{id, now};
    if (auto count = session.Query(sql.active, active); !count) return Fail(count.error());
    if (auto saved = session.Exec(sql.upsert, LeaseValues(id, username, now)); !saved)
      return Fail(saved.error());
    if (auto count = session.Query(sql.active, active); !count) return Fail(count.error());
    return {};
  });
  if (!done)
    std::fprintf(stderr, "seat_bench: registration failed: %s\n", done.error().Text().c_str());
  return done.has_value();
}

// Seat leases for the names renewed-0 .. renewed-(count - 1), name i on licence first + i %
// licences, ending in an hour; one transaction.
Result<void> RegisterNames(const storage::DBStorage& storage, std::int64_t first, int licences,
                           int count) {
  return storage.DB->Transaction([&](storage::Session& session) -> Result<void> {
    storage::DBStorage tx = storage.Bound(session);
    Time now = SystemClock().Now().In(0);
    for (int i = 0; i < count; ++i) {
      auto lease = Lease(first + i % licences, "renewed-" + std::to_string(i), now);
      if (auto saved = tx.InsertOrRenewFloatingUser(lease); !saved) return saved;
    }
    return {};
  });
}

// A database per engine with the licences of `--prepare` (ids 1 to 100 are used), the users of the
// renewal runs registered on licence 1 and, name i, on licence 1 + i % 100. Made on first use, kept
// for the whole run.
struct RegistrationStore {
  std::unique_ptr<BenchDatabase> bench;
  std::unique_ptr<RegistrationStatements> sql;
  bool ready = false;

  explicit RegistrationStore(std::unique_ptr<BenchDatabase> opened) : bench(std::move(opened)) {
    if (!bench) return;
    sql = std::make_unique<RegistrationStatements>(storage::DialectFor(bench->db().engine()));
    // As many licence rows as the database `--prepare` fills for the server (1,103): reading a
    // licence also looks for the members of its bundle, and that lookup's cost depends on them.
    auto saved = SaveLicences(bench->storage(), 1, 103);
    if (saved) saved = SaveLicences(bench->storage(), 1001, kExpiryLicences);
    if (!saved) {
      std::fprintf(stderr, "seat_bench: %s\n", saved.error().Text().c_str());
      return;
    }
    auto registered = RegisterNames(bench->storage(), 1, 1, kRenewedUsers);
    if (registered) registered = RegisterNames(bench->storage(), 1, 100, kRenewedUsers);
    if (!registered) {
      std::fprintf(stderr, "seat_bench: %s\n", registered.error().Text().c_str());
      return;
    }
    ready = true;
  }
};

RegistrationStore& Store(const std::string& engine) {
  if (engine == "postgres") {
    static RegistrationStore postgres(BenchDatabase::Postgres());
    return postgres;
  }
  static RegistrationStore sqlite(BenchDatabase::Sqlite());
  return sqlite;
}

void RawRegistration(benchmark::State& state, const std::string& engine, bool renew, int licences) {
  auto& store = Store(engine);
  if (!store.ready) {
    state.SkipWithError("database set-up failed");
    return;
  }
  static std::int64_t run = 0;
  const std::string prefix = "new-" + std::to_string(++run) + "-";
  std::int64_t i = 0;
  for (auto _ : state) {
    std::int64_t id = licences == 1 ? 1 : 1 + i % licences;
    std::string name =
        renew ? "renewed-" + std::to_string(i % kRenewedUsers) : prefix + std::to_string(i);
    if (!RawRegister(store.bench->db(), *store.sql, id, name)) {
      state.SkipWithError("registration failed");
      return;
    }
    ++i;
  }
  state.counters["rate"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}

// ---- the lease expiry job

// `leases_per_licence` seat leases and as many feature leases on each of the licences
// [first, first + count), all ending in an hour. One transaction: the set-up, not the measurement.
Result<void> AddLeases(const storage::DBStorage& storage, std::int64_t first, int count,
                       int leases_per_licence) {
  return storage.DB->Transaction([&](storage::Session& session) -> Result<void> {
    storage::DBStorage tx = storage.Bound(session);
    Time now = SystemClock().Now().In(0);
    for (std::int64_t id = first; id < first + count; ++id) {
      for (int u = 0; u < leases_per_licence; ++u) {
        storage::FloatingUser user = Lease(id, "lease-" + std::to_string(u), now);
        if (auto saved = tx.InsertOrRenewFloatingUser(user); !saved) return saved;
        storage::FloatingFeatureUser feature;
        feature.FloatingFeatureID = 1;
        feature.Username = user.Username;
        feature.LicenseID = id;
        feature.FeatureCode = kFeature;
        feature.Product = "prod";
        feature.FloatingAmount = 1;
        feature.FloatingEndTime = user.FloatingEndTime;
        feature.CreatedAt = now;
        if (auto saved = tx.UpsertFloatingFeatureUser(feature); !saved) return saved;
      }
    }
    return {};
  });
}

Result<std::int64_t> LeaseCount(storage::Database& db) {
  std::int64_t total = 0;
  for (const char* table : {"floating_users", "floating_feature_users"}) {
    auto rows = db.Query(std::string("SELECT count(*) FROM ") + table);
    if (!rows) return Fail(rows.error());
    auto count = rows->rows.at(0).Int(0);
    if (!count) return Fail(count.error());
    total += *count;
  }
  return total;
}

void ExpiryPass(benchmark::State& state, const std::string& engine,
                const std::function<void(const storage::DBStorage&)>& pass) {
  static std::unique_ptr<BenchDatabase> sqlite, postgres;
  auto& bench = engine == "postgres" ? postgres : sqlite;
  if (!bench) {
    bench = engine == "postgres" ? BenchDatabase::Postgres() : BenchDatabase::Sqlite();
    Result<void> filled = Fail(Error::Plain("no database"));
    if (bench) filled = SaveLicences(bench->storage(), 1, kExpiryLicences);
    if (filled) filled = AddLeases(bench->storage(), 1, kExpiryLicences, kLeasesPerLicence);
    if (!filled) {
      bench.reset();
      state.SkipWithError("database set-up failed");
      return;
    }
  }
  for (auto _ : state) pass(bench->storage());
  auto left = LeaseCount(bench->db());
  if (!left || *left != 2 * kExpiryLicences * kLeasesPerLicence)
    state.SkipWithError("the pass deleted unexpired leases");
  state.counters["leases"] = 2 * kExpiryLicences * kLeasesPerLicence;
}

void RegisterBenchmarks() {
  std::vector<std::string> engines{"sqlite"};
  if (std::getenv("QUORVEL_TEST_PG_HOST") != nullptr) engines.push_back("postgres");
  for (const auto& engine : engines) {
    for (int licences : {1, 100}) {
      for (bool renew : {false, true}) {
        std::string name = "RawRegistration/" + engine + "/" + (renew ? "renew" : "new") + "/" +
                           std::to_string(licences) + "licences";
        benchmark::RegisterBenchmark(
            name.c_str(),
            [=](benchmark::State& state) { RawRegistration(state, engine, renew, licences); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(1);
      }
    }
    struct Pass {
      const char* name;
      std::function<void(const storage::DBStorage&)> run;
    };
    for (const Pass& pass :
         {Pass{"ExpiryPass/", &scheduler::CronManager::FloatingExpiration},
          Pass{"ExpirySeatLeases/",
               [](const storage::DBStorage& s) { (void)core::CleanupExpired(s); }},
          Pass{"ExpiryFeatureLeases/",
               [](const storage::DBStorage& s) { (void)core::FloatingFeatureExpire(s); }}}) {
      benchmark::RegisterBenchmark(
          (std::string(pass.name) + engine).c_str(),
          [engine, run = pass.run](benchmark::State& state) { ExpiryPass(state, engine, run); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(5);
    }
  }
}

// ---- helper modes for bench/run.sh

struct Served {
  storage::DatabasePtr db;
  storage::DBStorage storage;
};

// The database and document cipher of the server configuration at `path`.
std::optional<Served> OpenServed(const char* path) {
  auto config = ReadConfigFile(path);
  if (!config) {
    std::fprintf(stderr, "seat_bench: %s\n", config.error().Text().c_str());
    return std::nullopt;
  }
  auto db = storage::Connect(config->Database);
  if (!db) {
    std::fprintf(stderr, "seat_bench: %s\n", db.error().Text().c_str());
    return std::nullopt;
  }
  return Served{*db, storage::InitStorage(*db, *config, MakeSystemClock())};
}

// Licence 1: user registrations on one licence; 2: feature registrations; 3: consumption
// additions; 101 to 200: registrations over 100 licences; 1001 to 2000: the 10,000 live leases.
// Every one of them admits any number of users and of feature users and any consumption. 301 to
// 400: one seat each, taken for an hour by one name, so that every new user is refused (a storm of
// denials). 500: ten seats, for many clients through two instances. The renewal
// runs' 1,000 names are registered on licence 1 and over 101 to 200, and the live leases (5 seat
// and 5 feature leases on each of 1001 to 2000) are written, all ending in an hour: writing them
// through the server would take minutes where a commit costs milliseconds of disk sync.
int Prepare(const char* config) {
  auto served = OpenServed(config);
  if (!served) return 1;
  const auto& storage = served->storage;
  auto prepared = SaveLicences(storage, 1, 3);
  if (prepared) prepared = SaveLicences(storage, 101, 100);
  if (prepared) prepared = SaveLicences(storage, 1001, kExpiryLicences);
  if (prepared) prepared = SaveLicences(storage, kFullFirst, kFullLicences, 1);
  if (prepared) prepared = SaveLicences(storage, kTenSeats, 1, 10);
  if (prepared) prepared = RegisterNames(storage, 1, 1, kRenewedUsers);
  if (prepared) prepared = RegisterNames(storage, 101, 100, kRenewedUsers);
  if (prepared) prepared = RegisterNames(storage, kFullFirst, kFullLicences, kFullLicences);
  if (prepared) prepared = AddLeases(storage, 1001, kExpiryLicences, kLeasesPerLicence);
  if (!prepared) {
    std::fprintf(stderr, "seat_bench: %s\n", prepared.error().Text().c_str());
    return 1;
  }
  return 0;
}

int Expire(const char* config) {
  auto served = OpenServed(config);
  if (!served) return 1;
  auto before = LeaseCount(*served->db);
  auto start = std::chrono::steady_clock::now();
  scheduler::CronManager::FloatingExpiration(served->storage);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  auto after = LeaseCount(*served->db);
  if (!before || !after) return 1;
  std::printf("one lease expiry pass over %lld live leases: %.1f ms (%lld left)\n",
              static_cast<long long>(*before), took.count(), static_cast<long long>(*after));
  return 0;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--prepare") == 0) return quorvel::Prepare(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--expire") == 0) return quorvel::Expire(argv[2]);
  quorvel::RegisterBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
