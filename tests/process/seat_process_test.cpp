// Two server processes sharing one PostgreSQL database keep every seat rule exact (the per-licence
// lock serialises their writers across processes, not only across threads), add up their usage
// history, each sees the other's account changes within a second, and their synchronisation
// passes never report the same consumption twice.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "storage/connect.h"
#include "support/fake_service.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/storage.h"

namespace quorvel {
namespace {

using ::quorvel::testing::ServerProcess;
using ::quorvel::testing::TempDir;
using namespace std::chrono_literals;

// The configuration of an instance on the shared database; `cloud` replaces the licensing
// service's settings.
std::string SharedConfig(const DatabaseConfig& config, bool user_auth,
                         const std::string& cloud = "  SharedKey: k\n") {
  // The cloud section is written last, so the text passed in must be whole lines indented by two
  // spaces, and DisableSync closes it. Both instances get the same JWTSigningKey, which is why a
  // token issued by one is accepted by the other. DisableSync does not stop a pass asked for
  // through /api/v5/sync/trigger, as the last test does.
  return "database:\n  Type: postgres\n  Host: " + config.Host +
         "\n  Port: " + std::to_string(config.Port) + "\n  User: " + config.User +
         "\n  Name: " + config.Name + "\n  SSLMode: disable\nserver:\n  Port: \"\"\n" +
         (user_auth ? "" : "  DisableUserAuth: true\n") +
         "  JWTSigningKey: " + std::string(40, 'k') + "\ncloud:\n" + cloud +
         "  DisableSync: true\n";
}

// Two servers on one fresh database, each in a folder of its own with the same configuration; the
// first creates the tables, the second starts on them. Null (the test skipped or failed) when
// either does not start.
struct TwoServers {
  // Members are destroyed in reverse order, so the processes go first, then their folders, and the
  // database last. Keep this order: the servers use both while they run.
  std::unique_ptr<quorvel::testing::TestPostgresDatabase> database;
  std::unique_ptr<TempDir> first_dir, second_dir;
  std::unique_ptr<ServerProcess> first, second;
  // Stay 0 until both servers have reported a port.
  int first_port = 0, second_port = 0;

  // Builds the pair step by step and gives up at the first failure; what was made so far is
  // released with the half-built object. A caller that gets null just returns, since the skip or
  // failure is already recorded.
  static std::unique_ptr<TwoServers> Start(bool user_auth,
                                           const std::string& cloud = "  SharedKey: k\n") {
    auto server = quorvel::testing::RequirePostgres();
    if (!server) return nullptr;
    auto made = std::make_unique<TwoServers>();
    auto database = quorvel::testing::TestPostgresDatabase::Create(*server);
    if (!database) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile
      // in a function that returns a pointer.
      ADD_FAILURE() << database.error().Text();
      return nullptr;
    }
    made->database = std::move(*database);
    std::string yaml = SharedConfig(made->database->config(), user_auth, cloud);
    made->first_dir = std::make_unique<TempDir>("two-instances-a");
    made->second_dir = std::make_unique<TempDir>("two-instances-b");
    made->first_dir->Write("c.yaml", yaml);
    made->second_dir->Write("c.yaml", yaml);
    made->first = std::make_unique<ServerProcess>(made->first_dir->path(),
                                                  std::vector<std::string>{"c.yaml"});
    // The second server is started after the first has opened its port, so the tables exist by
    // then and the two do not create them at the same time.
    auto first_port = made->first->WaitForPort();
    if (!first_port) {
      ADD_FAILURE() << made->first->Stderr() << made->first->Stdout();
      return nullptr;
    }
    made->second = std::make_unique<ServerProcess>(made->second_dir->path(),
                                                   std::vector<std::string>{"c.yaml"});
    auto second_port = made->second->WaitForPort();
    if (!second_port) {
      ADD_FAILURE() << made->second->Stderr() << made->second->Stdout();
      return nullptr;
    }
    made->first_port = *first_port;
    made->second_port = *second_port;
    return made;
  }

