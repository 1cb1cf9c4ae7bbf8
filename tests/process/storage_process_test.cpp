// Start-up on each database back-end, seen from outside: the fatal lines of opening and migrating,
// the files each back-end writes, and the settings row stored from the configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "storage/connect.h"
#include "storage/schema.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/storage.h"

namespace quorvel {
namespace {

using ::quorvel::testing::ServerProcess;
using ::quorvel::testing::StripTimes;
using ::quorvel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kServer = "server:\n  Port: \"\"\n";

// Runs the SQLCipher 4 shell built from the same source package on `sql`; returns its output.
std::string Shell(const std::filesystem::path& file, const std::string& sql) {
  TempDir scratch("shell");
  scratch.Write("in.sql", sql);
  std::string command = std::string(QUORVEL_SQLCIPHER_SHELL) + " " + file.string() + " < " +
                        (scratch.path() / "in.sql").string() + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

std::string FileHead(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  return head;
}

// Starts the server, waits until it serves, interrupts it; returns its standard log.
std::string StartAndStop(const TempDir& dir) {
  // The previous run's output must not be mistaken for this one's.
  std::filesystem::remove(dir.path() / "stdout.txt");
  std::filesystem::remove(dir.path() / "stderr.txt");
  ServerProcess server(dir.path(), {"c.yaml"});
  auto port = server.WaitForPort();
  EXPECT_TRUE(port) << server.Stderr() << server.Stdout();
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(10s), 0) << server.Stderr();
  return server.Stderr();
}

TEST(StorageStart, FatalLinesOfOpeningTheDatabase) {
  struct Case {
    const char* name;
    std::string database;
    std::map<std::string, std::string> files;
    std::string last_line;  // "*" at the end matches any ending
  } cases[] = {
      {"capitals", "  Type: SQLite\n  Path: q.db\n", {}, "Unsupported database type: SQLite"},
      {"no-type", "  Path: q.db\n", {}, "Unsupported database type: "},
      {"dir",
       "  Type: sqlite\n  Path: blocker/sub/q.db\n",
       {{"blocker", "a file"}},
       "Failed to create directory for db: mkdir blocker: *"},
      {"bad-escape",
       "  Type: sqlcipher\n  Path: q.db\n  Password: \"100%zz\"\n",
       {},
       "Failed to open SQLCipher database: invalid URL escape \"%zz\""},
      {"semicolon",
       "  Type: sqlcipher\n  Path: q.db\n  Password: \"a;b\"\n",
       {},
       "Failed to open SQLCipher database: invalid semicolon separator in query"},
      {"sqlite-open",
       "  Type: sqlite\n  Path: q.db\n",
       {{"q.db", std::string(4096, 'x')}},
       "Failed to open SQLite database: file is not a database"},
      {"postgres",
       "  Type: postgres\n  Host: 127.0.0.1\n  Port: 1\n  User: u\n  Name: n\n  SSLMode: disable\n",
       {},
       "Failed to connect to PostgreSQL: *"},
  };
  for (const auto& c : cases) {
    TempDir dir(c.name);
    for (const auto& [name, content] : c.files) dir.Write(name, content);
    dir.Write("c.yaml", "database:\n" + c.database + kServer);
    ServerProcess server(dir.path(), {"c.yaml"});
    EXPECT_EQ(server.Wait(20s), 1) << c.name;
    auto lines = StripTimes(server.Stderr());
    ASSERT_FALSE(lines.empty()) << c.name;
    if (c.last_line.ends_with('*')) {
      EXPECT_THAT(lines.back(), StartsWith(c.last_line.substr(0, c.last_line.size() - 1)))
          << c.name;
    } else {
      EXPECT_EQ(lines.back(), c.last_line) << c.name;
    }
    EXPECT_THAT(server.Stderr(), ::testing::Not(HasSubstr("Database connection established")));
    EXPECT_THAT(server.Stderr(), ::testing::Not(HasSubstr("s3cret")));
    if (std::string(c.name) == "sqlserver") {
      EXPECT_THAT(server.Stderr(),
                  HasSubstr("SQL dsn=sqlserver://sa:xxxxx@127.0.0.1?database=lic&protocol=lpc\n"));
    }
  }
}

TEST(StorageStart, SchemaThatCannotBeSynchronisedIsFatal) {
  TempDir dir("bad-schema");
  // A view where a table belongs: the table cannot be created.
  std::string made = Shell(dir.path() / "q.db", "CREATE VIEW vendors AS SELECT 1 AS id;\n");
  ASSERT_EQ(made, "");
  dir.Write("c.yaml", std::string("database:\n  Type: sqlite\n  Path: q.db\n") + kServer);
  ServerProcess server(dir.path(), {"c.yaml"});
  EXPECT_EQ(server.Wait(20s), 1);
  EXPECT_THAT(StripTimes(server.Stderr()).back(), StartsWith("Failed to check migrations: "));
}

TEST(StorageStart, SqliteWritesAPlainFileAndStoresTheSettingsAsWritten) {
  TempDir dir("sqlite-start");
  dir.Write("c.yaml", std::string("database:\n  Type: sqlite\n  Path: data/store.db\n") + kServer +
                          "cloud:\n  BaseURL: https://licensing.example\n  APIKey: written-key\n"
                          "  SyncIntervalMinutes: 30\n");
  std::string log = StartAndStop(dir);
  EXPECT_THAT(log, HasSubstr("Database connection established successfully\n"));
  EXPECT_THAT(log, HasSubstr("InitStorage: database type=sqlite, useOAuth=false\n"));

  auto file = dir.path() / "data" / "store.db";
  EXPECT_EQ(FileHead(file), std::string("SQLite format 3\0", 16));
  std::string rows =
      Shell(file,
            "SELECT id, base_url, api_key, sync_interval_minutes FROM cloud_configs;\n"
            "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;\n");
  EXPECT_THAT(rows, HasSubstr("1|https://licensing.example|written-key|30"));
  for (const char* table : {"vendors", "products", "licenses", "users", "floating_users",
                            "floating_feature_users", "cloud_configs", "features"})
    EXPECT_THAT(rows, HasSubstr(std::string(table) + "\n")) << table;
}

TEST(StorageStart, EmptyCloudSectionLeavesTheStoredSettings) {
  TempDir dir("keep-settings");
  dir.Write("c.yaml", std::string("database:\n  Type: sqlite\n  Path: store.db\n") + kServer +
                          "cloud:\n  BaseURL: https://first.example\n");
  StartAndStop(dir);
  dir.Write("c.yaml", std::string("database:\n  Type: sqlite\n  Path: store.db\n") + kServer);
  StartAndStop(dir);
  EXPECT_THAT(Shell(dir.path() / "store.db", "SELECT base_url FROM cloud_configs;\n"),
              HasSubstr("https://first.example"));
}

TEST(StorageStart, SqlcipherFilesInteroperateWithTheSqlcipherShell) {
  TempDir dir("sqlcipher-start");
  // A file keyed by the shell with a known passphrase opens on start-up.
  std::string made = Shell(dir.path() / "shell.db",
                           "PRAGMA key = 'known passphrase';\nCREATE TABLE marker(x);\n"
                           "INSERT INTO marker VALUES (42);\n");
  ASSERT_THAT(made, ::testing::Not(HasSubstr("rror"))) << made;
  dir.Write("c.yaml", std::string("database:\n  Type: sqlcipher\n  Path: shell.db\n  Password: "
                                  "known+passphrase\n") +
                          kServer + "cloud:\n  DisableSync: true\n");
  StartAndStop(dir);
  // The server's tables are now in the shell's file, readable with the same passphrase.
  std::string rows = Shell(dir.path() / "shell.db",
                           "PRAGMA key = 'known passphrase';\nSELECT x FROM marker;\n"
                           "SELECT count(*) FROM sqlite_master WHERE name = 'licenses';\n"
                           "PRAGMA journal_mode;\n");
  EXPECT_THAT(rows, HasSubstr("42\n1\nwal"));
  EXPECT_NE(FileHead(dir.path() / "shell.db"), std::string("SQLite format 3\0", 16));

  // A wrong passphrase stops start-up at the first read of the file.
  dir.Write("c.yaml", std::string("database:\n  Type: sqlcipher\n  Path: shell.db\n  Password: "
                                  "wrong\n") +
                          kServer + "cloud:\n  DisableSync: true\n");
  ServerProcess wrong(dir.path(), {"c.yaml"});
  EXPECT_EQ(wrong.Wait(20s), 1);
  EXPECT_EQ(StripTimes(wrong.Stderr()).back(),
            "Failed to open SQLCipher database: file is not a database");
}

TEST(StorageStart, PostgresStartsAndCreatesItsTables) {
  auto server = quorvel::testing::RequirePostgres();
  if (!server) return;
  auto database = quorvel::testing::TestPostgresDatabase::Create(*server);
  ASSERT_TRUE(database) << database.error().Text();
  const auto& config = (*database)->config();
  TempDir dir("postgres-start");
  dir.Write("c.yaml", "database:\n  Type: postgres\n  Host: " + config.Host +
                          "\n  Port: " + std::to_string(config.Port) + "\n  User: " + config.User +
                          "\n  Name: " + config.Name + "\n  SSLMode: disable\n" + kServer +
                          "cloud:\n  SharedKey: shared\n");
  std::string log = StartAndStop(dir);
  EXPECT_THAT(log, HasSubstr("InitStorage: database type=postgres, useOAuth=false\n"));
  auto db = storage::OpenDatabase(config);
  ASSERT_TRUE(db);
  auto tables =
      (*db)->Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'");
  ASSERT_TRUE(tables);
  // vendors, products, licenses, users, floating_users, floating_feature_users, cloud_configs,
  // features, installations, scheduled_runs, usage_events, usage_hours.
  EXPECT_EQ(tables->rows.front().Int(0).value_or(0), 12);
  auto settings = (*db)->Query("SELECT shared_key FROM cloud_configs WHERE id = 1");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->rows.front().Text(0), "shared");
}

// An earlier release's file: the tables without the user-name limit, with the given leases, and
// licences stored under the shared key "k" whose feature rows are missing.
void BuildEarlierRelease(const std::filesystem::path& file, const std::vector<std::string>& names) {
  DatabaseConfig config;
  config.Type = "sqlite";
  config.Path = file.string();
  auto db = storage::OpenDatabase(config);
  ASSERT_TRUE(db) << db.error().Text();
  using namespace storage;
  for (const auto* table : {&tables::Vendors(), &tables::Products(), &tables::Licenses(),
                            &tables::Users(), &tables::CloudConfigs(), &tables::Features()})
    ASSERT_TRUE(SyncTable(**db, *table));
  TableDef old = tables::FloatingUsers();
  old.columns[1].type = ColumnType::kText;
  ASSERT_TRUE(SyncTable(**db, old));
  DBStorage storage(*db, std::make_shared<DefaultCryptoProvider>("k"), MakeSystemClock());
  auto first = quorvel::testing::MakeLicense(1);
  first.LicenseFeatures =
      std::vector{quorvel::testing::MakeFeature("a"), quorvel::testing::MakeFeature("b"),
                  quorvel::testing::MakeFeature("c")};
  auto second = quorvel::testing::MakeLicense(2);
  second.LicenseFeatures =
      std::vector{quorvel::testing::MakeFeature("a"), quorvel::testing::MakeFeature("d")};
  ASSERT_TRUE(storage.SaveLicense(first));
  ASSERT_TRUE(storage.SaveLicense(second));
  ASSERT_TRUE((*db)->Exec("DELETE FROM features"));
  for (const auto& name : names) {
    std::vector<storage::Value> params{name, SystemClock().Now()};
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO floating_users (username, license_id, floating_end_time) VALUES (?, 1, ?)",
        params));
  }
  (void)(*db)->Close();
}

