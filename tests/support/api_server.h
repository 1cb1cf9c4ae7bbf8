// The real HTTP stack on a free loopback port, over a fresh database of one back-end, and the
// fixture every API test is written on.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "cloud/license_client.h"
#include "core/services.h"
#include "http/server.h"
#include "scheduler/cron_manager.h"
#include "storage/connect.h"
#include "storage/schema.h"
#include "support/fake_clock.h"
#include "support/fake_service.h"
#include "support/storage.h"

namespace quorvel::testing {

// An answer of the server under test.
struct Answer {
  int status = 0;
  std::string body;
  // The body as JSON: null when empty, discarded when it is not JSON.
  nlohmann::json Json() const {
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body, nullptr, false);
  }
};

class TestServer {
 public:
  // Null (with the test skipped, or failed under CI) when the back-end is not available.
  // `extend` may add routes before serving starts; `limits` replaces those of the configuration.
  // On SQLite, with the console and the API under `base_path`.
  static std::unique_ptr<TestServer> StartUnder(const char* base_path) {
    ServerConfig config;
    config.BasePath = base_path;
    return Start(Backend::kSqlite, std::move(config));
  }
  static std::unique_ptr<TestServer> Start(
      Backend backend, ServerConfig config, const std::function<void(http::Router&)>& extend = {},
      std::optional<http::TransportLimits> limits = std::nullopt) {
    auto made = std::unique_ptr<TestServer>(new TestServer());
    // The server's time stands still at the real time of its start, until a test moves it.
    Time start = SystemClock().Now();
    start.nanos = 0;
    made->clock_ = std::make_shared<FakeClock>(start);
    made->store_ = TestStore::Open(backend, made->clock_);
    if (!made->store_) return nullptr;
    const storage::DBStorage& storage = made->store_->storage();
    // Exchanges with a (fake) licensing service give up quickly. The wait between attempts is on
    // the server's clock, which stands still here: the tests of that wait move a clock of their
    // own.
    cloud::TransportOptions transport;
    transport.RequestTimeout = std::chrono::milliseconds(1500);
    transport.RetryWait = std::chrono::milliseconds(0);
    transport.OAuthTimeout = std::chrono::milliseconds(1500);
    made->services_ = std::make_shared<const core::Services>(
        storage, made->clock_, config.JWTSigningKey,
        std::make_shared<cloud::CurlLicenseServiceFactory>(made->clock_, transport),
        config.ConfigPassphrase);
    config.BasePath = NormalizeConfigBasePath(config.BasePath);
    auto server = limits ? http::Server::New(config, made->services_, *limits)
                         : http::Server::New(config, made->services_);
    if (!server) {
      ADD_FAILURE() << server.error().Text();
      return nullptr;
    }
    made->server_ = std::move(*server);
    if (extend) extend(made->server_->router());
    auto port = made->server_->Listen("");
    if (!port) {
      ADD_FAILURE() << port.error().Text();
      return nullptr;
    }
    made->port_ = *port;
    made->serving_ =
        std::thread([server = made->server_.get()] { EXPECT_TRUE(server->Serve().has_value()); });
    return made;
  }

  ~TestServer() {
    if (serving_.joinable()) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
      serving_.join();
    }
    // The scheduler's runs end before the database closes.
    if (services_) services_->Schedule->Set(nullptr);
    cron_.reset();
    store_.reset();
  }

  // Starts the scheduler on the server's clock, as start-up does (the settings row must be
  // stored); the settings endpoints then switch its synchronisation job.
  scheduler::CronManager* StartScheduler() {
    auto cron = scheduler::CronManager::Initiate(services_->Storage, clock_, services_->Licensing);
    if (!cron) {
      ADD_FAILURE() << cron.error().Text();
      return nullptr;
    }
    cron_ = *cron;
    services_->Schedule->Set(cron_);
    return cron_.get();
  }

  // Sets the first administrator's password and logs in: the headers of an administrator's
  // requests (none, with the test failed, when that does not work).
  httplib::Headers AdminHeaders(const std::string& password = "admin secret") const {
    auto client = Client();
    auto set = client.Post("/api/v5/auth/initial-password",
                           nlohmann::json{{"password", password}}.dump(), "application/json");
    EXPECT_TRUE(set && set->status == 200) << (set ? set->body : "no answer");
    auto login = client.Post("/api/v5/auth/login",
                             nlohmann::json{{"username", "admin"}, {"password", password}}.dump(),
                             "application/json");
    if (!login || login->status != 200) {
      ADD_FAILURE() << "login failed: " << (login ? login->body : "no answer");
      return {};
    }
    auto token = nlohmann::json::parse(login->body).value("token", "");
    return {{"Authorization", "Bearer " + token}};
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_follow_location(false);
    return client;
  }
  int port() const { return port_; }
  const storage::DBStorage& storage() const { return services_->Storage; }
  const core::Services& services() const { return *services_; }
  // The stored licence `id`; an empty document, with the test failed, when it cannot be loaded.
  license::LicenseData StoredLicense(std::int64_t id) const {
    auto data = storage().LoadLicenseByID(id);
    EXPECT_TRUE(data.has_value()) << data.error().Text();
    return data ? *data : license::LicenseData{};
  }
  // How many licences are stored, bundles and their members included.
  std::size_t StoredLicenseCount() const {
    auto all = storage().LoadAllLicenses();
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }
  FakeClock& clock() const { return *clock_; }
  std::shared_ptr<FakeClock> clock_ptr() const { return clock_; }
  http::Router& router() { return server_->router(); }
  http::Server& server() { return *server_; }

 private:
  TestServer() = default;

  std::unique_ptr<TestStore> store_;
  std::shared_ptr<FakeClock> clock_;
  core::ServicesPtr services_;
  std::shared_ptr<scheduler::CronManager> cron_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