  // Signals both servers before waiting for either, so they shut down side by side. After it
  // returns from two clean exits the usage history is completely written and can be read from the
  // database.
  void Stop() {
    first->Signal(SIGINT);
    second->Signal(SIGINT);
    EXPECT_EQ(first->Wait(std::chrono::seconds(10)), 0) << first->Stderr();
    EXPECT_EQ(second->Wait(std::chrono::seconds(10)), 0) << second->Stderr();
  }
};

// Sends three waves of 200 simultaneous requests, half to each instance, at one licence with 10
// seats and a feature with 10 seats of its own. It then compares the answers, the stored state and
// the usage history, which must agree to the last seat.
TEST(TwoInstances, SharePostgresWithoutExceedingAnySeatRule) {
  auto servers = TwoServers::Start(/*user_auth=*/false);
  if (!servers) return;
  const auto& config = servers->database->config();
  const int first_port = servers->first_port;
  const int second_port = servers->second_port;

  auto db = storage::OpenDatabase(config);
  ASSERT_TRUE(db);
  // The key "k" is the SharedKey in the default settings of SharedConfig; the licence saved here
  // is read by the servers, so the two must stay equal.
  storage::DBStorage storage(*db, std::make_shared<storage::DefaultCryptoProvider>("k"),
                             MakeSystemClock());
  auto data = quorvel::testing::MakeLicense(5);
  data.IsFloating = true;
  data.FloatingTimeout = 30;
  // This limit and the one on the feature are counted apart, so each of the two seat waves can
  // fill 10 places.
  data.MaxFloatingUsers = 10;
  data.LicenseType = "consumption";
  // Without a limit on consumption the third wave has no reason to be refused, and a total below
  // 200 can only mean a lost update.
  data.AllowUnlimitedConsumptions = true;
  auto feature = quorvel::testing::MakeFeature("seat");
  feature->IsOfflineFloating = true;
  feature->FloatingUsers = 10;
  feature->FloatingTimeout = 30;
  data.LicenseFeatures = std::vector{feature};
  ASSERT_TRUE(storage.SaveLicense(data));

  // Sends 200 requests to one path and returns how many were answered with 200. A refusal and a
  // missing answer both just stay uncounted, so the exact numbers expected below also catch
  // servers that stop answering.
  auto run = [&](const std::string& path, auto body_of) {
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 200; ++i) {
      // The index is captured by value because the loop changes it while the threads run; the rest
      // is captured by reference and outlives them, as they are joined before the lambda returns.
      threads.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", i % 2 == 0 ? first_port : second_port);
        // Writers to one licence wait for each other, so the last of 200 requests may need much
        // longer than the client's usual timeout.
        client.set_read_timeout(60s);
        while (!go.load()) std::this_thread::yield();
        auto res = client.Post(path, body_of(i), "application/json");
        if (res && res->status == 200) ++ok;
      });
    }
    // The threads spin until this flag is set, so the requests go out together rather than in the
    // order the threads were made.
    go = true;
    for (auto& thread : threads) thread.join();
    return ok.load();
  };
  // A different name for each request: a repeated user might be let in again on a seat already
  // held and blur the count.
  auto user = [](int i) { return "{\"username\":\"user" + std::to_string(i) + "\"}"; };
  EXPECT_EQ(run("/api/v5/license/5/user/register", user), 10);
  EXPECT_EQ(run("/api/v5/license/5/feature/register",
                [](int i) {
                  return "{\"username\":\"user" + std::to_string(i) + "\",\"feature\":\"seat\"}";
                }),
            10);
  EXPECT_EQ(run("/api/v5/license/5/consumption/add", [](int) { return R"({"consumptions":1})"; }),
            200);

  // Read straight from the database, not through a server, so the result does not depend on what
  // an instance holds in memory.
  auto leases = storage.GetFloatingUsersByLicenseID(5);
  ASSERT_TRUE(leases);
  EXPECT_EQ(leases->size(), 10u);
  auto stored = storage.LoadLicenseByID(5);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LocalConsumptions, 200);
  EXPECT_EQ(stored->GetFeature("seat").value()->FloatingInUseCount, 10);
  (void)(*db)->Close();

  // Each instance wrote its own usage history (the last of it at shutdown); the hourly figures add
  // up across both, and the peak is the seats admission counted across both.
  servers->Stop();
  // Opened after both servers have ended, because the last part of the history is written at
  // shutdown.
  auto reopened = storage::OpenDatabase(config);
  ASSERT_TRUE(reopened);
  // The run may cross an hour, and both instances contribute, so one feature can have several
  // rows: grants, denials and consumption are summed, while the peak is the largest value and not
  // a sum.
  auto hours = (*reopened)->Query(
      "SELECT feature, sum(grants), max(peak_in_use), sum(denials), sum(consumption) FROM "
      "usage_hours WHERE license_id = 5 GROUP BY feature ORDER BY feature");
  ASSERT_TRUE(hours) << hours.error().Text();
  std::vector<std::string> figures;
  for (const auto& row : hours->rows) {
    figures.push_back("'" + row.Text(0) + "' grants " + row.Text(1) + " peak " + row.Text(2) +
                      " denials " + row.Text(3) + " consumption " + row.Text(4));
  }
  // The empty feature name stands for the licence itself. In each seat wave 10 of 200 requests are
  // granted and 190 denied; the 200 consumptions belong to the licence and leave the feature at 0.
  EXPECT_EQ(figures,
            (std::vector<std::string>{"'' grants 10 peak 10 denials 190 consumption 200",
                                      "'seat' grants 10 peak 10 denials 190 consumption 0"}));
  auto events = (*reopened)->Query(
      "SELECT kind, count(*) FROM usage_events WHERE license_id = 5 GROUP BY kind ORDER BY kind");
  ASSERT_TRUE(events);
  std::vector<std::string> kinds;
  for (const auto& row : events->rows) kinds.push_back(row.Text(0) + " " + row.Text(1));
  // The events cover licence and feature together: 190 + 190 denials, 10 + 10 grants, and one
  // event for each of the 200 consumption requests.
  EXPECT_EQ(kinds, (std::vector<std::string>{"consumption 200", "denial 380", "grant 20"}));
  (void)(*reopened)->Close();
}