TEST(StorageStart, EarlierReleaseWithOverLongNamesIsRefused) {
  TempDir dir("old-long-names");
  BuildEarlierRelease(dir.path() / "old.db", {std::string(600, 'x'), "fine"});
  dir.Write("c.yaml", std::string("database:\n  Type: sqlite\n  Path: old.db\n") + kServer +
                          "cloud:\n  SharedKey: k\n");
  ServerProcess server(dir.path(), {"c.yaml"});
  EXPECT_EQ(server.Wait(20s), 1);
  EXPECT_EQ(StripTimes(server.Stderr()).back(),
            "Failed to migrate floating users: cannot migrate floating_users.username to size 512: "
            "found 1 row(s) with username longer than 512 characters. Try updating the floating "
            "user before updating Quorvel; examples: id=1 length=600 license_id=1");
  EXPECT_THAT(server.Stdout(), HasSubstr("[ERROR] [Floating users migration fail] "));
}

TEST(StorageStart, EarlierReleaseGetsItsFeatureRowsOnce) {
  TempDir dir("old-features");
  BuildEarlierRelease(dir.path() / "old.db", {"alice"});
  dir.Write("c.yaml", std::string("database:\n  Type: sqlite\n  Path: old.db\n") + kServer +
                          "cloud:\n  SharedKey: k\n");
  StartAndStop(dir);
  StartAndStop(dir);
  std::string rows = Shell(dir.path() / "old.db",
                           "SELECT count(*) FROM features;\n"
                           "SELECT type FROM pragma_table_info('floating_users') WHERE name = "
                           "'username';\nSELECT username FROM floating_users;\n");
  EXPECT_EQ(rows, "5\nvarchar(512)\nalice\n");

  // Under another document key the stored documents cannot be read: start-up stops.
  dir.Write("c.yaml", std::string("database:\n  Type: sqlite\n  Path: old.db\n") + kServer +
                          "cloud:\n  SharedKey: another\n");
  std::filesystem::remove(dir.path() / "stdout.txt");
  ServerProcess server(dir.path(), {"c.yaml"});
  EXPECT_EQ(server.Wait(20s), 1);
  EXPECT_THAT(StripTimes(server.Stderr()).back(),
              StartsWith("Failed to migrate license features: "));
  EXPECT_THAT(server.Stdout(), HasSubstr("[ERROR] [Feature migration fail] "));
}

}  // namespace
}  // namespace quorvel
