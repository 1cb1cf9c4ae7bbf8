// The server killed with SIGKILL in the middle of a storm of seat registrations, feature seats and
// consumption, then started again on the same store: every change it acknowledged is still there,
// nothing it refused or never acknowledged appeared beyond what was in flight, no seat cap is
// exceeded, and a database file stays sound (integrity_check, and it opens with its key in the
// stock shell).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "storage/connect.h"
#include "support/process.h"
#include "support/storage.h"

namespace quorvel {
namespace {

using ::quorvel::testing::Backend;
using ::quorvel::testing::ServerProcess;
using ::quorvel::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::int64_t kLicenseId = 5;
constexpr std::int64_t kSeats = 5;
constexpr std::int64_t kFeatureSeats = 3;
constexpr std::int64_t kMaxConsumptions = 400;
constexpr int kRounds = 3;
constexpr int kClients = 6;

// The server's configuration on `database` (an absolute path for the file back-ends).
std::string ServerYaml(const DatabaseConfig& database) {
  std::string yaml = "database:\n  Type: " + database.Type + "\n";
  if (database.Type == "postgres") {
    yaml += "  Host: " + database.Host + "\n  Port: " + std::to_string(database.Port) +
            "\n  User: " + database.User + "\n  Name: " + database.Name + "\n  SSLMode: disable\n";
  } else {
    yaml += "  Path: " + database.Path + "\n";
    if (!database.Password.empty()) yaml += "  Password: " + database.Password + "\n";
  }
  return yaml + "server:\n  Port: \"\"\n  DisableUserAuth: true\n  JWTSigningKey: " +
         std::string(40, 'k') + "\ncloud:\n  SharedKey: k\n  DisableSync: true\n";
}

// A consumption licence with floating seats and one floating feature, all with small caps.
license::LicenseData SmallCapLicense() {
  auto data = quorvel::testing::MakeFloatingLicense(kLicenseId, kSeats);
  data.LicenseType = "consumption";
  data.MaxConsumptions = kMaxConsumptions;
  auto feature = quorvel::testing::MakeFeature("seat");
  feature->IsOfflineFloating = true;
  feature->FloatingUsers = kFeatureSeats;
  feature->FloatingTimeout = 30;
  data.LicenseFeatures = std::vector{feature};
  return data;
}

// The SQLCipher shell on `file`, keyed with `key` when one is given; its whole output.
std::string Shell(const std::filesystem::path& file, const std::string& key,
                  const std::string& sql) {
  TempDir scratch("crash-shell");
  scratch.Write("in.sql", (key.empty() ? "" : "PRAGMA key = '" + key + "';\n") + sql + "\n");
  std::string command = std::string(QUORVEL_SQLCIPHER_SHELL) + " '" + file.string() + "' < '" +
                        (scratch.path() / "in.sql").string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// What the clients of one storm were told. A request without an answer (the server died under
// it) is in flight: it may or may not have been applied.
struct Ledger {
  std::mutex mutex;
  // Seat and feature-seat holders by the state of their last request.
  std::set<std::string> held, released, uncertain, refused;
  std::set<std::string> feature_held, feature_released, feature_uncertain, feature_refused;
  std::int64_t consumed = 0, consumption_in_flight = 0;
};

enum class Outcome { kDone, kRefused, kUnknown };

Outcome Post(httplib::Client& client, const std::string& path, const nlohmann::json& body) {
  auto res = client.Post(path, body.dump(), "application/json");
  if (!res) return Outcome::kUnknown;
  if (res->status >= 200 && res->status < 300) return Outcome::kDone;
  // A 5xx is a failure of the server itself: it says nothing about what was stored.
  return res->status >= 500 ? Outcome::kUnknown : Outcome::kRefused;
}

// One client's loop until `stop`: a seat registered and released, a feature seat registered and
// released, one unit of consumption; each outcome written to the ledger.
void Storm(int port, int client_index, int round, const std::atomic<bool>& stop, Ledger& ledger) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(30s);
  const std::string base = "/api/v5/license/" + std::to_string(kLicenseId);
  auto release_seat = [&](const std::string& name) {
    Outcome released = Post(client, base + "/user/unregister", {{"username", name}});
    std::lock_guard lock(ledger.mutex);
    if (released == Outcome::kDone) {
      ledger.held.erase(name);
      ledger.released.insert(name);
    } else if (released == Outcome::kUnknown) {
      ledger.held.erase(name);
      ledger.uncertain.insert(name);
    }
  };
  std::string kept;
  for (int i = 0; !stop.load(); ++i) {
    const std::string name =
        "r" + std::to_string(round) + "-c" + std::to_string(client_index) + "-" + std::to_string(i);
    switch (i % 3) {
      case 0: {
        // Each client keeps at most one seat: every other round it gives up the one it kept and
        // keeps the new one; otherwise the new seat is released at once. More clients than seats
        // keep the cap contended.
        const bool keep = i % 2 == 0;
        if (keep && !kept.empty()) {
          release_seat(kept);
          kept.clear();
        }
        Outcome registered = Post(client, base + "/user/register", {{"username", name}});
        {
          std::lock_guard lock(ledger.mutex);
          (registered == Outcome::kDone      ? ledger.held
           : registered == Outcome::kRefused ? ledger.refused
                                             : ledger.uncertain)
              .insert(name);
        }
        if (registered != Outcome::kDone || stop.load()) break;
        if (keep) {
          kept = name;
        } else {
          release_seat(name);
        }
        break;
      }
      case 1: {
        Outcome registered =
            Post(client, base + "/feature/register", {{"username", name}, {"feature", "seat"}});
        {
          std::lock_guard lock(ledger.mutex);
          (registered == Outcome::kDone      ? ledger.feature_held
           : registered == Outcome::kRefused ? ledger.feature_refused
                                             : ledger.feature_uncertain)
              .insert(name);
        }
        if (registered != Outcome::kDone || stop.load()) break;
        Outcome released =
            Post(client, base + "/feature/release", {{"username", name}, {"feature", "seat"}});
        std::lock_guard lock(ledger.mutex);
        if (released == Outcome::kDone) {
          ledger.feature_held.erase(name);
          ledger.feature_released.insert(name);
        } else if (released == Outcome::kUnknown) {
          ledger.feature_held.erase(name);
          ledger.feature_uncertain.insert(name);
        }
        break;
      }
      default: {
        {
          std::lock_guard lock(ledger.mutex);
          ++ledger.consumption_in_flight;
        }
        Outcome added = Post(client, base + "/consumption/add", {{"consumptions", 1}});
        std::lock_guard lock(ledger.mutex);
        if (added != Outcome::kUnknown) --ledger.consumption_in_flight;
        if (added == Outcome::kDone) ++ledger.consumed;
        break;
      }
    }
  }
}

// The user names a listing holds: the seat listing is an array of leases (or null), the feature
// listing an array of groups with their users.
std::set<std::string> SeatHolders(httplib::Client& client) {
  auto res = client.Get("/api/v5/license/" + std::to_string(kLicenseId) + "/user/");
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  std::set<std::string> names;
  if (!res || res->status != 200) return names;
  auto list = nlohmann::json::parse(res->body);
  if (list.is_array())
    for (const auto& lease : list) names.insert(lease.value("username", ""));
  return names;
}

std::set<std::string> FeatureHolders(httplib::Client& client) {
  auto res = client.Get("/api/v5/license/" + std::to_string(kLicenseId) + "/feature/");
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  std::set<std::string> names;
  if (!res || res->status != 200) return names;
  for (const auto& group : nlohmann::json::parse(res->body)) {
    if (group.value("feature_code", "") != "seat") continue;
    const auto& users = group["users_list"];
    if (users.is_array())
      for (const auto& lease : users) names.insert(lease.value("username", ""));
  }
  return names;
}

// Starts the server on `dir`'s configuration and waits for its port.
std::unique_ptr<ServerProcess> StartServer(const TempDir& dir, int* port) {
  std::filesystem::remove(dir.path() / "stdout.txt");
  std::filesystem::remove(dir.path() / "stderr.txt");
  auto server = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{"c.yaml"});
  auto bound = server->WaitForPort(60s);
  EXPECT_TRUE(bound) << server->Stderr() << server->Stdout();
  *port = bound.value_or(0);
  return server;
}

class KillDuringStorm : public ::testing::TestWithParam<Backend> {};

TEST_P(KillDuringStorm, EveryAcknowledgedChangeSurvivesAndNoCapIsExceeded) {
  auto database = quorvel::testing::TestDatabase::Make(GetParam());
  if (!database) return;
  const DatabaseConfig& config = database->config();
  {
    auto db = storage::Connect(config);
    ASSERT_TRUE(db) << db.error().Text();
    storage::DBStorage storage(*db, std::make_shared<storage::DefaultCryptoProvider>("k"),
                               MakeSystemClock());
    ASSERT_TRUE(storage.SaveLicense(SmallCapLicense()));
    (void)(*db)->Close();
  }
  TempDir dir("crash");
  dir.Write("c.yaml", ServerYaml(config));
  int port = 0;
  auto server = StartServer(dir, &port);
  ASSERT_NE(port, 0);

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::int64_t consumed = 0, consumption_in_flight = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ledger ledger;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back(Storm, port, c, round, std::cref(stop), std::ref(ledger));
    // The kill lands somewhere in the storm, once it is well under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + random() % 800));
    server->Signal(SIGKILL);
    stop = true;
    EXPECT_TRUE(server->Wait(20s));
    for (auto& client : clients) client.join();
    consumed += ledger.consumed;
    consumption_in_flight += ledger.consumption_in_flight;
    EXPECT_GT(ledger.held.size() + ledger.released.size() + ledger.refused.size(), 0u)
        << "no registration was answered before the kill";

    server = StartServer(dir, &port);
    ASSERT_NE(port, 0) << "the server did not start again after the kill";
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30s);