// An account deleted and made again under its name loses what its token allowed at once on the
// instance that changed it, and within a second on the other one, which had just admitted it.
TEST(TwoInstances, AnAccountChangedOnOneIsRefusedByTheOtherWithinASecond) {
  auto servers = TwoServers::Start(/*user_auth=*/true);
  if (!servers) return;
  // Account changes are made through a; b is the instance that has to notice them through the
  // shared database.
  httplib::Client a("127.0.0.1", servers->first_port);
  httplib::Client b("127.0.0.1", servers->second_port);

  auto post = [&](httplib::Client& client, const std::string& path, const nlohmann::json& body,
                  const std::string& token = "") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client.Post(path, headers, body.dump(), "application/json");
  };
  // Returns an empty string for a refused login or a missing answer, which the callers check
  // before using the token.
  auto login = [&](const std::string& name, const std::string& password) -> std::string {
    auto res = post(a, "/api/v5/auth/login", {{"username", name}, {"password", password}});
    if (!res || res->status != 200) return "";
    return nlohmann::json::parse(res->body).value("token", "");
  };
  // Listing the accounts serves as the probe of a token. The value -1 means no answer and cannot
  // be mistaken for an HTTP status.
  auto list_status = [](httplib::Client& client, const std::string& token) {
    auto res = client.Get("/api/v5/auth/users", {{"Authorization", "Bearer " + token}});
    return res ? res->status : -1;
  };

  const std::string password = "a long enough passphrase 1";
  auto initial = post(a, "/api/v5/auth/initial-password", {{"password", password}});
  ASSERT_TRUE(initial && initial->status == 200);
  std::string admin = login("admin", password);
  ASSERT_FALSE(admin.empty());
  auto made = post(a, "/api/v5/auth/users",
                   {{"username", "ops"}, {"password", password}, {"role", "admin"}}, admin);
  ASSERT_TRUE(made && made->status == 201) << (made ? made->body : "no answer");
  std::string ops = login("ops", password);
  ASSERT_FALSE(ops.empty());
  // Both instances admit the token (and hold the account in their caches).
  ASSERT_EQ(list_status(a, ops), 200);
  // This request is what gives the test its meaning: b must have admitted the account before the
  // change, or the later refusal would say nothing about a stale cache.
  ASSERT_EQ(list_status(b, ops), 200);

  auto users = a.Get("/api/v5/auth/users", {{"Authorization", "Bearer " + admin}});
  ASSERT_TRUE(users && users->status == 200);
  // Zero means that the name was not in the list; it is checked before the id goes into the path
  // of the deletion.
  std::int64_t ops_id = 0;
  for (const auto& user : nlohmann::json::parse(users->body)) {
    if (user.value("username", "") == "ops") ops_id = user.value("id", std::int64_t{0});
  }
  ASSERT_NE(ops_id, 0) << users->body;
  auto deleted = a.Delete("/api/v5/auth/users/" + std::to_string(ops_id),
                          {{"Authorization", "Bearer " + admin}});
  // The removal answers 201 "User removed".
  ASSERT_TRUE(deleted && deleted->status == 201)
      << (deleted ? std::to_string(deleted->status) + deleted->body : "no answer");
  // Checked without a pause, since the instance that made the change must refuse the token at
  // once.
  EXPECT_EQ(list_status(a, ops), 401);
  // Name, password and role are the same as before, so nothing but the identity of the account can
  // tell the old token from a valid one.
  auto again = post(a, "/api/v5/auth/users",
                    {{"username", "ops"}, {"password", password}, {"role", "admin"}}, admin);
  ASSERT_TRUE(again && again->status == 201);
  EXPECT_EQ(list_status(a, ops), 401) << "the new account of that name inherits no token";

  // The promised second plus 100 ms of margin.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(list_status(b, ops), 401);
  // The administrator's token still works on b, so the refusal above concerns the deleted account
  // and is not a general failure of that instance.
  EXPECT_EQ(list_status(b, admin), 200);

  servers->Stop();
}

