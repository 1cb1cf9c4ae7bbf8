// The usage history over HTTP on SQLite and PostgreSQL: the figures after registrations and a
// refusal as JSON and CSV, the denials list, the licence list's summary, the refusal of bad
// parameters in the usual envelope, the metrics after a scripted sequence and their token, and
// liveness and readiness. The figures themselves are checked in tests/core/usage_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/api_server.h"

namespace quorvel::http {
namespace {

using testing::Backend;
using testing::BackendParamName;
using json = nlohmann::json;

// The request paths in these tests spell the id out as 7, so changing this constant alone would
// leave them asking for a licence that was never stored.
constexpr std::int64_t kLicense = 7;

class UsageApiTest : public testing::ApiTest {
 protected:
  // Builds the history that the tests below read. The licence has two floating seats and three
  // users register in turn, so ann and bob are granted one each and cy is refused: two grants, one
  // denial, a peak of two. The answers to the posts are not checked here; a wrong outcome shows up
  // in the figures instead.
  void SetUp() override {
    StartServer();
    if (!server_) return;
    clock().Set(*ParseRFC3339("2026-12-16T09:50:00Z"));  // before the token is issued
    LogInAsAdministrator();
    Store(testing::MakeFloatingLicense(kLicense, 2));
    for (const char* user : {"ann", "bob", "cy"}) {
      Post("/api/v5/license/7/user/register", json{{"username", user}}.dump());
    }
  }
};

TEST_P(UsageApiTest, FiguresAsJsonAndCsv) {
  // Exactly one hour, which holds the fixture's 09:50, so a single point comes back. No step is
  // given and the answer reports 1h.
  const std::string range = "from=2026-12-16T09:00:00Z&to=2026-12-16T10:00:00Z";
  auto answer = Get("/api/v5/usage/7?" + range);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Json(), json::parse(R"({"license_id":7,"feature":"","step":"1h","cap":2,
      "points":[{"start":"2026-12-16T09:00:00Z","peak_in_use":2,"grants":2,"denials":1,
                 "consumption":0}]})"));

  // CSV can be asked for by the format parameter or by the Accept header, and both must give the
  // same headers and bytes.
  for (const auto& [path, headers] : std::vector<std::pair<std::string, httplib::Headers>>{
           {"/api/v5/usage/7?" + range + "&format=csv", headers_},
           {"/api/v5/usage/7?" + range, [&] {
              // A copy, so that the Accept header does not stay in headers_ for the other
              // requests.
              auto with = headers_;
              with.emplace("Accept", "text/csv");
              return with;
            }()}}) {
    SCOPED_TRACE(path);
    auto csv = server_->Client().Get(path, headers);
    // The result is empty when no response arrived, so this must hold before it is dereferenced.
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->get_header_value("Content-Disposition"),
              "attachment; filename=\"usage-7-1h.csv\"");
    // The cap stands once at the top of the JSON but is repeated in each CSV row, between the peak
    // and the grants. Rows end in CRLF, the last one included.
    EXPECT_EQ(csv->body,
              "start,peak_in_use,cap,grants,denials,consumption\r\n"
              "2026-12-16T09:00:00Z,2,2,2,1,0\r\n");
  }
}

TEST_P(UsageApiTest, DenialsAndSummary) {
  auto denials = Get("/api/v5/usage/denials?license_id=7");
  ASSERT_EQ(denials.status, 200) << denials.body;
  // The time is that of the fixture's clock, not of the machine, which is what allows an exact
  // comparison.
  EXPECT_EQ(denials.Json(), json::parse(R"([{"time":"2026-12-16T09:50:00Z","license_id":7,
      "feature":"","user":"cy","reason":"floating_not_available"}])"));
  auto summary = Get("/api/v5/usage");
  ASSERT_EQ(summary.status, 200) << summary.body;
  // The refused third user counts neither as in use nor towards the peak.
  EXPECT_EQ(summary.Json(), json::parse(R"([{"license_id":7,"cap":2,"in_use":2,"peak_7d":2}])"));
}

TEST_P(UsageApiTest, BadParametersAreRefusedNamingThem) {
  // Each message starts with the name of the parameter at fault. That holds for the licence id
  // too, although it comes from the path and not from the query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v5/usage/7?step=5m", "step: \"5m\" is not one of 1h, 1d, 1w, 1mo"},
      {"/api/v5/usage/7?from=monday", "from: \"monday\" is not an RFC 3339 time"},
      {"/api/v5/usage/7?format=xml", "format: \"xml\" is not one of json, csv"},
      {"/api/v5/usage/8", "license_id: no licence 8 is stored"},
      {"/api/v5/usage/denials?limit=20000", "limit: 20000 is not between 1 and 10000"},
  };
  for (const auto& [path, message] : cases) {
    ExpectRefusal(Get(path), "invalid_parameter", message, path);
  }
  // Administrators only: without a token the route answers as every guarded route does.
  EXPECT_EQ(Get("/api/v5/usage/7", httplib::Headers{}).Json(),
            json::parse(R"({"status":400,"code":"missing_headers","message":"missing token"})"));
}

// The exposition's lines that start with `name{` or `name ` (the samples of one metric).
std::vector<std::string> Samples(const std::string& text, const std::string& name) {
  std::vector<std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The character after the name matters: a bare prefix test for quorvel_license_seats would
    // also pick up quorvel_license_seats_used. The # HELP and # TYPE lines start with a hash and
    // so never match.
    if (line.starts_with(name + "{") || line.starts_with(name + " ")) samples.push_back(line);
  }
  return samples;
}