    // Seats: every acknowledged registration not released holds its seat; nothing refused or
    // released is back; nothing beyond the cap.
    auto seats = SeatHolders(client);
    EXPECT_LE(static_cast<std::int64_t>(seats.size()), kSeats);
    for (const auto& name : ledger.held) EXPECT_TRUE(seats.contains(name)) << name << " lost";
    for (const auto& name : seats) {
      EXPECT_TRUE(ledger.held.contains(name) || ledger.uncertain.contains(name))
          << name << " holds a seat it was never granted (or was released)";
    }
    auto features = FeatureHolders(client);
    EXPECT_LE(static_cast<std::int64_t>(features.size()), kFeatureSeats);
    for (const auto& name : ledger.feature_held)
      EXPECT_TRUE(features.contains(name)) << name << " lost its feature seat";
    for (const auto& name : features) {
      EXPECT_TRUE(ledger.feature_held.contains(name) || ledger.feature_uncertain.contains(name))
          << name << " holds a feature seat it was never granted (or was released)";
    }

    // Consumption: at least what was acknowledged, at most that plus what was in flight.
    auto licence = client.Get("/api/v5/license/" + std::to_string(kLicenseId));
    ASSERT_TRUE(licence && licence->status == 200) << (licence ? licence->body : "no answer");
    auto document = nlohmann::json::parse(licence->body);
    const auto local = document.value("local_consumptions", std::int64_t{0});
    EXPECT_GE(local, consumed);
    EXPECT_LE(local, consumed + consumption_in_flight);
    EXPECT_LE(local, kMaxConsumptions);
    // What was in flight is settled now: count it as applied or not.
    consumption_in_flight = 0;
    consumed = local;