inline constexpr const char* kServiceApiKey = "test-api-key";
inline constexpr const char* kServiceSharedKey = "test-shared-key";

// An API test on one back-end: the server (client routes served without a token unless the test
// says otherwise), a stand-in licensing service it can be pointed at, and a client's requests,
// which carry `headers_` unless they name their own.
class ApiTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Starts the server with `change` applied to its configuration and `extend` to its router. When
  // the back-end is not available the test is skipped and server_ stays null: SetUp returns then.
  void StartServer(const std::function<void(ServerConfig&)>& change = {},
                   const std::function<void(http::Router&)>& extend = {}) {
    ServerConfig config;
    config.DisableUserAuth = true;
    config.JWTSigningKey = "signing key of the api tests, long enough";
    if (change) change(config);
    server_ = TestServer::Start(GetParam(), std::move(config), extend);
    if (!server_) GTEST_SKIP() << "back-end not available";
  }
  // Stores service settings that name the stand-in service and its credentials, with `change`
  // applied; synchronisation stays off unless it is changed.
  void SaveServiceSettings(const std::function<void(CloudConfig&)>& change = {}) {
    CloudConfig settings;
    settings.BaseURL = service_.base_url();
    settings.APIKey = kServiceApiKey;
    settings.SharedKey = kServiceSharedKey;
    settings.DisableSync = true;
    if (change) change(settings);
    ASSERT_TRUE(storage().SaveCloudConfig(settings));
  }
  // Sets the first administrator's password and logs in: later requests carry its token.
  void LogInAsAdministrator() {
    headers_ = server_->AdminHeaders();
    ASSERT_FALSE(headers_.empty());
  }

  // A JSON request (GET, POST, PATCH or DELETE) with `headers`, or with headers_ when none are
  // given; an answer of status 0 when none came.
  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::optional<httplib::Headers>& headers = std::nullopt) const {
    auto client = server_->Client();
    // Long enough for the requests that wait on every attempt at an unresponsive service.
    client.set_read_timeout(std::chrono::seconds(60));
    const httplib::Headers& with = headers ? *headers : headers_;
    httplib::Result res;
    if (method == "GET") {
      res = client.Get(path, with);
    } else if (method == "DELETE") {
      res = client.Delete(path, with);
    } else if (method == "PATCH") {
      res = client.Patch(path, with, body, "application/json");
    } else {
      EXPECT_EQ(method, "POST");
      res = client.Post(path, with, body, "application/json");
    }
    if (!res) return {};
    return {res->status, res->body};
  }
  Answer Post(const std::string& path, const std::string& body,
              const std::optional<httplib::Headers>& headers = std::nullopt) const {
    return Send("POST", path, body, headers);
  }
  Answer Get(const std::string& path,
             const std::optional<httplib::Headers>& headers = std::nullopt) const {
    return Send("GET", path, "", headers);
  }
  // `file` in the form part `part`, after a part of another name, as a browser or curl -F sends it.
  Answer Upload(const std::string& path, const std::string& file,
                const std::string& part = "file") const {
    auto client = server_->Client();
    httplib::MultipartFormDataItems items = {
        {"note", "uploaded by the tests", "", ""},
        {part, file, "license.txt", "application/octet-stream"},
    };
    auto res = client.Post(path, headers_, items);
    if (!res) return {};
    return {res->status, res->body};
  }
  // Expects the answer of a refused operation: status 400 and exactly
  // {"code": code, "message": message, "status": 400}.
  static void ExpectRefusal(const Answer& answer, const std::string& code,
                            const std::string& message, const std::string& context = "") {
    EXPECT_EQ(answer.status, 400) << context << ": " << answer.body;
    EXPECT_EQ(answer.Json(),
              (nlohmann::json{{"code", code}, {"message", message}, {"status", 400}}))
        << context;
  }

  const storage::DBStorage& storage() const { return server_->storage(); }
  FakeClock& clock() const { return server_->clock(); }
  void Store(const license::LicenseData& data) const {
    ASSERT_TRUE(storage().SaveLicense(data).has_value());
  }
  license::LicenseData Stored(std::int64_t id) const { return server_->StoredLicense(id); }
  std::size_t StoredCount() const { return server_->StoredLicenseCount(); }
  // Every stored row of the licence tables (see LicenseRows).
  std::vector<std::string> Snapshot() const { return LicenseRows(storage()); }

  FakeLicensingService service_{kServiceApiKey, kServiceSharedKey};
  std::unique_ptr<TestServer> server_;
  httplib::Headers headers_;
};

}  // namespace quorvel::testing
