// Two server processes sharing one PostgreSQL database keep every seat rule exact: the per-licence
// lock serialises their writers across processes, not only across threads.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "storage/connect.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/storage.h"

namespace quorvel {
namespace {

using ::quorvel::testing::ServerProcess;
using ::quorvel::testing::TempDir;
using namespace std::chrono_literals;

TEST(TwoInstances, SharePostgresWithoutExceedingAnySeatRule) {
  auto server = quorvel::testing::RequirePostgres();
  if (!server) return;
  auto database = quorvel::testing::TestPostgresDatabase::Create(*server);
  ASSERT_TRUE(database) << database.error().Text();
  const auto& config = (*database)->config();
  std::string yaml = "database:\n  Type: postgres\n  Host: " + config.Host +
                     "\n  Port: " + std::to_string(config.Port) + "\n  User: " + config.User +
                     "\n  Name: " + config.Name +
                     "\n  SSLMode: disable\nserver:\n  Port: \"\"\n  DisableUserAuth: true\n"
                     "  JWTSigningKey: " +
                     std::string(40, 'k') + "\ncloud:\n  SharedKey: k\n  DisableSync: true\n";
  TempDir first_dir("two-instances-a");
  TempDir second_dir("two-instances-b");
  first_dir.Write("c.yaml", yaml);
  second_dir.Write("c.yaml", yaml);
  // The first creates the tables; the second starts on them.
  ServerProcess first(first_dir.path(), {"c.yaml"});
  auto first_port = first.WaitForPort();
  ASSERT_TRUE(first_port) << first.Stderr() << first.Stdout();
  ServerProcess second(second_dir.path(), {"c.yaml"});
  auto second_port = second.WaitForPort();
  ASSERT_TRUE(second_port) << second.Stderr() << second.Stdout();

  auto db = storage::OpenDatabase(config);
  ASSERT_TRUE(db);
  storage::DBStorage storage(*db, std::make_shared<storage::DefaultCryptoProvider>("k"),
                             MakeSystemClock());
  auto data = quorvel::testing::MakeLicense(5);
  data.IsFloating = true;
  data.FloatingTimeout = 30;
  data.MaxFloatingUsers = 10;
  data.LicenseType = "consumption";
  data.AllowUnlimitedConsumptions = true;
  auto feature = quorvel::testing::MakeFeature("seat");
  feature->IsOfflineFloating = true;
  feature->FloatingUsers = 10;
  feature->FloatingTimeout = 30;
  data.LicenseFeatures = std::vector{feature};
  ASSERT_TRUE(storage.SaveLicense(data));

  auto run = [&](const std::string& path, auto body_of) {
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 200; ++i) {
      threads.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", i % 2 == 0 ? *first_port : *second_port);
        client.set_read_timeout(60s);
        while (!go.load()) std::this_thread::yield();
        auto res = client.Post(path, body_of(i), "application/json");
        if (res && res->status == 200) ++ok;
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    return ok.load();
  };
  auto user = [](int i) { return "{\"username\":\"user" + std::to_string(i) + "\"}"; };
  EXPECT_EQ(run("/api/v5/license/5/user/register", user), 10);
  EXPECT_EQ(run("/api/v5/license/5/feature/register",
                [](int i) {
                  return "{\"username\":\"user" + std::to_string(i) + "\",\"feature\":\"seat\"}";
                }),
            10);
  EXPECT_EQ(run("/api/v5/license/5/consumption/add", [](int) { return R"({"consumptions":1})"; }),
            200);

  auto leases = storage.GetFloatingUsersByLicenseID(5);
  ASSERT_TRUE(leases);
  EXPECT_EQ(leases->size(), 10u);
  auto stored = storage.LoadLicenseByID(5);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LocalConsumptions, 200);
  EXPECT_EQ(stored->GetFeature("seat").value()->FloatingInUseCount, 10);
  (void)(*db)->Close();

  first.Signal(SIGINT);
  second.Signal(SIGINT);
  EXPECT_EQ(first.Wait(10s), 0) << first.Stderr();
  EXPECT_EQ(second.Wait(10s), 0) << second.Stderr();
}

}  // namespace
}  // namespace quorvel
