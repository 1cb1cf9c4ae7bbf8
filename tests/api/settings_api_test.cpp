// The scheduled work and the settings that drive it, over HTTP on SQLite and PostgreSQL, with the
// server's clock moved by hand and a fake licensing service: the settings and sync-schedule
// endpoints, the synchronisation job, and the consumption resets at local midnight (what a reset
// does to each licence is checked without HTTP in tests/core/licensing_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/credentials.h"
#include "storage/records.h"
#include "support/api_server.h"
#include "support/fake_service.h"
#include "support/local_zone.h"

namespace quorvel::http {
namespace {

using testing::Backend;
using testing::BackendParamName;
using testing::FakeClock;
using ::testing::HasSubstr;
using json = nlohmann::json;

using testing::Answer;

// Central European time with its daylight-saving rules: summer time from 02:00 on the last Sunday
// of March (2027-03-28) to 03:00 on the last Sunday of October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

Time At(std::int64_t unix_seconds) { return FakeClock::FromUnix(unix_seconds); }

class SettingsApiTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    StartServer([this](ServerConfig& config) { config.ConfigPassphrase = Passphrase(); });
    if (!server_) return;
    // A fixed afternoon, so that clock-aligned schedules are independent of when the test runs.
    clock().Set(At(1799150400));  // 2027-01-05T12:00:00Z
    SaveServiceSettings([](CloudConfig& settings) {
      settings.ClientId = "client-1";
      settings.ClientSecret = "client secret";
      settings.ManagementAPIKey = "management key";
      settings.ManagementURL = "https://manage.example";
      settings.APIPrefix = "/api/v4/";
      settings.SyncIntervalHours = 2;
      settings.SyncIntervalMinutes = 30;
    });
    LogInAsAdministrator();
    // Every report of consumption is taken; the service's total starts again from 0.
    service_.Answer("add_consumption", "", 200,
                    R"({"total_consumptions":0,"max_consumptions":1000})");
  }

  virtual std::string Passphrase() const { return ""; }

  CloudConfig Settings() {
    auto settings = storage().LoadCloudConfig();
    EXPECT_TRUE(settings.has_value());
    return settings ? *settings : CloudConfig{};
  }
  // Waits (in real time) until the scheduler has seen the clock's last move, no job run is left in
  // progress, and the service has received `count` requests to `endpoint`.
  void AwaitRuns(scheduler::CronManager& cron, const std::string& endpoint, std::size_t count) {
    // The runs the move started are counted before the scheduler waits on the clock again.
    ASSERT_TRUE(clock().AwaitWaitSinceMove());
    ASSERT_TRUE(cron.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    ASSERT_EQ(service_.requests(endpoint).size(), count);
  }
  // The licence keys whose consumption was reported, and the amounts, since the last clear().
  std::map<std::string, std::int64_t> Reported() {
    std::map<std::string, std::int64_t> out;
    for (const auto& request : service_.requests("add_consumption"))
      out[request.license_key] = request.json.value("consumptions", std::int64_t{0});
    return out;
  }

  testing::LocalZone zone_{kCentralEurope};
};

// ---- service settings

TEST_P(SettingsApiTest, SettingsAreReadWithoutTheirSecrets) {
  auto read = Send("GET", "/api/v5/config");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body,
            nlohmann::ordered_json::parse(R"({"ID":1,"BaseURL":")" + service_.base_url() +
                                          R"(","APIKey":"","SharedKey":"","ClientId":"client-1",
      "ClientSecret":"","UseOAuth":false,"APIPrefix":"/api/v4/","SyncIntervalMinutes":30,
      "SyncIntervalHours":2,"DisableSync":true,"ManagementAPIKey":"",
      "ManagementURL":"https://manage.example"})")
                .dump());
}