// Both instances asked for a synchronisation pass at the same moment, while the service takes
// 1.5 s to answer a report: the consumption recorded locally is reported once, never by both.
TEST(TwoInstances, ReportConsumptionOnceWhenBothSynchroniseAtOnce) {
  quorvel::testing::FakeLicensingService service;
  // Guards the two counters below, which the service's handlers change while the test's own thread
  // reads them.
  std::mutex mutex;
  std::int64_t reported = 0;
  int reports = 0;
  // Builds the licence as the service sees it now: 10 consumptions from before plus what has been
  // reported. After a report of 9 it shows 19.
  auto document = [&] {
    auto answer = quorvel::testing::ConsumptionAnswer(31, "prod", "K-31", 1000);
    std::lock_guard lock(mutex);
    answer["total_consumptions"] = 10 + reported;
    return answer;
  };
  // The activation answer is fixed here, with a total of 10, whereas the check handler builds the
  // document anew for each request and so follows the reports.
  service.Answer("activate_license", "K-31", 200, document().dump());
  service.Handler("check_license", [&](const auto&) { return std::pair{200, document().dump()}; });
  // Adds the amount and answers with the new total under one lock, so two reports arriving
  // together could not both be answered with the same total.
  service.Handler("add_consumption", [&](const quorvel::testing::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    reported += request.json.value("consumptions", std::int64_t{0});
    ++reports;
    return std::pair{
        200,
        nlohmann::json{{"total_consumptions", 10 + reported}, {"max_consumptions", 1000}}.dump()};
  });
  // The service was declared earlier and so is destroyed after the servers, which may call it
  // until they end.
  auto servers = TwoServers::Start(/*user_auth=*/true, "  BaseURL: " + service.base_url() +
                                                           "\n  APIKey: test-api-key\n"
                                                           "  SharedKey: test-shared-key\n");
  if (!servers) return;
  httplib::Client a("127.0.0.1", servers->first_port), b("127.0.0.1", servers->second_port);
  const std::string password = "a long enough passphrase 1";
  auto initial = a.Post("/api/v5/auth/initial-password",
                        nlohmann::json{{"password", password}}.dump(), "application/json");
  ASSERT_TRUE(initial && initial->status == 200);
  auto login = a.Post("/api/v5/auth/login",
                      nlohmann::json{{"username", "admin"}, {"password", password}}.dump(),
                      "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = nlohmann::json::parse(login->body).value("token", "");
  for (auto* client : {&a, &b}) {
    client->set_read_timeout(60s);
    // The token was issued by a but is set on both clients; the shared signing key makes it valid
    // on b.
    client->set_bearer_token_auth(token);
  }
  // The licence is added through a and consumed through b, so the 9 unreported consumptions exist
  // in the shared database and not just in one process.
  auto added =
      a.Post("/api/v5/license", R"({"product":"prod","license_key":"K-31"})", "application/json");
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no answer");
  auto consumed =
      b.Post("/api/v5/license/31/consumption/add", R"({"consumptions":9})", "application/json");
  ASSERT_TRUE(consumed && consumed->status == 200) << (consumed ? consumed->body : "no answer");

  // Set after the activation and right before the passes. The long answer keeps one report open
  // while the other instance begins its pass, which is when both could see the same 9 as
  // unreported.
  service.Fail(quorvel::testing::Failure::kSlow, "add_consumption", 2, 1500ms);
  std::atomic<bool> go{false};
  int statuses[2] = {0, 0};
  std::vector<std::thread> triggers;
  for (int i = 0; i < 2; ++i) {
    triggers.emplace_back([&, i] {
      httplib::Client& client = i == 0 ? a : b;
      while (!go.load()) std::this_thread::yield();
      auto res = client.Post("/api/v5/sync/trigger", "", "application/json");
      // Each thread writes its own element and the values are read after the joins, so no lock is
      // needed here.
      statuses[i] = res ? res->status : -1;
    });
  }
  go = true;
  for (auto& thread : triggers) thread.join();
  // Both calls must succeed, including that of the instance which finds nothing left to report.
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 200);
  {
    // Reporting twice would give 18 instead of 9. The block releases the lock before the next
    // requests, whose handlers might need it.
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, 9) << "in " << reports << " reports";
  }
  for (auto* client : {&a, &b}) {
    auto read = client->Get("/api/v5/license/31");
    ASSERT_TRUE(read && read->status == 200);
    auto stored = nlohmann::json::parse(read->body);
    // Nothing left to report: the total the service holds is all there is.
    EXPECT_EQ(stored.value("total_consumptions", std::int64_t{-1}), 19) << read->body;
    EXPECT_EQ(stored.value("total_local_consumptions", std::int64_t{-1}), 19) << read->body;
  }
  servers->Stop();
}

}  // namespace
}  // namespace quorvel
