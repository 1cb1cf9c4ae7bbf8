// PostgreSQL for tests: the throwaway server that scripts/test.sh starts
// (scripts/pg-test-server.sh), found through QUORVEL_TEST_PG_HOST, QUORVEL_TEST_PG_PORT and
// QUORVEL_TEST_PG_USER, and a fresh database on it for each test.
//
//   class MyTest : public quorvel::testing::PostgresTest {};
//   TEST_F(MyTest, Works) { auto db = quorvel::storage::OpenPostgres(config()); ... }
//
// Without those variables the tests are skipped, except under CI (CI set), where they fail: CI
// must run them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "base/config.h"
#include "storage/postgres_driver.h"

namespace quorvel::testing {

inline constexpr const char* kPostgresVariables =
    "QUORVEL_TEST_PG_HOST, QUORVEL_TEST_PG_PORT and QUORVEL_TEST_PG_USER";

// The server's settings (maintenance database `postgres`, empty password, no TLS), or nullopt
// when the variables are not all set.
inline std::optional<DatabaseConfig> TestPostgresConfig() {
  const char* host = std::getenv("QUORVEL_TEST_PG_HOST");
  const char* port = std::getenv("QUORVEL_TEST_PG_PORT");
  const char* user = std::getenv("QUORVEL_TEST_PG_USER");
  if (host == nullptr || port == nullptr || user == nullptr || *host == '\0' || *port == '\0' ||
      *user == '\0')
    return std::nullopt;
  DatabaseConfig config;
  config.Type = "postgres";
  config.Host = host;
  std::string_view port_text(port);
  auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), config.Port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  config.User = user;
  config.Name = "postgres";
  config.SSLMode = "disable";
  return config;
}

// The server's settings for the running test. When they are missing it records a skip on the test,
// or under CI a fatal failure, and returns nullopt: the caller returns at once.
inline std::optional<DatabaseConfig> RequirePostgres() {
  auto config = TestPostgresConfig();
  if (config) return config;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && *ci != '\0') {
    [] {
      FAIL() << "PostgreSQL tests need " << kPostgresVariables
             << " (scripts/test.sh starts a server with scripts/pg-test-server.sh); under CI they "
                "must run";
    }();
  } else {
    [] {
      GTEST_SKIP() << "no PostgreSQL test server: set " << kPostgresVariables
                   << " (eval \"$(scripts/pg-test-server.sh start)\") to run this test";
    }();
  }
  return std::nullopt;
}

// A database of its own on the test server, created empty and dropped (with any sessions still on
// it) when this goes away.
class TestPostgresDatabase {
 public:
  static Result<std::unique_ptr<TestPostgresDatabase>> Create(const DatabaseConfig& server) {
    static std::atomic<int> counter{0};
    std::random_device random;
    // Only letters, digits and underscores: the name is safe to write into the statement.
    std::string name = "quorvel_test_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter.fetch_add(1)) + "_" +
                       std::to_string(random() % 1000000);
    auto maintenance = storage::OpenPostgres(server, 1);
    if (!maintenance) return Fail(maintenance.error());
    if (auto made = (*maintenance)->ExecScript("CREATE DATABASE " + name); !made)
      return Fail(made.error());
    DatabaseConfig config = server;
    config.Name = name;
    return std::unique_ptr<TestPostgresDatabase>(
        new TestPostgresDatabase(server, std::move(config)));
  }

  TestPostgresDatabase(const TestPostgresDatabase&) = delete;
  TestPostgresDatabase& operator=(const TestPostgresDatabase&) = delete;

  ~TestPostgresDatabase() {
    auto maintenance = storage::OpenPostgres(server_, 1);
    if (!maintenance) {
      ADD_FAILURE() << "dropping test database " << config_.Name << ": "
                    << maintenance.error().Text();
      return;
    }
    if (auto dropped =
            (*maintenance)->ExecScript("DROP DATABASE IF EXISTS " + config_.Name + " WITH (FORCE)");
        !dropped)
      ADD_FAILURE() << "dropping test database " << config_.Name << ": " << dropped.error().Text();
  }

  // The server's settings with this database's name.
  const DatabaseConfig& config() const { return config_; }
  const std::string& name() const { return config_.Name; }

 private:
  TestPostgresDatabase(DatabaseConfig server, DatabaseConfig config)
      : server_(std::move(server)), config_(std::move(config)) {}

  DatabaseConfig server_;
  DatabaseConfig config_;
};

// A fixture with a fresh database per test; skipped or failed as RequirePostgres says.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = RequirePostgres();
    if (!server) return;
    server_ = *server;
    auto database = TestPostgresDatabase::Create(*server);
    ASSERT_TRUE(database.has_value()) << "creating a test database: " << database.error().Text();
    database_ = std::move(*database);
  }

  // The fresh database's settings.
  const DatabaseConfig& config() const { return database_->config(); }
  // The server's settings (maintenance database).
  const DatabaseConfig& server() const { return server_; }

 private:
  DatabaseConfig server_;
  std::unique_ptr<TestPostgresDatabase> database_;
};

}  // namespace quorvel::testing
