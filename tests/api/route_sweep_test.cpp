// Sweeps over every route of the route table, so that a route added later cannot be forgotten:
// each failure a handler answers is written to the application log under the request's tag, and
// each answer object the server builds itself lists its keys in alphabetical order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/log.h"
#include "http/routes.h"
#include "support/api_server.h"
#include "support/fake_service.h"
#include "support/offline_texts.h"
#include "support/temp_dir.h"

namespace quorvel::http {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing::Answer;
using testing::Backend;

// An ID the sweeps use where a record must not exist. The user, bundle and usage paths in the
// tables, and the log line expected further down, spell 424242 out as text, so a new value has to
// be changed there too.
constexpr std::int64_t kUnknown = 424242;

// One request: a JSON body, or a multipart form with the file `upload` in its part "file".
struct Call {
  // Chosen between GET, DELETE and PATCH by Send; another value is sent as POST, and so is a call
  // with an upload, whatever stands here.
  std::string method;
  std::string path;  // may carry a query
  // Sent as application/json. Send leaves it out for a GET and for a multipart upload.
  std::string body;
  // Being non-empty is what selects the multipart form, so an empty file cannot be sent this way.
  std::string upload;
  httplib::Headers headers;  // the administrator's token is added unless these name one
};

// Declared ahead because Prepare takes the fixture by reference, while the fixture's own
// definition comes later.
class RouteSweep;
using Prepare = std::function<void(RouteSweep&)>;

// One row of a sweep table. The answer sweep runs `setup` on the started server before it sends
// `call`; the failure sweep never runs it and only looks at whether one is present.
struct Case {
  Prepare setup;  // may be empty
  Call call;
};

using testing::File;
// Builds the path of a license that is not stored: Unknown() gives "/api/v5/license/424242" and
// Unknown("/user/borrow") gives "/api/v5/license/424242/user/borrow".
std::string Unknown(const std::string& rest = "") {
  return "/api/v5/license/" + std::to_string(kUnknown) + rest;
}

// The sweeps loop over the routes inside a single test, so they call Start themselves to get a new
// server per route. Send and the other helpers are public because the setups are free lambdas that
// receive the fixture from outside.
class RouteSweep : public testing::ApiTest {
 protected:
  // A fresh server for each case, with every route's role checked: service settings stored unless
  // `settings` is false.
  void Start(bool settings = true) {
    // Start runs many times on one fixture. Dropping the previous server first means the check
    // below can only pass for a newly started one.
    server_.reset();
    StartServer([](ServerConfig& config) {
      config.DisableUserAuth = false;
      config.JWTSigningKey = "signing key of the route sweep tests, long enough";
    });
    ASSERT_TRUE(server_);
    LogInAsAdministrator();
    if (settings) SaveServiceSettings();
  }