TEST_P(UsageApiTest, MetricsAfterRegistrationsARefusalAndAConsumption) {
  // Giving a seat back separates the gauge from the counter: seats used falls from 2 to 1, while
  // the grants total stays at 2.
  Post("/api/v5/license/7/user/unregister", json{{"username", "bob"}}.dump());
  auto scraped = server_->Client().Get("/metrics");
  ASSERT_TRUE(scraped);
  ASSERT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = scraped->body;
  // The whole list of samples is compared for each name, so an extra label set fails as well as a
  // missing one. The sync failures sample has no labels and must be present even while it is 0.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"quorvel_license_seats", {R"(quorvel_license_seats{license_id="7",product="prod"} 2)"}},
      {"quorvel_license_seats_used",
       {R"(quorvel_license_seats_used{license_id="7",product="prod"} 1)"}},
      {"quorvel_seat_grants_total", {R"(quorvel_seat_grants_total{license_id="7"} 2)"}},
      {"quorvel_seat_denials_total",
       {R"(quorvel_seat_denials_total{license_id="7",reason="floating_not_available"} 1)"}},
      {"quorvel_sync_failures_total", {"quorvel_sync_failures_total 0"}},
  };
  for (const auto& [name, samples] : expected) EXPECT_EQ(Samples(text, name), samples) << name;
  const auto requests = Samples(text, "quorvel_http_requests_total");
  // The route label holds the pattern with :id rather than the id requested, so requests for
  // different licences share one series. Two registrations ended in 200 (ann, bob) and one in 400
  // (cy).
  const std::string register_route = R"(route="/api/v5/license/:id/user/register",method="POST")";
  EXPECT_NE(std::ranges::find(
                requests, "quorvel_http_requests_total{" + register_route + R"(,code="200"} 2)"),
            requests.end())
      << text;
  EXPECT_NE(std::ranges::find(
                requests, "quorvel_http_requests_total{" + register_route + R"(,code="400"} 1)"),
            requests.end());
  // Only the type lines are looked for, because the values of these metrics differ from run to
  // run.
  for (const char* present :
       {"# TYPE quorvel_db_transaction_duration_seconds histogram",
        "# TYPE quorvel_http_request_duration_seconds histogram", "# TYPE quorvel_build_info gauge",
        "# TYPE process_resident_memory_bytes gauge", "# TYPE process_open_fds gauge",
        "# TYPE process_cpu_seconds_total counter", "# TYPE process_start_time_seconds gauge"}) {
    EXPECT_NE(text.find(present), std::string::npos) << present;
  }
  // This searches the entire text, so a metric name, label or help line that merely contains these
  // three letters would fail it too.
  EXPECT_EQ(text.find("ann"), std::string::npos) << "a user name in the metrics";
}

TEST_P(UsageApiTest, ReadinessNamesWhatFails) {
  // Sends a new request at each call, since the answer is expected to change as the test goes on.
  // The empty headers show that no token is needed.
  auto ready = [&] { return Get("/readyz", httplib::Headers{}); };
  EXPECT_EQ(Get("/healthz", httplib::Headers{}).Json(), json::parse(R"({"status":"ok"})"));
  EXPECT_EQ(ready().Json(), json::parse(R"({"status":"unavailable","failing":"scheduler"})"));
  SaveServiceSettings();
  ASSERT_NE(server_->StartScheduler(), nullptr);
  EXPECT_EQ(ready().status, 200);
  EXPECT_EQ(ready().Json(), json::parse(R"({"status":"ok"})"));
  // Comes last because nothing reopens the database. The scheduler has been started by now, so the
  // database is the only thing left to be named.
  ASSERT_TRUE(storage().DB->Close());
  EXPECT_EQ(ready().status, 503);
  EXPECT_EQ(ready().Json(), json::parse(R"({"status":"unavailable","failing":"database"})"));
}

// Has no SetUp of its own, because the token must be in the configuration before the server
// starts, whereas UsageApiTest starts its server without one.
class MetricsTokenTest : public testing::ApiTest {};

TEST_P(MetricsTokenTest, AScrapeCarriesTheConfiguredToken) {
  StartServer([](ServerConfig& config) { config.MetricsToken = "scrape secret"; });
  if (!server_) return;
  // The third case sends the right secret without the Bearer scheme and is still refused. The
  // secret contains a space, so the last case passes only if everything after the scheme is
  // compared, not just the next word.
  const std::vector<std::pair<httplib::Headers, int>> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer another"}}, 401},
      {{{"Authorization", "scrape secret"}}, 401},
      {{{"Authorization", "Bearer scrape secret"}}, 200},
  };
  for (const auto& [headers, status] : cases) {
    auto scraped = server_->Client().Get("/metrics", headers);
    ASSERT_TRUE(scraped);
    EXPECT_EQ(scraped->status, status);
    if (status == 401) {
      EXPECT_EQ(nlohmann::json::parse(scraped->body)["code"], "invalid_credentials");
    } else {
      EXPECT_NE(scraped->body.find("quorvel_build_info{version="), std::string::npos);
    }
  }
}

// The token cases run on SQLite alone, while the usage tests run on both backends and must give
// identical text on each.
INSTANTIATE_TEST_SUITE_P(Backends, MetricsTokenTest, ::testing::Values(Backend::kSqlite),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Backends, UsageApiTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);

}  // namespace
}  // namespace quorvel::http
