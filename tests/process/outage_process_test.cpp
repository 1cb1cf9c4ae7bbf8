// Outages of what the server depends on, seen from outside. The database server stopped under
// load: every request is answered at once with an error, readiness says so, and once the
// database is back the server serves again on its own, with every acknowledged lease and no
// other. The licensing service hanging, cutting connections or answering garbage: the operator is
// told, seats are served meanwhile, and nothing is half-stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "storage/connect.h"
#include "support/fake_service.h"
#include "support/private_postgres.h"
#include "support/process.h"
#include "support/storage.h"

namespace quorvel {
namespace {

using ::quorvel::testing::Failure;
using ::quorvel::testing::ServerProcess;
using ::quorvel::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSigningKey(40, 'k');

// The bound every answer is held to while a dependency is down. Answers measured on this machine
// under the sanitizers come within tens of milliseconds, so the bound leaves a wide margin.
constexpr auto kAnswerWithin = 2s;

std::unique_ptr<ServerProcess> StartServer(const TempDir& dir, int* port) {
  auto server = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{"c.yaml"});
  auto bound = server->WaitForPort(60s);
  EXPECT_TRUE(bound) << server->Stderr() << server->Stdout();
  *port = bound.value_or(0);
  return server;
}

// One request's answer and how long it took; status 0 when none came.
struct Timed {
  int status = 0;
  std::string body;
  Clock::duration took{};
  Clock::time_point sent, answered;
};

Timed Send(httplib::Client& client, const std::string& method, const std::string& path,
           const std::string& body = "") {
  Timed timed;
  timed.sent = Clock::now();
  auto res = method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
  timed.answered = Clock::now();
  timed.took = timed.answered - timed.sent;
  if (res) {
    timed.status = res->status;
    timed.body = res->body;
  }
  return timed;
}

std::string Username(const std::string& prefix, int i) { return prefix + std::to_string(i); }

std::string RegisterBody(const std::string& name) {
  return nlohmann::json{{"username", name}}.dump();
}

// The user names of a licence's leases as the server lists them, repeats kept.
std::vector<std::string> ListedLeases(httplib::Client& client, std::int64_t id) {
  auto res = client.Get("/api/v5/license/" + std::to_string(id) + "/user/");
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  std::vector<std::string> names;
  if (!res || res->status != 200) return names;
  auto list = nlohmann::json::parse(res->body);
  if (list.is_array())
    for (const auto& lease : list) names.push_back(lease.value("username", ""));
  return names;
}

// PostgreSQL stopped for ten seconds while clients keep registering, then started again.
TEST(DatabaseOutage, PostgresStoppedUnderLoadAndBack) {
  auto cluster = quorvel::testing::PrivatePostgres::Start();
  if (!cluster) return;
  const DatabaseConfig config = cluster->config();
  constexpr std::int64_t kLicense = 7;
  {
    auto db = storage::Connect(config);
    ASSERT_TRUE(db) << db.error().Text();
    storage::DBStorage storage(*db, std::make_shared<storage::DefaultCryptoProvider>("k"),
                               MakeSystemClock());
    ASSERT_TRUE(storage.SaveLicense(quorvel::testing::MakeFloatingLicense(kLicense, 100'000)));
    (void)(*db)->Close();
  }
  TempDir dir("pg-outage");
  dir.Write("c.yaml", "database:\n  Type: postgres\n  Host: 127.0.0.1\n  Port: " +
                          std::to_string(config.Port) + "\n  User: " + config.User +
                          "\n  Name: postgres\n  SSLMode: disable\nserver:\n  Port: \"\"\n"
                          "  DisableUserAuth: true\n  JWTSigningKey: " +
                          kSigningKey + "\ncloud:\n  SharedKey: k\n  DisableSync: true\n");
  int port = 0;
  auto server = StartServer(dir, &port);
  ASSERT_NE(port, 0);
  const std::string base = "/api/v5/license/" + std::to_string(kLicense);

  httplib::Client probe("127.0.0.1", port);
  probe.set_read_timeout(30s);
  std::set<std::string> acknowledged;
  for (int i = 0; i < 20; ++i) {
    auto done = Send(probe, "POST", base + "/user/register", RegisterBody(Username("before-", i)));
    ASSERT_EQ(done.status, 200) << done.body;
    acknowledged.insert(Username("before-", i));
  }
  auto ready = Send(probe, "GET", "/readyz");
  ASSERT_EQ(ready.status, 200) << ready.body;

  // Load: clients registering new users all along, each outcome kept with its times.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, Timed> load;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30s);
      for (int i = 0; !stop.load(); ++i) {
        std::string name = "load-" + std::to_string(c) + "-" + std::to_string(i);
        Timed done = Send(client, "POST", base + "/user/register", RegisterBody(name));
        {
          std::lock_guard lock(mutex);
          load[name] = done;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::this_thread::sleep_for(1s);

  ASSERT_TRUE(cluster->Stop());
  const auto down = Clock::now();
  // Within the first second a licence may still be answered from the read cache; after it every
  // request needs the database.
  std::this_thread::sleep_for(1200ms);
  struct Probe {
    const char* method;
    std::string path;
    std::string body;
  };
  const std::vector<Probe> probes = {
      {"GET", base, ""},
      {"GET", base + "/user/", ""},
      {"GET", "/api/v5/license", ""},
      {"POST", base + "/user/register", RegisterBody("during-outage")},
      {"POST", base + "/user/unregister", RegisterBody("before-0")},
  };
  std::vector<std::string> refused_during;
  int rounds = 0;
  while (Clock::now() - down < 10s) {
    ++rounds;
    for (const auto& p : probes) {
      SCOPED_TRACE(std::string(p.method) + " " + p.path);
      Timed done = Send(probe, p.method, p.path, p.body);
      EXPECT_LT(done.took, kAnswerWithin);
      // Answered as a failure, never as success. (The server answers 400 database_error here;
      // a 503 would tell clients the fault is not theirs.)
      EXPECT_GE(done.status, 400) << done.body;
      auto envelope = nlohmann::json::parse(done.body, nullptr, false);
      EXPECT_TRUE(envelope.is_object() && envelope.contains("message")) << done.body;
    }
    Timed readiness = Send(probe, "GET", "/readyz");
    EXPECT_LT(readiness.took, kAnswerWithin);
    EXPECT_EQ(readiness.status, 503) << readiness.body;
    EXPECT_THAT(readiness.body, HasSubstr("database"));
    EXPECT_EQ(server->Wait(0ms), std::nullopt) << "the server ended during the outage";
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GT(rounds, 3);
  ASSERT_TRUE(cluster->Restart());
  const auto up = Clock::now();

  // The server finds the database again by itself: ready, then registering.
  int ready_status = 0;
  while (Clock::now() - up < 60s) {
    ready_status = Send(probe, "GET", "/readyz").status;
    if (ready_status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(ready_status, 200) << "not ready a minute after the database came back";
  std::cout << "[ measured ] ready again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - up).count()
            << " ms after the database came back\n";
  Timed after;
  while (Clock::now() - up < 60s) {
    after = Send(probe, "POST", base + "/user/register", RegisterBody("after-outage"));
    if (after.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(after.status, 200) << after.body;
  acknowledged.insert("after-outage");
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& client : clients) client.join();

  // Leases: every acknowledged one once; none refused while the database was down; the ones
  // whose answer was lost at the edges of the outage may be either way.
  std::set<std::string> refused, uncertain;
  for (const auto& [name, done] : load) {
    if (done.status == 200) {
      acknowledged.insert(name);
    } else if (done.status != 0 && done.sent > down && done.answered < up) {
      refused.insert(name);
    } else {
      uncertain.insert(name);
    }
  }
  EXPECT_GT(refused.size(), 0u) << "no load request fell inside the outage";
  std::vector<std::string> listed = ListedLeases(probe, kLicense);
  std::map<std::string, int> times;
  for (const auto& name : listed) ++times[name];
  for (const auto& [name, count] : times) {
    EXPECT_EQ(count, 1) << name << " is listed " << count << " times";
    EXPECT_TRUE(acknowledged.contains(name) || uncertain.contains(name))
        << name << " holds a lease that was refused";
  }
  for (const auto& name : acknowledged)
    EXPECT_TRUE(times.contains(name)) << name << " was acknowledged and is lost";
  EXPECT_FALSE(times.contains("during-outage"));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

// The licensing service failing in each of its ways during an activation and a synchronisation
// pass, while a client registers on a licence already stored.
TEST(ServiceOutage, ActivationAndSyncFailClearlyAndStoreNothing) {
  quorvel::testing::FakeLicensingService service;
  service.Answer("activate_license", "K-1", 200,
                 quorvel::testing::ActivationAnswer(21, "prod", "K-1").dump());
  service.Answer("activate_license", "K-2", 200,
                 quorvel::testing::ActivationAnswer(22, "prod", "K-2").dump());
  service.Answer("check_license", "", 200,
                 quorvel::testing::ActivationAnswer(21, "prod", "K-1").dump());
  TempDir dir("service-outage");
  const auto file = dir.path() / "data" / "q.db";
  dir.Write("c.yaml", "database:\n  Type: sqlite\n  Path: " + file.string() +
                          "\nserver:\n  Port: \"\"\n  DisableUserAuth: true\n  JWTSigningKey: " +
                          kSigningKey + "\ncloud:\n  BaseURL: " + service.base_url() +
                          "\n  APIKey: test-api-key\n  SharedKey: test-shared-key\n"
                          "  DisableSync: true\n");
  int port = 0;
  auto server = StartServer(dir, &port);
  ASSERT_NE(port, 0);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120s);
  const std::string password = R"({"password":"admin secret"})";
  auto set = client.Post("/api/v5/auth/initial-password", password, "application/json");
  ASSERT_TRUE(set && set->status == 200);
  auto login = client.Post("/api/v5/auth/login",
                           R"({"username":"admin","password":"admin secret"})", "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const httplib::Headers admin{
      {"Authorization",
       "Bearer " + nlohmann::json::parse(login->body)["token"].get<std::string>()}};
  auto added = client.Post("/api/v5/license", admin, R"({"product":"prod","license_key":"K-1"})",
                           "application/json");
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no answer");

  // The store, read beside the server (the file is in WAL mode).
  auto db = storage::OpenDatabase(DatabaseConfig{.Type = "sqlite", .Path = file.string()});
  ASSERT_TRUE(db) << db.error().Text();
  storage::DBStorage stored(
      *db, std::make_shared<storage::DefaultCryptoProvider>("test-shared-key"), MakeSystemClock());
  // The documents as decrypted, without the usage date a failed check renews by design.
  auto documents = [&] {
    std::vector<std::string> texts;
    auto all = stored.LoadAllLicenses();
    EXPECT_TRUE(all) << all.error().Text();
    if (!all) return texts;
    for (auto data : *all) {
      data.LastUsageDate = {};
      texts.push_back(license::MarshalLicenseData(data));
    }
    return texts;
  };

  struct Case {
    const char* name;
    std::function<void()> fault;  // set up on the service before each operation
    std::string message;          // what the operator is told of a failed activation
  };
  const auto fail_all = [&](Failure mode) {
    return [&service, mode] { service.Fail(mode, "", 4); };
  };
  const std::vector<Case> cases = {
      {"hanging", fail_all(Failure::kHang), "giving up after 4 attempt(s)"},
      {"connections cut", fail_all(Failure::kNoAnswer), "giving up after 4 attempt(s)"},
      {"HTML error page", fail_all(Failure::kHtml502), "unable to unmarshal JSON"},
      {"empty success", fail_all(Failure::kEmpty200), "unable to unmarshal JSON"},
      {"garbage success",
       [&service] {
         service.Answer("activate_license", "K-2", 200, R"({"id": 22, "license_key": tru)");
         service.Answer("check_license", "", 200, "\x01\x02 not an answer");
       },
       "unable to unmarshal JSON"},
  };
  int registered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear();
    service.Answer("activate_license", "K-2", 200,
                   quorvel::testing::ActivationAnswer(22, "prod", "K-2").dump());
    service.Answer("check_license", "", 200,
                   quorvel::testing::ActivationAnswer(21, "prod", "K-1").dump());
    const auto before = documents();
    ASSERT_EQ(before.size(), 1u);

    // An activation and a pass at once, both waiting on the failing service.
    c.fault();
    std::thread activation([&] {
      httplib::Client operator_client("127.0.0.1", port);
      operator_client.set_read_timeout(120s);
      auto answer =
          operator_client.Post("/api/v5/license", admin,
                               R"({"product":"prod","license_key":"K-2"})", "application/json");
      ASSERT_TRUE(answer) << "no answer to the activation";
      EXPECT_EQ(answer->status, 400) << answer->body;
      auto envelope = nlohmann::json::parse(answer->body, nullptr, false);
      ASSERT_TRUE(envelope.is_object()) << answer->body;
      const std::string message = envelope.value("message", "");
      EXPECT_FALSE(message.empty()) << answer->body;
      EXPECT_THAT(message, HasSubstr(c.message)) << answer->body;
      EXPECT_THAT(answer->body, ::testing::Not(HasSubstr("license added")));
    });
    // The activation's request is under way before the pass adds its own.
    ASSERT_TRUE(service.AwaitAttempts("activate_license", 1));
    const std::string log_before = server->Stdout();
    c.fault();
    std::thread pass([&] {
      httplib::Client operator_client("127.0.0.1", port);
      operator_client.set_read_timeout(120s);
      auto answer = operator_client.Post("/api/v5/sync/trigger", admin, "", "application/json");
      ASSERT_TRUE(answer) << "no answer to the sync trigger";
      // A pass answers success and logs each licence that failed.
      EXPECT_EQ(answer->status, 200) << answer->body;
    });
    ASSERT_TRUE(service.AwaitAttempts("check_license", 1));
    // Seats are served meanwhile on the stored licence.
    const std::string name = "meanwhile-" + std::to_string(registered++);
    Timed seat = Send(client, "POST", "/api/v5/license/21/user/register", RegisterBody(name));
    EXPECT_EQ(seat.status, 200) << seat.body;
    EXPECT_LT(seat.took, kAnswerWithin);
    activation.join();
    pass.join();

    // The pass's failure is in the log, with the service's error.
    const std::string log = server->Stdout().substr(log_before.size());
    EXPECT_THAT(log, HasSubstr("license 21 check fail: ")) << log;
    EXPECT_THAT(log, HasSubstr(c.message)) << log;
    EXPECT_EQ(documents(), before) << "the failed pass changed the stored licence";
    auto after = stored.LoadAllLicenses();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 1u) << "the failed activation stored a licence";
  }
  (void)(*db)->Close();
  EXPECT_EQ(server->Wait(0ms), std::nullopt) << "the server ended";
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

}  // namespace
}  // namespace quorvel