 public:
  // Sends one call to the running server and returns its status and body. HTTP failures come back
  // as ordinary answers, so the caller decides which status it expects.
  Answer Send(const Call& call) {
    auto client = server_->Client();
    // Bounds the wait for an answer, so a handler that does not respond ends as a failed result
    // instead of holding up the sweep.
    client.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers headers = call.headers;
    // A call that brings its own Authorization header keeps it alone. The header container is a
    // multimap, so inserting headers_ as well would send the administrator's token next to "Bearer
    // not-a-token" instead of replacing it, and the case would no longer test a bad token.
    if (headers.find("Authorization") == headers.end())
      headers.insert(headers_.begin(), headers_.end());
    httplib::Result res;
    if (!call.upload.empty()) {
      // The fields are the part name, the content, the file name and the content type.
      httplib::MultipartFormDataItems items = {
          {"file", call.upload, "license.txt", "application/octet-stream"}};
      res = client.Post(call.path, headers, items);
    } else if (call.method == "GET") {
      res = client.Get(call.path, headers);
    } else if (call.method == "DELETE") {
      res = client.Delete(call.path, headers, call.body, "application/json");
    } else if (call.method == "PATCH") {
      res = client.Patch(call.path, headers, call.body, "application/json");
    } else {
      res = client.Post(call.path, headers, call.body, "application/json");
    }
    // Without a response the result holds nothing to dereference, so an empty answer is returned.
    if (!res) return {};
    return {res->status, res->body};
  }
  // Used by the setups that need a stored license or bundle. The file travels in the fourth field
  // of the call, after an empty body.
  void Upload(const std::string& path, const std::string& file) {
    auto answer = Send({"POST", path, "", file});
    ASSERT_EQ(answer.status, 200) << path << ": " << answer.body;
  }
  testing::FakeLicensingService& service() { return service_; }
  testing::TestServer& server() { return *server_; }
};

// Every route of the table, as "METHOD /path".
std::set<std::string> Routes() {
  // The entries keep the route pattern, as in "GET /api/v5/license/:id", so the keys of the tables
  // below must be written with the placeholder and not with a concrete ID. The set also fixes the
  // order in which the sweeps visit the routes.
  std::set<std::string> routes;
  for (const Route& route : RouteTable(nullptr)) routes.insert(route.method + " " + route.path);
  return routes;
}

// A file that cannot be opened reads as an empty string, so a log that was never written shows up
// as a failed substring match.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The loop is driven by the route table and looks each route up in `failing` first, then in
// `never`. A route found in neither fails the test, which is what forces a new route to be entered
// here.
TEST_P(RouteSweep, EveryFailureIsLoggedWithTheRequestTag) {
  // What makes each route fail. A case with `no_settings` runs without stored service settings.
  // Routes that fail only when the database does, or never, say why.
  const Prepare no_settings = [](RouteSweep&) {};
  // The key is the route pattern and the value holds the concrete request. The leading {} is an
  // empty setup, which means that service settings are stored. "not base64!" stands in the upload
  // field and so goes out as a multipart file, whereas "[1]" is a JSON body that parses but is an
  // array.
  const std::map<std::string, Case> failing = {
      {"GET /api/v5/auth/me",
       {{}, {"GET", "/api/v5/auth/me", "", "", {{"Authorization", "Bearer not-a-token"}}}}},
      {"POST /api/v5/auth/login",
       {{}, {"POST", "/api/v5/auth/login", R"({"username":"admin","password":"wrong"})"}}},
      {"POST /api/v5/auth/refresh",
       {{}, {"POST", "/api/v5/auth/refresh", "", "", {{"Authorization", "Bearer not-a-token"}}}}},
      {"POST /api/v5/auth/change-password",
       {{},
        {"POST", "/api/v5/auth/change-password",
         R"({"username":"admin","old_password":"wrong","new_password":"x y z"})"}}},
      {"POST /api/v5/auth/initial-password",
       {{}, {"POST", "/api/v5/auth/initial-password", R"({"password":"again"})"}}},
      {"POST /api/v5/auth/users",
       {{}, {"POST", "/api/v5/auth/users", R"({"username":"eve","password":"","role":"user"})"}}},
      {"DELETE /api/v5/auth/users/:id", {{}, {"DELETE", "/api/v5/auth/users/424242"}}},
      {"GET /api/v5/license/:id", {{}, {"GET", Unknown()}}},
      {"GET /api/v5/license", {{}, {"GET", "/api/v5/license?product=nope"}}},
      {"POST /api/v5/license",
       {{}, {"POST", "/api/v5/license", R"({"product":"prod","license_key":"K-none"})"}}},
      {"DELETE /api/v5/license/:id", {{}, {"DELETE", Unknown()}}},
      {"POST /api/v5/license/offline/update",
       {{}, {"POST", "/api/v5/license/offline/update", "", "not base64!"}}},
      {"POST /api/v5/license/:id/user/register",
       {{}, {"POST", Unknown("/user/register"), R"({"username":"ann"})"}}},
      {"POST /api/v5/license/:id/user/borrow",
       {{}, {"POST", Unknown("/user/borrow"), R"({"username":"ann"})"}}},
      {"POST /api/v5/license/offline/activation/upload",
       {{}, {"POST", "/api/v5/license/offline/activation/upload", "", "not base64!"}}},
      {"POST /api/v5/license/offline/activation/generate",
       {no_settings,
        {"POST", "/api/v5/license/offline/activation/generate",
         R"({"product":"prod","license_key":"K-1"})"}}},
      {"POST /api/v5/license/offline/deactivation/generate",
       {{},
        {"POST", "/api/v5/license/offline/deactivation/generate",
         R"({"product":"prod","license_key":"K-none"})"}}},
      {"POST /api/v5/license/:id/feature/register",
       {{}, {"POST", Unknown("/feature/register"), R"({"username":"ann","feature":"f1"})"}}},
      {"POST /api/v5/license/:id/feature/release",
       {{}, {"POST", Unknown("/feature/release"), R"({"username":"ann","feature":"f1"})"}}},
      {"POST /api/v5/bundle",
       {{}, {"POST", "/api/v5/bundle", R"({"bundle":"suite","license_key":"B-none"})"}}},
      {"DELETE /api/v5/bundle/:id", {{}, {"DELETE", "/api/v5/bundle/424242"}}},
      {"POST /api/v5/bundle/offline/activation/upload",
       {{}, {"POST", "/api/v5/bundle/offline/activation/upload", "", "not base64!"}}},
      {"POST /api/v5/bundle/offline/activation/generate",
       {no_settings,
        {"POST", "/api/v5/bundle/offline/activation/generate",
         R"({"product":"suite","license_key":"B-1"})"}}},
      {"POST /api/v5/bundle/offline/deactivation/generate",
       {{},
        {"POST", "/api/v5/bundle/offline/deactivation/generate",
         R"({"product":"suite","license_key":"B-none"})"}}},
      {"POST /api/v5/bundle/offline/update",
       {{}, {"POST", "/api/v5/bundle/offline/update", "", "not base64!"}}},
      {"GET /api/v5/config", {no_settings, {"GET", "/api/v5/config"}}},
      {"PATCH /api/v5/config", {{}, {"PATCH", "/api/v5/config", "[1]"}}},
      {"POST /api/v5/license/:id/consumption/add",
       {{}, {"POST", Unknown("/consumption/add"), R"({"consumptions":1})"}}},
      {"POST /api/v5/license/:id/consumption/feature/add",
       {{}, {"POST", Unknown("/consumption/feature/add"), R"({"consumptions":1,"feature":"f1"})"}}},
      {"POST /api/v5/sync", {{}, {"POST", "/api/v5/sync", R"({"enabled":true,"hours":2})"}}},
      {"GET /api/v5/sync", {no_settings, {"GET", "/api/v5/sync"}}},
      {"GET /api/v5/usage/denials", {{}, {"GET", "/api/v5/usage/denials?limit=0"}}},
      {"GET /api/v5/usage/:id", {{}, {"GET", "/api/v5/usage/424242"}}},
  };
  // Only the keys are checked; the texts are reasons for the reader and are not printed.
  const std::map<std::string, const char*> never = {
      {"GET /", "serves a fixed page"},
      {"GET /assets/*filepath", "serves fixed files"},
      {"GET /favicon.png", "serves a fixed file"},
      {"GET /swagger/*any", "serves fixed files"},
      {"GET /api/v5/ping", "answers from memory"},
      {"GET /api/v5/health", "answers from memory"},
      {"GET /healthz", "answers from memory"},
      {"GET /readyz", "answers what fails in its body"},
      {"GET /api/v5/usage", "fails only when the database does"},
      {"POST /api/v5/auth/logout", "always succeeds"},
      {"GET /api/v5/auth/users", "fails only when the database does"},
      {"POST /api/v5/license/:id/user/unregister", "fails only when the database does"},
      {"POST /api/v5/license/:id/user/unregister_all", "fails only when the database does"},
      {"GET /api/v5/license/:id/user/", "fails only when the database does"},
      {"POST /api/v5/license/:id/feature/release_all", "fails only when the database does"},
      {"GET /api/v5/license/:id/feature/", "fails only when the database does"},
      {"POST /api/v5/sync/trigger", "logs each licence's failure itself and goes on"},
  };
  for (const std::string& route : Routes()) {
    // Adds the route to the message of a failure in this round, since all routes share one test.
    SCOPED_TRACE(route);
    auto found = failing.find(route);
    if (found == failing.end()) {
      // A non-fatal check, so that one run names all the routes that have no entry.
      EXPECT_TRUE(never.contains(route)) << "no failing request for this route: add one";
      continue;
    }
    const Case& c = found->second;
    // The setup serves purely as a flag here: no_settings does nothing when called but is a
    // non-empty function, so !c.setup is false and the server starts without settings. An ordinary
    // case has an empty function and gets them.
    Start(/*settings=*/!c.setup);
    // A new directory per route, and a log that is directed there only after Start, so the file
    // does not contain lines from the login or from an earlier route that could satisfy the match.
    testing::TempDir logs("route-sweep-log");
    ASSERT_TRUE(log::Setup(log::kNormal, "", (logs.path() / "app.log").string()).has_value());
    auto answer = Send(c.call);
    EXPECT_GE(answer.status, 400) << answer.body;
    // The tag carries the concrete path without its query: "/api/v5/usage/denials?limit=0" is
    // looked up as "/api/v5/usage/denials". With no '?' find returns npos and substr keeps the
    // whole path.
    std::string path = c.call.path.substr(0, c.call.path.find('?'));
    // Read as soon as the answer has arrived, so the error line must have reached the file by
    // then; a logger that held lines back would fail here.
    std::string logged = ReadAll(logs.path() / "app.log");
    // For the denials case this looks for "[ERROR] [GET /api/v5/usage/denials] ", including the
    // closing space that separates the tag from the message.
    EXPECT_THAT(logged, ::testing::HasSubstr("[ERROR] [" + c.call.method + " " + path + "] "))
        << answer.status << " " << answer.body;
    // No stack traces at the normal level.
    EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("[STACK TRACE]")));
    // Takes the log off the file while its directory still exists, because `logs` is destroyed at
    // the end of this round.
    ASSERT_TRUE(log::Setup(log::kNormal, "stderr", "").has_value());
  }
}