TEST_P(SettingsApiTest, AChangeWritesOnlyTheNonEmptyTextsAndThePresentSwitch) {
  struct Case {
    const char* body;
    std::function<void(CloudConfig&)> expect;  // applied to the settings before the request
  };
  const Case cases[] = {
      {R"({"base_url":"","use_oauth":true})", [](CloudConfig& c) { c.UseOAuth = true; }},
      {R"({})", [](CloudConfig&) {}},
      {R"({"use_oauth":false,"client_id":null})", [](CloudConfig& c) { c.UseOAuth = false; }},
      {R"({"unknown":[1,2],"client_id":"client-2","api_prefix":"/v9/"})",
       [](CloudConfig& c) {
         c.ClientId = "client-2";
         c.APIPrefix = "/v9/";
       }},
      {R"({"management_url":"https://other.example","management_api_key":"new management",
          "client_secret":"new secret","api_key":"new api key"})",
       [](CloudConfig& c) {
         c.ManagementURL = "https://other.example";
         c.ManagementAPIKey = "new management";
         c.ClientSecret = "new secret";
         c.APIKey = "new api key";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CloudConfig expected = Settings();
    c.expect(expected);
    auto changed = Send("PATCH", "/api/v5/config", c.body);
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, R"({"status":"config updated"})");
    auto now = Settings();
    EXPECT_EQ(storage::ValuesOf(now), storage::ValuesOf(expected));
  }
}

TEST_P(SettingsApiTest, ABodyThatCannotBeReadChangesNothing) {
  const char* bodies[] = {
      "not json",
      R"([{"base_url":"x"}])",
      R"({"base_url":5})",
      R"({"use_oauth":"yes"})",
      R"({"api_key":{"a":1},"base_url":"http://x"})",
      "",
      R"({"base_url":"http://x")",
  };
  const CloudConfig before = Settings();
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto changed = Send("PATCH", "/api/v5/config", body);
    EXPECT_EQ(changed.status, 500) << changed.body;
    EXPECT_EQ(changed.body, R"({"message":"internal server error","status":500})");
    EXPECT_EQ(storage::ValuesOf(Settings()), storage::ValuesOf(before));
  }
}

TEST_P(SettingsApiTest, AChangedSharedKeyAndAddressAreUsedByTheVeryNextServiceRequest) {
  testing::FakeLicensingService other("test-api-key", "rotated shared key");
  other.Answer("activate_license", "K-1", 200, testing::ActivationAnswer(21, "prod", "K-1").dump());
  ASSERT_EQ(Send("PATCH", "/api/v5/config", json{{"base_url", other.base_url()}}.dump()).status,
            200);
  // Signed with the old key, the request is refused by the service.
  auto refused = Send("POST", "/api/v5/license", R"({"product":"prod","license_key":"K-1"})");
  EXPECT_EQ(refused.status, 400) << refused.body;

  ASSERT_EQ(Send("PATCH", "/api/v5/config", R"({"shared_key":"rotated shared key"})").status, 200);
  EXPECT_EQ(Send("GET", "/api/v5/config").Json()["SharedKey"], "");
  auto added = Send("POST", "/api/v5/license", R"({"product":"prod","license_key":"K-1"})");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(other.requests("activate_license").size(), 2u);
}