    if (GetParam() != Backend::kPostgres) {
      const std::string key = config.Password;
      std::string checked = Shell(config.Path, key, "PRAGMA integrity_check;");
      EXPECT_THAT(checked, ::testing::EndsWith("ok\n")) << checked;
      EXPECT_THAT(checked, ::testing::Not(::testing::HasSubstr("rror"))) << checked;
      std::string counted = Shell(config.Path, key,
                                  "SELECT count(*) FROM floating_users WHERE license_id = " +
                                      std::to_string(kLicenseId) + ";");
      EXPECT_THAT(counted, ::testing::EndsWith(std::to_string(seats.size()) + "\n")) << counted;
    }

    // The seats still held are released, so that the next storm finds free ones.
    for (const auto& name : seats) {
      auto res = client.Post("/api/v5/license/" + std::to_string(kLicenseId) + "/user/unregister",
                             nlohmann::json{{"username", name}}.dump(), "application/json");
      EXPECT_TRUE(res && res->status == 200) << name;
    }
    for (const auto& name : features) {
      auto res = client.Post("/api/v5/license/" + std::to_string(kLicenseId) + "/feature/release",
                             nlohmann::json{{"username", name}, {"feature", "seat"}}.dump(),
                             "application/json");
      EXPECT_TRUE(res && res->status == 200) << name;
    }
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Backends, KillDuringStorm,
                         ::testing::Values(Backend::kSqlite, Backend::kSqlcipher,
                                           Backend::kPostgres),
                         quorvel::testing::BackendParamName);

}  // namespace
}  // namespace quorvel