// The sweep above checks just the level and the tag; this test pins the rest of the line for two
// failures, one with a concrete ID in its path and one with a query.
TEST_P(RouteSweep, TheErrorLineNamesMessageCodeAndStatus) {
  Start();
  testing::TempDir logs("route-sweep-form");
  ASSERT_TRUE(log::Setup(log::kNormal, "", (logs.path() / "app.log").string()).has_value());
  // The client receives 400 although the logged line says status 404. The two numbers are
  // separate, and both are pinned here.
  EXPECT_EQ(Send({"GET", Unknown()}).status, 400);
  EXPECT_EQ(Send({"GET", "/api/v5/license?product=nope"}).status, 400);
  std::string logged = ReadAll(logs.path() / "app.log");
  // The text is already in memory, so the log can leave the file before the checks run.
  ASSERT_TRUE(log::Setup(log::kNormal, "stderr", "").has_value());
  EXPECT_THAT(logged, ::testing::HasSubstr(
                          "[ERROR] [GET /api/v5/license/424242] License with the provided license "
                          "ID not found (code: license_not_found, status: 404)"));
  // The request had "?product=nope", but the tag ends at the path; the product appears only in the
  // message.
  EXPECT_THAT(logged, ::testing::HasSubstr("[ERROR] [GET /api/v5/license] product `nope` does "
                                           "not exist (code: not_found, status: 404)"));
}