TEST_P(SettingsApiTest, SettingsNeedAnAdministrator) {
  ASSERT_EQ(Send("POST", "/api/v5/auth/users",
                 R"({"username":"reader","password":"reader secret","role":"user"})")
                .status,
            201);
  auto login =
      Send("POST", "/api/v5/auth/login", R"({"username":"reader","password":"reader secret"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const httplib::Headers user = {
      {"Authorization", "Bearer " + login.Json()["token"].get<std::string>()}};
  const httplib::Headers none;
  const CloudConfig before = Settings();
  // A user is refused with 403, a request without a token with 400 missing_headers.
  for (auto [headers, status] : {std::pair{&user, 403}, std::pair{&none, 400}}) {
    EXPECT_EQ(Send("GET", "/api/v5/config", "", *headers).status, status);
    EXPECT_EQ(Send("PATCH", "/api/v5/config", R"({"base_url":"http://x"})", *headers).status,
              status);
    EXPECT_EQ(Send("POST", "/api/v5/sync", R"({"enabled":true})", *headers).status, status);
    EXPECT_EQ(Send("POST", "/api/v5/sync/trigger", "", *headers).status, status);
  }
  EXPECT_EQ(storage::ValuesOf(Settings()), storage::ValuesOf(before));
  // Reading the schedule is a client's right (user checks are lifted on this server).
  EXPECT_EQ(Send("GET", "/api/v5/sync", "", none).status, 200);
}

TEST_P(SettingsApiTest, WithoutASettingsRowReadsAnswerNotFound) {
  ASSERT_TRUE(storage().DeleteWhere(storage::tables::CloudConfigs(), "id = ?", {std::int64_t{1}}));
  for (const char* path : {"/api/v5/config", "/api/v5/sync"}) {
    auto read = Send("GET", path);
    EXPECT_EQ(read.status, 400) << path;
    EXPECT_EQ(read.Json().value("code", ""), "not_found");
    EXPECT_EQ(read.Json().value("message", ""), "cloud config is not stored in database");
  }
  // A change without a row writes nothing and still succeeds.
  EXPECT_EQ(Send("PATCH", "/api/v5/config", R"({"base_url":"http://x"})").status, 200);
  EXPECT_FALSE(storage().LoadCloudConfig().has_value());
}

// ---- the synchronisation schedule

TEST_P(SettingsApiTest, TheScheduleIsSetAndReadBack) {
  ASSERT_NE(server_->StartScheduler(), nullptr);
  struct Case {
    const char* body;
    int status;
    const char* answer;
    const char* then;  // GET /api/v5/sync afterwards
  };
  const char* kUnreadable = R"({"message":"enabeled field is required","status":"error"})";
  const char* kInternal = R"({"message":"internal server error","status":500})";
  const Case cases[] = {
      {R"({"minutes":30})", 400, kUnreadable, R"({"enabled":false,"minutes":30,"hours":2})"},
      {"not json", 400, kUnreadable, R"({"enabled":false,"minutes":30,"hours":2})"},
      {R"({"enabled":"yes"})", 400, kUnreadable, R"({"enabled":false,"minutes":30,"hours":2})"},
      {R"({"enabled":true})", 200, R"("sync enabled")",
       R"({"enabled":true,"minutes":0,"hours":1})"},
      {R"({"enabled":true,"hours":0,"minutes":3})", 500, kInternal,
       R"({"enabled":true,"minutes":0,"hours":1})"},
      {R"({"enabled":true,"hours":24,"minutes":1})", 500, kInternal,
       R"({"enabled":true,"minutes":0,"hours":1})"},
      {R"({"enabled":true,"hours":0,"minutes":60})", 500, kInternal,
       R"({"enabled":true,"minutes":0,"hours":1})"},
      {R"({"enabled":true,"hours":-1,"minutes":30})", 500, kInternal,
       R"({"enabled":true,"minutes":0,"hours":1})"},
      {R"({"enabled":true,"hours":9223372036854775807,"minutes":0})", 500, kInternal,
       R"({"enabled":true,"minutes":0,"hours":1})"},
      {R"({"enabled":true,"hours":24,"minutes":0})", 200, R"("sync enabled")",
       R"({"enabled":true,"minutes":0,"hours":24})"},
      {R"({"enabled":true,"minutes":5})", 200, R"("sync enabled")",
       R"({"enabled":true,"minutes":5,"hours":0})"},
      {R"({"enabled":false,"hours":3})", 200, R"("sync disabled")",
       R"({"enabled":false,"minutes":5,"hours":0})"},
      {R"({"enabled":false})", 200, R"("sync disabled")",
       R"({"enabled":false,"minutes":5,"hours":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto set = Send("POST", "/api/v5/sync", c.body);
    EXPECT_EQ(set.status, c.status) << set.body;
    EXPECT_EQ(json::parse(set.body), json::parse(c.answer));
    EXPECT_EQ(Send("GET", "/api/v5/sync").body, nlohmann::ordered_json::parse(c.then).dump());
  }
}

TEST_P(SettingsApiTest, TheSyncJobRunsAtItsIntervalAndAtTheNewOneAfterAChange) {
  Store(testing::MakeConsumptionLicense(21, "", 0));
  service_.Answer("check_license", "", 200, testing::ActivationAnswer(21, "prod", "KEY-21").dump());
  auto* cron = server_->StartScheduler();
  ASSERT_NE(cron, nullptr);
  EXPECT_FALSE(cron->SyncEnabled());

  // Every 7 minutes, counted from now.
  ASSERT_EQ(Send("POST", "/api/v5/sync", R"({"enabled":true,"minutes":7})").status, 200);
  EXPECT_TRUE(cron->SyncEnabled());
  clock().Advance(std::chrono::minutes(6));
  clock().Advance(std::chrono::seconds(59));
  AwaitRuns(*cron, "check_license", 0);
  clock().Advance(std::chrono::seconds(1));
  AwaitRuns(*cron, "check_license", 1);

  // Every 10 minutes on the clock from now on: 12:10 is the next; the 7-minute job is gone.
  ASSERT_EQ(Send("POST", "/api/v5/sync", R"({"enabled":true,"minutes":10})").status, 200);
  clock().Set(At(1799150400 + 10 * 60 - 1));  // 12:09:59
  AwaitRuns(*cron, "check_license", 1);
  clock().Set(At(1799150400 + 10 * 60));
  AwaitRuns(*cron, "check_license", 2);
  clock().Set(At(1799150400 + 14 * 60));  // when the old job would have run again
  AwaitRuns(*cron, "check_license", 2);

  ASSERT_EQ(Send("POST", "/api/v5/sync", R"({"enabled":false})").status, 200);
  EXPECT_FALSE(cron->SyncEnabled());
  clock().Set(At(1799150400 + 20 * 60));
  AwaitRuns(*cron, "check_license", 2);
}

TEST_P(SettingsApiTest, AStoredZeroIntervalStartsHourlyAndIsStored) {
  ASSERT_TRUE(storage().UpdateCloudConfigFields({{"disable_sync", false},
                                                 {"sync_interval_hours", std::int64_t{0}},
                                                 {"sync_interval_minutes", std::int64_t{0}}}));
  auto* cron = server_->StartScheduler();
  ASSERT_NE(cron, nullptr);
  EXPECT_TRUE(cron->SyncEnabled());
  EXPECT_EQ(Send("GET", "/api/v5/sync").body, R"({"enabled":true,"minutes":0,"hours":1})");
}

TEST_P(SettingsApiTest, ATriggerDuringAScheduledPassReportsNothingTwice) {
  Store(testing::MakeConsumptionLicense(21, "", 10, 5));
  service_.Answer("check_license", "", 200, testing::ActivationAnswer(21, "prod", "KEY-21").dump());
  // The scheduled pass's report takes a while at the service.
  service_.Fail(testing::Failure::kSlow, "add_consumption", 1, std::chrono::milliseconds(700));
  auto* cron = server_->StartScheduler();
  ASSERT_NE(cron, nullptr);
  ASSERT_EQ(Send("POST", "/api/v5/sync", R"({"enabled":true,"minutes":7})").status, 200);
  clock().Advance(std::chrono::minutes(7));
  ASSERT_TRUE(service_.AwaitAttempts("add_consumption", 1));
  ASSERT_EQ(service_.attempts("add_consumption"), 1);

  auto triggered = Send("POST", "/api/v5/sync/trigger");
  EXPECT_EQ(triggered.status, 200) << triggered.body;
  AwaitRuns(*cron, "check_license", 2);
  auto reported = service_.requests("add_consumption");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].json["consumptions"], 5);
  EXPECT_EQ(Stored(21).LocalConsumptions, 0);
}

// ---- consumption resets

TEST_P(SettingsApiTest, EachResetJobSelectsItsPeriodAtLocalMidnightAcrossTheClockChange) {
  // Totals of 10, 20, ... so that every reset sends something; "annual" is not a period.
  Store(testing::MakeConsumptionLicense(1, "daily", 10, 1));
  Store(testing::MakeConsumptionLicense(2, "weekly", 20));
  Store(testing::MakeConsumptionLicense(3, "monthly", 30));
  Store(testing::MakeConsumptionLicense(4, "annualy", 40));
  Store(testing::MakeConsumptionLicense(5, "annual", 50));
  Store(testing::MakeConsumptionLicense(6, "", 60));
  clock().Set(At(1806148800));  // Saturday 2027-03-27 13:00 CET
  auto* cron = server_->StartScheduler();
  ASSERT_NE(cron, nullptr);

  clock().Set(At(1806188399));  // 23:59:59 CET
  AwaitRuns(*cron, "add_consumption", 0);
  clock().Advance(std::chrono::seconds(1));  // Sunday 00:00 CET: the daily and weekly jobs
  AwaitRuns(*cron, "add_consumption", 2);
  EXPECT_EQ(Reported(), (std::map<std::string, std::int64_t>{{"KEY-1", -10}, {"KEY-2", -20}}));
  auto daily = Stored(1);
  EXPECT_EQ(daily.LocalConsumptions, 0);
  EXPECT_EQ(daily.TotalConsumptions, 0);
  EXPECT_EQ(Stored(3).TotalConsumptions, 30);

  // Summer time began at 02:00: Monday's midnight is 22:00 UTC, an hour earlier than Sunday's.
  service_.clear();
  service_.Answer("add_consumption", "", 200, R"({"total_consumptions":0})");
  Store(testing::MakeConsumptionLicense(1, "daily", 15));
  // Unreported local consumption is dropped by a reset: only the total is offset.
  ASSERT_EQ(Send("POST", "/api/v5/license/1/consumption/add", R"({"consumptions":4})").status, 200);
  clock().Set(At(1806271199));  // Sunday 23:59:59 CEST
  AwaitRuns(*cron, "add_consumption", 0);
  clock().Advance(std::chrono::seconds(1));
  AwaitRuns(*cron, "add_consumption", 1);
  EXPECT_EQ(Reported(), (std::map<std::string, std::int64_t>{{"KEY-1", -15}}));
  EXPECT_EQ(Stored(1).LocalConsumptions, 0);
}

TEST_P(SettingsApiTest, OnTheFirstOfJanuaryTheDailyMonthlyAndAnnualJobsRun) {
  Store(testing::MakeConsumptionLicense(1, "daily", 10));
  Store(testing::MakeConsumptionLicense(2, "weekly", 20));
  Store(testing::MakeConsumptionLicense(3, "monthly", 30));
  Store(testing::MakeConsumptionLicense(4, "annualy", 40));
  Store(testing::MakeConsumptionLicense(5, "annual", 50));
  clock().Set(At(1830293999));  // Friday 2027-12-31 23:59:59 CET
  auto* cron = server_->StartScheduler();
  ASSERT_NE(cron, nullptr);
  clock().Advance(std::chrono::seconds(1));  // Saturday 1 January 2028, 00:00 CET
  AwaitRuns(*cron, "add_consumption", 3);
  EXPECT_EQ(Reported(),
            (std::map<std::string, std::int64_t>{{"KEY-1", -10}, {"KEY-3", -30}, {"KEY-4", -40}}));
  EXPECT_EQ(Stored(5).TotalConsumptions, 50);
}

TEST_P(SettingsApiTest, TheDailyJobSynchronisesFirstWhenSynchronisationIsOn) {
  Store(testing::MakeConsumptionLicense(1, "daily", 10, 3));
  json check = testing::ActivationAnswer(1, "prod", "KEY-1");
  check["license_type"] = "consumption";
  check["consumption_period"] = "daily";
  check["allow_negative_consumptions"] = true;
  check["max_consumptions"] = 1000;
  check["total_consumptions"] = 13;
  service_.Answer("check_license", "", 200, check.dump());
  service_.Answer("add_consumption", "", 200, R"({"total_consumptions":13})");
  ASSERT_TRUE(storage().UpdateCloudConfigFields({{"disable_sync", false}}));
  clock().Set(At(1806188399));  // Saturday 2027-03-27 23:59:59 CET
  auto* cron = server_->StartScheduler();
  ASSERT_NE(cron, nullptr);
  clock().Advance(std::chrono::seconds(1));
  AwaitRuns(*cron, "add_consumption", 2);
  auto reports = service_.requests("add_consumption");
  // The pass reports the 3 local consumptions, then the reset offsets the new total of 13.
  EXPECT_EQ(reports[0].json["consumptions"], 3);
  EXPECT_EQ(reports[0].json["event"], json::array({"consumption_add"}));
  EXPECT_EQ(reports[1].json["consumptions"], -13);
  EXPECT_EQ(reports[1].json["event"], json::array({"offline_floating_consumptions_sync"}));
  EXPECT_EQ(reports[1].json.value("allow_overages", false), false);
  EXPECT_EQ(service_.requests("check_license").size(), 1u);
}

// With a configuration passphrase, credentials sent in the clear are stored encrypted under it.
class SettingsWithPassphraseTest : public SettingsApiTest {
 protected:
  std::string Passphrase() const override { return "passphrase of the settings tests"; }
};

TEST_P(SettingsWithPassphraseTest, CredentialsSentInTheClearAreStoredEncrypted) {
  testing::FakeLicensingService other("rotated api key", "rotated shared key");
  other.Answer("activate_license", "K-1", 200, testing::ActivationAnswer(21, "prod", "K-1").dump());
  auto sealed_api_key = EncryptCredential("rotated api key", Passphrase());
  ASSERT_TRUE(sealed_api_key.has_value());
  auto changed = Send("PATCH", "/api/v5/config",
                      json{{"base_url", other.base_url()},
                           {"api_key", *sealed_api_key},
                           {"shared_key", "rotated shared key"},
                           {"client_secret", "rotated client secret"}}
                          .dump());
  ASSERT_EQ(changed.status, 200) << changed.body;

  auto stored = Settings();
  // Sent encrypted: stored as sent. Sent in the clear: stored encrypted, never in the clear.
  EXPECT_EQ(stored.APIKey, *sealed_api_key);
  for (const std::string* value : {&stored.SharedKey, &stored.ClientSecret}) {
    EXPECT_THAT(*value, ::testing::Not(HasSubstr("rotated")));
    EXPECT_TRUE(ResolveKey(*value, Passphrase()).second) << *value;
  }
  EXPECT_EQ(ResolveKey(stored.SharedKey, Passphrase()).first, "rotated shared key");
  EXPECT_EQ(ResolveKey(stored.ClientSecret, Passphrase()).first, "rotated client secret");
  auto read = Send("GET", "/api/v5/config").Json();
  EXPECT_EQ(read["APIKey"], "");
  EXPECT_EQ(read["SharedKey"], "");
  EXPECT_EQ(read["ClientSecret"], "");

  // The service checks the signature made with the decrypted keys.
  auto added = Send("POST", "/api/v5/license", R"({"product":"prod","license_key":"K-1"})");
  EXPECT_EQ(added.status, 200) << added.body;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SettingsWithPassphraseTest, ::testing::Values(Backend::kSqlite),
                         BackendParamName);

INSTANTIATE_TEST_SUITE_P(Backends, SettingsApiTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);

}  // namespace
}  // namespace quorvel::http