// The keys of an answer object, as written.
std::vector<std::string> KeysOf(const std::string& body) {
  // Stays empty for a body that is not JSON or is not an object, such as an array. Only the
  // outermost keys are collected, not those of nested objects.
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the text. Plain json would sort them while
  // parsing, and the order check would then pass for whatever the server wrote. The last argument
  // turns parse errors into a discarded value instead of an exception.
  ojson parsed = ojson::parse(body, nullptr, false);
  if (!parsed.is_object()) return keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// Sends each listed route a request that succeeds and checks the order of the keys in the raw
// body. A route missing from both `objects` and `not_objects` fails the test, as in the failure
// sweep.
TEST_P(RouteSweep, AnswerObjectsBuiltByTheServerListTheirKeysAlphabetically) {
  // The ID 21 returns in the paths of the unregister_all and release_all cases, and "K-1" in the
  // deactivation request, so these must change together.
  const json licence = testing::LicenseFileEntry(21, "prod", "K-1");
  // Two licenses that share the key "B-1". The delete case addresses the bundle by the ID of the
  // first one, 30.
  const json bundle = json::array(
      {testing::LicenseFileEntry(30, "suite", "B-1"), testing::LicenseFileEntry(31, "a", "B-1")});
  const Prepare stored_licence = [&](RouteSweep& t) {
    t.Upload("/api/v5/license/offline/activation/upload", File(licence));
  };
  // The upload wraps the two entries in an object under "licenses", while the update case further
  // down sends its entries as a bare array.
  const Prepare stored_bundle = [&](RouteSweep& t) {
    t.Upload("/api/v5/bundle/offline/activation/upload", File(json{{"licenses", bundle}}));
  };
  // Prepares the licensing service's answers for both directions, because the delete case first
  // activates the bundle and then removes it.
  const Prepare bundle_at_service = [&](RouteSweep& t) {
    t.service().Answer("activate_bundle", "B-1", 200,
                       json::array({testing::ActivationAnswer(30, "suite", "B-1"),
                                    testing::ActivationAnswer(31, "a", "B-1")})
                           .dump());
    t.service().Answer("deactivate_bundle", "B-1", 200, "{}");
  };
  // Gives the password and delete cases a second user, so that the administrator's own account is
  // left alone. The delete case addresses her as user 2, which relies on the fresh server that
  // each route gets.
  const Prepare user_carol = [](RouteSweep& t) {
    ASSERT_EQ(t.Send({"POST", "/api/v5/auth/users",
                      R"({"username":"carol","password":"carol pw","role":"user"})"})
                  .status,
              201);
  };
  // Same layout as the failure table, but here the setups really run. They store whatever the
  // request needs, for example the license that an update file refers to.
  const std::map<std::string, Case> objects = {
      {"GET /api/v5/ping", {{}, {"GET", "/api/v5/ping"}}},
      {"GET /api/v5/health", {{}, {"GET", "/api/v5/health"}}},
      {"POST /api/v5/auth/login",
       {{}, {"POST", "/api/v5/auth/login", R"({"username":"admin","password":"admin secret"})"}}},
      {"POST /api/v5/auth/refresh", {{}, {"POST", "/api/v5/auth/refresh"}}},
      {"POST /api/v5/auth/change-password",
       {user_carol,
        {"POST", "/api/v5/auth/change-password",
         R"({"username":"carol","old_password":"carol pw","new_password":"new pw"})"}}},
      {"POST /api/v5/auth/logout", {{}, {"POST", "/api/v5/auth/logout"}}},
      {"POST /api/v5/auth/users",
       {{}, {"POST", "/api/v5/auth/users", R"({"username":"eve","password":"pw","role":"user"})"}}},
      {"DELETE /api/v5/auth/users/:id", {user_carol, {"DELETE", "/api/v5/auth/users/2"}}},
      {"POST /api/v5/license",
       {[](RouteSweep& t) {
          // Must be in place before the request, since the activation is answered from what the
          // fake service was given.
          t.service().Answer("activate_license", "K-1", 200,
                             testing::ActivationAnswer(21, "prod", "K-1").dump());
        },
        {"POST", "/api/v5/license", R"({"product":"prod","license_key":"K-1"})"}}},
      {"POST /api/v5/license/offline/update",
       {stored_licence,
        {"POST", "/api/v5/license/offline/update", "", File(testing::UpdateFileEntry(licence))}}},
      {"POST /api/v5/license/:id/user/unregister_all",
       {stored_licence, {"POST", "/api/v5/license/21/user/unregister_all"}}},
      {"POST /api/v5/license/offline/activation/upload",
       {{}, {"POST", "/api/v5/license/offline/activation/upload", "", File(licence)}}},
      {"POST /api/v5/license/offline/activation/generate",
       {{},
        {"POST", "/api/v5/license/offline/activation/generate",
         R"({"product":"prod","license_key":"K-1"})"}}},
      {"POST /api/v5/license/offline/deactivation/generate",
       {stored_licence,
        {"POST", "/api/v5/license/offline/deactivation/generate",
         R"({"product":"prod","license_key":"K-1"})"}}},
      {"POST /api/v5/license/:id/feature/release_all",
       {stored_licence, {"POST", "/api/v5/license/21/feature/release_all", R"({"feature":"f1"})"}}},
      {"POST /api/v5/bundle",
       {bundle_at_service,
        {"POST", "/api/v5/bundle", R"({"bundle":"suite","license_key":"B-1"})"}}},
      {"DELETE /api/v5/bundle/:id",
       {[&](RouteSweep& t) {
          bundle_at_service(t);
          // The bundle is created through the API itself, and the 200 is checked so that a failed
          // activation is reported here and not only as a failed delete.
          ASSERT_EQ(t.Send({"POST", "/api/v5/bundle", R"({"bundle":"suite","license_key":"B-1"})"})
                        .status,
                    200);
        },
        {"DELETE", "/api/v5/bundle/30"}}},
      {"POST /api/v5/bundle/offline/activation/upload",
       {{},
        {"POST", "/api/v5/bundle/offline/activation/upload", "",
         File(json{{"licenses", bundle}})}}},
      {"POST /api/v5/bundle/offline/activation/generate",
       {{},
        {"POST", "/api/v5/bundle/offline/activation/generate",
         R"({"product":"suite","license_key":"B-1"})"}}},
      {"POST /api/v5/bundle/offline/deactivation/generate",
       {stored_bundle,
        {"POST", "/api/v5/bundle/offline/deactivation/generate",
         R"({"product":"suite","license_key":"B-1"})"}}},
      {"POST /api/v5/bundle/offline/update",
       {stored_bundle,
        {"POST", "/api/v5/bundle/offline/update", "",
         File(json::array(
             {testing::UpdateFileEntry(bundle[0]), testing::UpdateFileEntry(bundle[1])}))}}},
      {"PATCH /api/v5/config", {{}, {"PATCH", "/api/v5/config", R"({"BaseURL":"http://x"})"}}},
  };
  // Routes whose answer is a record (written in its field order), a licence document, a text, an
  // empty body or a file.
  const std::set<std::string> not_objects = {
      "GET /",
      "GET /assets/*filepath",
      "GET /favicon.png",
      "GET /swagger/*any",
      "GET /api/v5/auth/me",
      "POST /api/v5/auth/initial-password",
      "GET /api/v5/auth/users",
      "GET /api/v5/license/:id",
      "GET /api/v5/license",
      "DELETE /api/v5/license/:id",
      "POST /api/v5/license/:id/user/register",
      "POST /api/v5/license/:id/user/borrow",
      "POST /api/v5/license/:id/user/unregister",
      "GET /api/v5/license/:id/user/",
      "POST /api/v5/license/:id/feature/register",
      "POST /api/v5/license/:id/feature/release",
      "GET /api/v5/license/:id/feature/",
      "GET /api/v5/config",
      "POST /api/v5/license/:id/consumption/add",
      "POST /api/v5/license/:id/consumption/feature/add",
      "POST /api/v5/sync",
      "GET /api/v5/sync",
      "POST /api/v5/sync/trigger",
      // The usage answers keep the order of keys their documentation gives.
      "GET /api/v5/usage",
      "GET /api/v5/usage/:id",
      "GET /api/v5/usage/denials",
      // One fixed key each.
      "GET /healthz",
      "GET /readyz",
  };
  for (const std::string& route : Routes()) {
    SCOPED_TRACE(route);
    auto found = objects.find(route);
    if (found == objects.end()) {
      EXPECT_TRUE(not_objects.contains(route)) << "no request for this route's answer: add one";
      continue;
    }
    // The fake service outlives the server restarts in this loop, so what an earlier route
    // prepared is cleared. This has to come before the setup, which adds the answers for the
    // current route.
    service_.clear();
    Start();
    const Case& c = found->second;
    // Runs after Start because setups send requests to the server. Calling an empty std::function
    // would throw, hence the test.
    if (c.setup) c.setup(*this);
    auto answer = Send(c.call);
    ASSERT_LT(answer.status, 300) << answer.body;
    auto keys = KeysOf(answer.body);
    // An empty list counts as sorted, so without this check a body that is not an object, or has
    // no keys, would pass unnoticed.
    ASSERT_FALSE(keys.empty()) << answer.body;
    // Strings compare by character code, so capitals come before small letters and '_' before
    // small letters: "license_key" has to stand ahead of "licenses".
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << answer.body;
  }
}

// The TEST_P bodies run once for each value listed here, so another backend in the list would
// repeat all three tests for it.
INSTANTIATE_TEST_SUITE_P(Sqlite, RouteSweep, ::testing::Values(Backend::kSqlite),
                         testing::BackendParamName);

}  // namespace
}  // namespace quorvel::http
