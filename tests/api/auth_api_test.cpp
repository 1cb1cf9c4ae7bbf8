// Operators over HTTP on SQLite and PostgreSQL: the first administrator, login and renewal, logout,
// the role check in front of every guarded route, and the account endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/log.h"
#include "base/time.h"
#include "core/tokens.h"
#include "http/routes.h"
#include "support/api_server.h"
#include "support/temp_dir.h"
#include "support/tokens.h"

namespace quorvel::http {
namespace {

using testing::Backend;
using testing::BackendParamName;
using ::testing::HasSubstr;

// The default signing key of the server under test. Tests also pass it to SignedWith and
// MakeToken, so that a hand-made token can match the server's signature and be refused for another
// reason, such as its expiry.
constexpr const char* kKey = "signing key of the api tests";

// What a test can change about its server. Designated initialisers override one field and keep the
// rest, as in START({.base_path = "lic/"}).
struct Options {
  std::string base_path = "/";
  bool disable_user_auth = false;
  std::string signing_key = kKey;
};

// Starts a server per test and talks to it over HTTP. The request helpers hand back an
// httplib::Result, which is false when no answer came, so it has to be checked before it is
// dereferenced.
class AuthApiTest : public testing::ApiTest {
 protected:
  // Gives no result of its own: whether there is a server afterwards is told by Ready(). Tests go
  // through the START macro, which checks that.
  void Start(const Options& options = {}) {
    StartServer([&](ServerConfig& config) {
      config.BasePath = options.base_path;
      config.DisableUserAuth = options.disable_user_auth;
      config.JWTSigningKey = options.signing_key;
    });
  }
  bool Ready() const { return server_ != nullptr; }
  // The server's clock, in whole seconds: it stands still unless a test moves it.
  std::int64_t NowSeconds() const {
    return server_->clock().Now().seconds.time_since_epoch().count();
  }

  // Sends just the headers passed in. A cookie set by an earlier answer is not replayed, so a test
  // that wants to be known to the server passes its token on each call.
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    return server_->Client().Get(path, headers);
  }
  // The body is labelled as JSON even where a test sends something unreadable, so such a request
  // differs from a good one in its body alone.
  httplib::Result Post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) {
    return server_->Client().Post(path, headers, body, "application/json");
  }
  httplib::Result Delete(const std::string& path, const httplib::Headers& headers = {}) {
    return server_->Client().Delete(path, headers);
  }

  static httplib::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  // The cookie name has to be the one the server sets, which the Set-Cookie expectations below
  // spell out as "token=".
  static httplib::Headers Cookie(const std::string& token) {
    return {{"Cookie", "token=" + token}};
  }

  // Logs in over HTTP and gives the token. A failure is recorded without ending the test, because
  // gtest's ASSERT macros need a function returning void; the caller then goes on with an empty
  // token.
  std::string Login(const std::string& username, const std::string& password) {
    auto res = Post("/api/v5/auth/login",
                    nlohmann::json{{"username", username}, {"password", password}}.dump());
    EXPECT_TRUE(res);
    if (!res || res->status != 200) {
      ADD_FAILURE() << "login of " << username << ": " << (res ? res->body : "no answer");
      return {};
    }
    return nlohmann::json::parse(res->body)["token"].get<std::string>();
  }

  // The first administrator "admin" (password "admin secret") and its token.
  std::string InitialiseAndLogin() {
    // Works once per server: when an administrator exists, this route answers 401 and the
    // expectation below fails.
    auto res = Post("/api/v5/auth/initial-password", R"({"password":"admin secret"})");
    EXPECT_TRUE(res && res->status == 200);
    return Login("admin", "admin secret");
  }

  // Creates the account through the guarded endpoint, so it needs an administrator's token. The
  // ASSERTs leave this helper only; the calling test continues after a failure.
  void CreateAccount(const std::string& admin_token, const std::string& username,
                     const std::string& role, const std::string& password = "pw") {
    auto res =
        Post("/api/v5/auth/users",
             nlohmann::json{{"username", username}, {"password", password}, {"role", role}}.dump(),
             Bearer(admin_token));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
  }
};

// A macro, because the `return` has to leave the test body itself; without it a test would go on
// to use a null server_. It is variadic so that commas inside a braced Options initialiser do not
// split the argument. It expands to several statements and cannot be the body of an unbraced `if`.
#define START(...)    \
  Start(__VA_ARGS__); \
  if (!Ready()) return

// Compares the body byte for byte, so member order and spacing count as part of the answer. The
// ASSERT guards the dereferences here but returns only from this helper.
void ExpectAnswer(const httplib::Result& res, int status, const std::string& body) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, body);
}

// Runs along one timeline on the standing clock. A login at T gives a token until T+86400; the
// refresh at T+3600 gives one until T+90000; at T+86400 the first has expired and the second has
// 3600 s left. The steps build on each other and cannot be reordered.
TEST_P(AuthApiTest, FirstAdministratorLogsInRenewsAndLogsOut) {
  START();
  // Has to come before the password is set: the same request without a token answers
  // "Unauthorized" once an administrator exists.
  ExpectAnswer(Get("/api/v5/auth/me"), 401, R"({"error":"Uninitialized"})");

  // An empty password is well-formed input and gets 401, while the unreadable or mistyped bodies
  // after it get 400. None of them may create the administrator, since the valid call that follows
  // still has to succeed.
  ExpectAnswer(Post("/api/v5/auth/initial-password", R"({"password":""})"), 401,
               R"({"error":"password cannot be empty"})");
  for (const char* bad : {R"({"password":5})", "not json", "[]", ""}) {
    ExpectAnswer(Post("/api/v5/auth/initial-password", bad), 400, R"({"error":"Invalid input"})");
  }
  // The answer is a bare JSON string, so the quotes belong to the expected body.
  ExpectAnswer(Post("/api/v5/auth/initial-password", R"({"password":"admin secret"})"), 200,
               R"("password was set")");
  ExpectAnswer(Post("/api/v5/auth/initial-password", R"({"password":"other"})"), 401,
               R"({"error":"Admin user already exists"})");

  // Login.
  ExpectAnswer(Post("/api/v5/auth/login", R"({"username":1,"password":"x"})"), 400,
               R"({"error":"Invalid input"})");
  ExpectAnswer(Post("/api/v5/auth/login", R"({"username":"admin","password":"wrong"})"), 401,
               R"({"error":"Invalid username or password."})");
  ExpectAnswer(Post("/api/v5/auth/login", R"({"username":"nobody","password":"x"})"), 401,
               R"({"error":"user `nobody` does not exist"})");
  // The unknown member "extra" must not make the login fail.
  auto login =
      Post("/api/v5/auth/login", R"({"username":"admin","password":"admin secret","extra":[1,2]})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  // Login hands the token over in the body only. The cookie and the X-Auth-Token headers first
  // appear when "me" renews it.
  EXPECT_FALSE(login->has_header("Set-Cookie"));
  EXPECT_FALSE(login->has_header("X-Auth-Token"));
  auto issued = nlohmann::json::parse(login->body);
  EXPECT_EQ(issued.size(), 3u);
  std::string token = issued["token"];
  std::string expires_at = issued["expires_at"];
  EXPECT_TRUE(expires_at.ends_with("Z")) << expires_at;
  auto expiry = ParseRFC3339(expires_at);
  ASSERT_TRUE(expiry);
  // Exact equality works because the clock stands still between the login and this line; 86400 s
  // is one day.
  EXPECT_EQ(expiry->seconds.time_since_epoch().count(), NowSeconds() + 86400);
  EXPECT_EQ(issued["expires_in"].get<double>(), 86400);
  // Opens the token without the server's help: the signature has to verify with kKey, and the exp
  // claim has to be the instant the body gave as expires_at.
  auto decoded = testing::DecodeToken(token);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(testing::SignedWith(token, kKey));
  EXPECT_EQ(nlohmann::json::parse(decoded->claims).value("exp", 0),
            expiry->seconds.time_since_epoch().count());

  // "me" answers the renewed claims and renews the token: headers and cookie.
  auto me = Get("/api/v5/auth/me", Bearer(token));
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200) << me->body;
  // ordered_json keeps the members in the order they were sent; plain nlohmann::json sorts them by
  // name, and the check of the key order below would then compare the wrong sequence.
  auto claims = nlohmann::ordered_json::parse(me->body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : claims.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "role", "exp", "iat"}));
  EXPECT_EQ(claims["id"], 1);
  EXPECT_EQ(claims["username"], "admin");
  EXPECT_EQ(claims["role"], "admin");
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 86400);
  std::string renewed = me->get_header_value("X-Auth-Token");
  ASSERT_FALSE(renewed.empty());
  // Max-Age equals the token's lifetime, so the cookie and the token in it end together. The path
  // is "/" because this test keeps the default base_path.
  EXPECT_EQ(me->get_header_value("Set-Cookie"),
            "token=" + renewed + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");
  auto renewed_expiry = ParseRFC3339(me->get_header_value("X-Auth-Token-Expiry"));
  ASSERT_TRUE(renewed_expiry) << me->get_header_value("X-Auth-Token-Expiry");
  EXPECT_EQ(renewed_expiry->seconds.time_since_epoch().count(), claims["exp"]);

  // The cookie alone is enough; "Bearer " with nothing after it is not a token and the cookie is
  // used instead.
  auto by_cookie = Get("/api/v5/auth/me", Cookie(renewed));
  ASSERT_TRUE(by_cookie);
  EXPECT_EQ(by_cookie->status, 200) << by_cookie->body;
  auto empty_bearer =
      Get("/api/v5/auth/me", {{"Authorization", "Bearer "}, {"Cookie", "token=" + renewed}});
  ASSERT_TRUE(empty_bearer);
  EXPECT_EQ(empty_bearer->status, 200) << empty_bearer->body;
  ExpectAnswer(Get("/api/v5/auth/me"), 401, R"({"error":"Unauthorized"})");

  // Refresh, an hour later: a full day from then.
  server_->clock().Advance(std::chrono::hours(1));
  // Sends the token as a cookie with an empty body: refresh needs nothing but the token.
  auto refresh = Post("/api/v5/auth/refresh", "", Cookie(renewed));
  ASSERT_TRUE(refresh);
  ASSERT_EQ(refresh->status, 200) << refresh->body;
  auto refreshed = nlohmann::json::parse(refresh->body);
  // The body and the headers have to describe the same new token, since a client may read either.
  EXPECT_EQ(refreshed["token"], refresh->get_header_value("X-Auth-Token"));
  EXPECT_EQ(refreshed["expires_at"], refresh->get_header_value("X-Auth-Token-Expiry"));
  EXPECT_EQ(refreshed["expires_in"].get<double>(), 86400);
  auto refreshed_expiry = ParseRFC3339(refreshed["expires_at"].get<std::string>());
  ASSERT_TRUE(refreshed_expiry);
  EXPECT_EQ(refreshed_expiry->seconds.time_since_epoch().count(), NowSeconds() + 86400);

  EXPECT_THAT(refresh->get_header_value("Set-Cookie"),
              HasSubstr("Path=/; Max-Age=86400; HttpOnly; SameSite=Strict"));
  ExpectAnswer(Post("/api/v5/auth/refresh", ""), 401, R"({"error":"Unauthorized"})");

  // Logout clears the cookie, with or without a token; the token itself stays valid.
  for (const httplib::Headers& headers : {Bearer(token), httplib::Headers{}}) {
    auto logout = Post("/api/v5/auth/logout", "", headers);
    ExpectAnswer(logout, 200, R"({"message":"logged out successfully"})");
    // The empty value with Max-Age=0 makes a browser drop the cookie. The path has to equal the
    // one the cookie was set with, or the browser would treat it as a different cookie and keep
    // the old one.
    EXPECT_EQ(logout->get_header_value("Set-Cookie"),
              "token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  }
  auto after = Get("/api/v5/auth/users", Bearer(token));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // A day after the login its token has expired at the role check; the refreshed one has not.
  server_->clock().Advance(std::chrono::hours(23));
  // The clock has moved 1 h + 23 h, so it stands exactly on this token's exp second: a token whose
  // exp equals the current time already counts as expired.
  auto stale = Get("/api/v5/auth/users", Bearer(token));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  EXPECT_THAT(stale->body, HasSubstr(R"("message":"invalid token")"));
  auto fresh = Get("/api/v5/auth/users", Bearer(refreshed["token"].get<std::string>()));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200) << fresh->body;
}

// A prefix given as "lic/" has to become "/lic/" both in the routes and in the cookie path.
TEST_P(AuthApiTest, CookiesLiveUnderTheRoutePrefix) {
  START({.base_path = "lic/"});
  // The requests are written out here because InitialiseAndLogin and Login use paths without the
  // prefix.
  auto res = Post("/lic/api/v5/auth/initial-password", R"({"password":"admin secret"})");
  ASSERT_TRUE(res && res->status == 200);
  auto login = Post("/lic/api/v5/auth/login", R"({"username":"admin","password":"admin secret"})");
  ASSERT_TRUE(login && login->status == 200);
  std::string token = nlohmann::json::parse(login->body)["token"];

  auto me = Get("/lic/api/v5/auth/me", Bearer(token));
  ASSERT_TRUE(me);
  EXPECT_THAT(me->get_header_value("Set-Cookie"),
              HasSubstr("; Path=/lic/; Max-Age=86400; HttpOnly; SameSite=Strict"));
  auto logout = Post("/lic/api/v5/auth/logout", "", Cookie(token));
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->get_header_value("Set-Cookie"),
            "token=; Path=/lic/; Max-Age=0; HttpOnly; SameSite=Strict");
}

// Which check stands in front of a route: none, `user` (admits user and admin) or `admin`.
enum class Guard { kNone, kUser, kAdmin };

// One request and the check expected in front of it. The account id 9999 in the table belongs to
// nobody, so the administrator's DELETE that passes the check removes none of the accounts the
// loop still needs.
struct GuardedRoute {
  const char* method;
  const char* path;
  Guard guard;
};

// Every guarded route of the server, written out here independently of the route table.
const GuardedRoute kGuardedRoutes[] = {
    {"GET", "/api/v5/auth/users", Guard::kAdmin},
    {"POST", "/api/v5/auth/users", Guard::kAdmin},
    {"DELETE", "/api/v5/auth/users/9999", Guard::kAdmin},
    {"GET", "/api/v5/license/7", Guard::kUser},
    {"GET", "/api/v5/license", Guard::kUser},
    {"POST", "/api/v5/license", Guard::kAdmin},
    {"DELETE", "/api/v5/license/7", Guard::kAdmin},
    {"POST", "/api/v5/license/offline/update", Guard::kAdmin},
    {"POST", "/api/v5/license/7/user/register", Guard::kUser},
    {"POST", "/api/v5/license/7/user/borrow", Guard::kUser},
    {"POST", "/api/v5/license/7/user/unregister", Guard::kUser},
    {"POST", "/api/v5/license/7/user/unregister_all", Guard::kAdmin},
    {"GET", "/api/v5/license/7/user/", Guard::kUser},
    {"POST", "/api/v5/license/offline/activation/upload", Guard::kAdmin},
    {"POST", "/api/v5/license/offline/activation/generate", Guard::kAdmin},
    {"POST", "/api/v5/license/offline/deactivation/generate", Guard::kAdmin},
    {"POST", "/api/v5/license/7/feature/register", Guard::kUser},
    {"POST", "/api/v5/license/7/feature/release", Guard::kUser},
    {"POST", "/api/v5/license/7/feature/release_all", Guard::kAdmin},
    {"GET", "/api/v5/license/7/feature/", Guard::kUser},
    {"POST", "/api/v5/bundle", Guard::kAdmin},
    {"DELETE", "/api/v5/bundle/7", Guard::kAdmin},
    {"POST", "/api/v5/bundle/offline/activation/upload", Guard::kAdmin},
    {"POST", "/api/v5/bundle/offline/activation/generate", Guard::kAdmin},
    {"POST", "/api/v5/bundle/offline/deactivation/generate", Guard::kAdmin},
    {"POST", "/api/v5/bundle/offline/update", Guard::kAdmin},
    {"GET", "/api/v5/config", Guard::kAdmin},
    {"PATCH", "/api/v5/config", Guard::kAdmin},
    {"POST", "/api/v5/license/7/consumption/add", Guard::kUser},
    {"POST", "/api/v5/license/7/consumption/feature/add", Guard::kUser},
    {"POST", "/api/v5/sync", Guard::kAdmin},
    {"GET", "/api/v5/sync", Guard::kUser},
    {"POST", "/api/v5/sync/trigger", Guard::kAdmin},
};

// The routes that read the token themselves, or none at all.
const GuardedRoute kOpenRoutes[] = {
    {"GET", "/api/v5/ping", Guard::kNone},
    {"GET", "/api/v5/auth/me", Guard::kNone},
    {"POST", "/api/v5/auth/login", Guard::kNone},
    {"POST", "/api/v5/auth/refresh", Guard::kNone},
    {"POST", "/api/v5/auth/change-password", Guard::kNone},
    {"POST", "/api/v5/auth/initial-password", Guard::kNone},
    {"POST", "/api/v5/auth/logout", Guard::kNone},
};

// Builds the request by hand because the tables hold the method as text, which lets one function
// serve GET, POST, PATCH and DELETE alike.
httplib::Result SendGuarded(const httplib::Client& client, const GuardedRoute& route,
                            const httplib::Headers& headers) {
  httplib::Request req;
  req.method = route.method;
  req.path = route.path;
  req.headers = headers;
  // Readable JSON that names nothing, so a request that passes the check is left to the handler's
  // own validation.
  req.body = "{}";
  req.set_header("Content-Type", "application/json");
  // httplib's send is not const. The cast is well defined because both callers own a client that
  // is not const.
  return const_cast<httplib::Client&>(client).send(req);
}

// True when the answer is one of the role check's.
bool StoppedByRoleCheck(const httplib::Response& res) {
  // Parses without exceptions: a body that is not JSON becomes a discarded value, which is no
  // object, and so counts as the handler's own answer.
  auto body = nlohmann::json::parse(res.body, nullptr, false);
  if (!body.is_object() || !body.contains("code")) return false;
  std::string code = body["code"].is_string() ? body["code"].get<std::string>() : "";
  // Goes by the code and not by the status, because handlers answer with the same statuses. "me"
  // without a token, for instance, gives 401 with {"error":"Unauthorized"}, which has no code and
  // so did not come from the role check.
  return code == "missing_headers" || code == "jwt_token_malformed" || code == "permission_denied";
}

// Sends each of the 33 guarded routes with seven kinds of credentials, 231 requests in all.
// Refusals are compared with the role check's answers; for admitted requests it only matters that
// the role check did not answer.
TEST_P(AuthApiTest, EveryGuardedRouteChecksTheRole) {
  START();
  std::string admin = InitialiseAndLogin();
  CreateAccount(admin, "client", "user");
  std::string user = Login("client", "pw");
  // Account creation and login take a role that is neither "user" nor "admin". The token is
  // therefore valid, and what the routes refuse is the role, with 403 and not 401.
  CreateAccount(admin, "auditor", "auditor");
  std::string other_role = Login("auditor", "pw");
  // The claims copy the real administrator's and have 600 s left, so the signing key is the only
  // thing that can get this token refused.
  std::string foreign = testing::MakeToken(
      R"({"alg":"HS256","typ":"JWT"})",
      Sprintf(R"({"id":1,"username":"admin","role":"admin","exp":%d})", NowSeconds() + 600),
      "another key", EVP_sha256());

  enum class Kind { kNoHeader, kNotBearer, kGarbage, kForeignKey, kOtherRole, kUser, kAdmin };
  struct TokenKind {
    const char* name;
    Kind kind;
    httplib::Headers headers;
  };
  // "not bearer" carries the administrator's valid token behind another scheme, which separates
  // "malformed token" (the header's form) from "invalid token" (the token itself).
  const TokenKind kinds[] = {
      {"no header", Kind::kNoHeader, {}},
      {"not bearer", Kind::kNotBearer, {{"Authorization", "Token " + admin}}},
      {"garbage", Kind::kGarbage, Bearer("not-a-token")},
      {"foreign key", Kind::kForeignKey, Bearer(foreign)},
      {"unknown role", Kind::kOtherRole, Bearer(other_role)},
      {"user", Kind::kUser, Bearer(user)},
      {"admin", Kind::kAdmin, Bearer(admin)},
  };
  auto client = server_->Client();
  for (const auto& route : kGuardedRoutes) {
    for (const auto& kind : kinds) {
      // The assertions below run for many combinations; the trace tells which route and
      // credentials a failure belongs to.
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " with " + kind.name);
      auto res = SendGuarded(client, route, kind.headers);
      ASSERT_TRUE(res);
      switch (kind.kind) {
        case Kind::kNoHeader:
          EXPECT_EQ(res->status, 400);
          EXPECT_EQ(res->body,
                    R"({"status":400,"code":"missing_headers","message":"missing token"})");
          break;
        case Kind::kNotBearer:
          EXPECT_EQ(res->status, 401);
          EXPECT_EQ(res->body,
                    R"({"status":401,"code":"jwt_token_malformed","message":"malformed token"})");
          break;
        // Both have a proper Bearer header and fail only when the token is verified. The inner
        // cause differs between them, so the comparison stops where "inner" begins.
        case Kind::kGarbage:
        case Kind::kForeignKey:
          EXPECT_EQ(res->status, 401);
          EXPECT_THAT(res->body, HasSubstr(R"({"status":401,"code":"jwt_token_malformed",)"
                                           R"("message":"invalid token","inner":)"));
          break;
        case Kind::kOtherRole:
          EXPECT_EQ(res->status, 403);
          // The message names the role the route asks for, so it follows the guard column of the
          // table.
          EXPECT_EQ(
              res->body,
              route.guard == Guard::kAdmin
                  ? R"({"status":403,"code":"permission_denied","message":"admin role required"})"
                  : R"({"status":403,"code":"permission_denied","message":"user role required"})");
          break;
        case Kind::kUser:
          if (route.guard == Guard::kAdmin) {
            EXPECT_EQ(res->status, 403);
            EXPECT_EQ(
                res->body,
                R"({"status":403,"code":"permission_denied","message":"admin role required"})");
          } else {
            // Past the check the status depends on the handler and its view of "{}", so only the
            // origin of the answer is tested.
            EXPECT_FALSE(StoppedByRoleCheck(*res)) << res->body;
          }
          break;
        case Kind::kAdmin:
          EXPECT_FALSE(StoppedByRoleCheck(*res)) << res->body;
          break;
      }
    }
  }
  // The open routes run their handlers without any token.
  for (const auto& route : kOpenRoutes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    auto res = SendGuarded(client, route, {});
    ASSERT_TRUE(res);
    // "me" and "refresh" still refuse a request without a token, but in their own form, which
    // StoppedByRoleCheck does not match.
    EXPECT_FALSE(StoppedByRoleCheck(*res)) << res->body;
  }
}

// Runs the table without credentials against a server with the setting off, then one with it on.
// Only the kUser routes may change their answer. No administrator is created in either pass: the
// missing token is reported all the same.
TEST_P(AuthApiTest, LiftingUserChecksLeavesAdministratorChecks) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "DisableUserAuth on" : "DisableUserAuth off");
    START({.disable_user_auth = disabled});
    auto client = server_->Client();
    for (const auto& route : kGuardedRoutes) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path);
      auto res = SendGuarded(client, route, {});
      ASSERT_TRUE(res);
      if (route.guard == Guard::kUser && disabled) {
        // The handler answers (a stand-in, or a real one with its own answer to "{}").
        EXPECT_FALSE(StoppedByRoleCheck(*res)) << res->body;
        // With the check lifted the handler runs for a request that carries no token, and this
        // must not end in a server error.
        EXPECT_NE(res->status, 500) << res->body;
      } else {
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body,
                  R"({"status":400,"code":"missing_headers","message":"missing token"})");
      }
    }
  }
}

// Each token is unacceptable for one reason. The guarded route answers them all with the same code
// and message, while "me" and "refresh" name the cause.
TEST_P(AuthApiTest, TokensThatNoCheckAccepts) {
  START();
  std::string admin = InitialiseAndLogin();
  CreateAccount(admin, "bob", "user");
  std::string bob = Login("bob", "pw");
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // Claims of the real administrator with a chosen expiry. iat lies 100 s back so that it precedes
  // exp even for the expired token, whose exp is one second ago.
  auto claims = [this](std::int64_t exp) {
    return Sprintf(R"({"id":1,"username":"admin","role":"admin","exp":%d,"iat":%d})", exp,
                   NowSeconds() - 100);
  };
  std::string expired = testing::MakeToken(header, claims(NowSeconds() - 1), kKey, EVP_sha256());
  std::string foreign =
      testing::MakeToken(header, claims(NowSeconds() + 600), "another key", EVP_sha256());
  std::string none = testing::NoneToken(claims(NowSeconds() + 600));

  // The account of a token is deleted: its token fails at once.
  auto bob_id = server_->storage().GetUserByUsername("bob");
  ASSERT_TRUE(bob_id);
  // bob's token was issued before this, so it is correctly signed and unexpired when it is tried
  // below; only the account behind it is gone.
  auto deleted = Delete("/api/v5/auth/users/" + std::to_string(bob_id->ID), Bearer(admin));
  ExpectAnswer(deleted, 201, R"({"message":"User removed"})");

  struct Case {
    const char* name;
    std::string token;
    std::string me_error;
  };
  const Case cases[] = {
      {"expired a second ago", expired, "token is expired"},
      {"foreign key", foreign, "signature is invalid"},
      {"algorithm none", none, "unexpected signing method"},
      {"deleted account", bob, "user `bob` does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This route asks for the user role only, so bob's token cannot be refused for its role.
    auto guarded = Get("/api/v5/license/7", Bearer(c.token));
    ASSERT_TRUE(guarded);
    EXPECT_EQ(guarded->status, 401);
    auto body = nlohmann::json::parse(guarded->body);
    EXPECT_EQ(body["code"], "jwt_token_malformed");
    EXPECT_EQ(body["message"], "invalid token");
    EXPECT_TRUE(body.contains("inner"));
    ExpectAnswer(Get("/api/v5/auth/me", Bearer(c.token)), 401,
                 nlohmann::json{{"error", c.me_error}}.dump());
    // Sends the same token as a cookie, so the named cause is checked for both ways of passing a
    // token.
    ExpectAnswer(Post("/api/v5/auth/refresh", "", Cookie(c.token)), 401,
                 nlohmann::json{{"error", c.me_error}}.dump());
  }
  // The cause of a deleted account's failure is the account lookup's structured error.
  auto guarded = Get("/api/v5/license/7", Bearer(bob));
  ASSERT_TRUE(guarded);
  auto inner = nlohmann::json::parse(guarded->body)["inner"];
  EXPECT_EQ(inner["code"], "not_found");
  EXPECT_EQ(inner["message"], "user `bob` does not exist");
}

// The steps share one database and depend on their order: the listing counts the accounts created
// before it, and the deletions rely on "admin" having id 1.
TEST_P(AuthApiTest, AccountEndpoints) {
  START();
  std::string admin = InitialiseAndLogin();

  // Creation.
  ExpectAnswer(Post("/api/v5/auth/users", R"({"username":"carol","password":"pw"})", Bearer(admin)),
               201, R"({"message":"User created"})");
  ExpectAnswer(
      Post("/api/v5/auth/users", R"({"username":"carol","password":"pw2"})", Bearer(admin)), 500,
      R"({"error":"Failed to create user","message":"user 'carol' already exists"})");
  ExpectAnswer(Post("/api/v5/auth/users", R"({"username":"dan","password":""})", Bearer(admin)),
               500, R"({"error":"password cannot be empty"})");
  // A missing name and an empty one get the same answer.
  for (const char* nameless : {R"({"password":"pw"})", R"({"username":"","password":"pw"})"}) {
    ExpectAnswer(Post("/api/v5/auth/users", nameless, Bearer(admin)), 400,
                 R"({"error":"username cannot be empty"})");
  }
  // bcrypt takes at most 72 bytes, so 73 characters is the shortest password that cannot be
  // stored.
  ExpectAnswer(Post("/api/v5/auth/users",
                    nlohmann::json{{"username", "dan"}, {"password", std::string(73, 'p')}}.dump(),
                    Bearer(admin)),
               500, R"({"error":"password storage failed"})");
  ExpectAnswer(Post("/api/v5/auth/users", R"({"username":["dan"],"password":"pw"})", Bearer(admin)),
               400, R"({"error":"Invalid input"})");

  // Listing: in the order stored, without password hashes.
  auto list = Get("/api/v5/auth/users", Bearer(admin));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  auto users = nlohmann::json::parse(list->body);
  // Only "admin" and "carol": the refused requests for "dan" and the second "carol" must have left
  // nothing behind.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["username"], "admin");
  EXPECT_EQ(users[1]["username"], "carol");
  // carol was created without a role, so this checks the default.
  EXPECT_EQ(users[1]["role"], "user");
  for (const auto& user : users) {
    EXPECT_FALSE(user.contains("password")) << user.dump();
    EXPECT_TRUE(ParseRFC3339(user["created_at"].get<std::string>()));
  }
  // "$2a$" begins a bcrypt hash. Searching the whole body catches a hash under a member of another
  // name too.
  EXPECT_THAT(list->body, ::testing::Not(HasSubstr("$2a$")));

  // Deletion: the caller's token is renewed; not oneself; not the last administrator.
  auto self = Delete("/api/v5/auth/users/1", Bearer(admin));
  ExpectAnswer(self, 500,
               R"({"error":"Failed to delete user","message":"Cannot delete yourself"})");
  // The token is renewed even though the deletion itself was refused.
  EXPECT_FALSE(self->get_header_value("X-Auth-Token").empty());
  // An id that is not a number gets 400, while 9999, a number without an account, gets 500 from
  // the deletion.
  ExpectAnswer(Delete("/api/v5/auth/users/abc", Bearer(admin)), 400,
               R"({"message":"invalid product/bundle license ID","status":"error"})");
  ExpectAnswer(
      Delete("/api/v5/auth/users/9999", Bearer(admin)), 500,
      R"({"error":"Failed to delete user","message":"could not load user from database"})");

  // A second administrator is needed to delete the first, as nobody can delete their own account.
  CreateAccount(admin, "root", "admin");
  std::string root = Login("root", "pw");
  auto root_id = server_->storage().GetUserByUsername("root")->ID;
  ExpectAnswer(Delete("/api/v5/auth/users/1", Bearer(root)), 201, R"({"message":"User removed"})");
  // root is the sole administrator by now, and the answer is the one for deleting oneself.
  ExpectAnswer(Delete("/api/v5/auth/users/" + std::to_string(root_id), Bearer(root)), 500,
               R"({"error":"Failed to delete user","message":"Cannot delete yourself"})");
  // The account made by the first setup is gone, but root is still an administrator, so the setup
  // stays closed.
  ExpectAnswer(Post("/api/v5/auth/initial-password", R"({"password":"again"})"), 401,
               R"({"error":"Admin user already exists"})");

  // Password change, with the old password and without a token.
  ExpectAnswer(
      Post("/api/v5/auth/change-password",
           R"({"username":"carol","old_password":"wrong","new_password":"new pw"})"),
      500, R"({"error":"Failed to change password","message":"Invalid username or password."})");
  ExpectAnswer(Post("/api/v5/auth/change-password", R"({"username":"carol","old_password":7})"),
               400, R"({"error":"Invalid input"})");
  // Taken before the password change, to be tried again after it.
  std::string carol = Login("carol", "pw");
  ExpectAnswer(Post("/api/v5/auth/change-password",
                    R"({"username":"carol","old_password":"pw","new_password":"new pw"})"),
               201, R"({"message":"password changed"})");
  ExpectAnswer(Post("/api/v5/auth/login", R"({"username":"carol","password":"pw"})"), 401,
               R"({"error":"Invalid username or password."})");
  EXPECT_FALSE(Login("carol", "new pw").empty());
  // Changing the password does not end tokens already issued: the earlier one is still accepted.
  auto old_token = Get("/api/v5/auth/me", Bearer(carol));
  ASSERT_TRUE(old_token);
  EXPECT_EQ(old_token->status, 200);
}

// Five failed attempts for a user name from one address: the next is refused with 429 before its
// password is looked at, also when it is right, and once the block has passed it gets in.
TEST_P(AuthApiTest, RepeatedFailuresAreRefusedUntilTheBlockEnds) {
  START();
  testing::TempDir logs("auth-api-log");
  ASSERT_TRUE(log::Setup(log::kNormal, "", (logs.path() / "app.log").string()).has_value());
  std::string admin = InitialiseAndLogin();
  CreateAccount(admin, "carol", "user", "carol pw");

  // One route and user name: `wrong` is sent five times, then `right` while blocked and once more
  // after the block. Without a `right`, `wrong` takes its place.
  struct Case {
    const char* name;
    std::string path;
    std::string wrong;
    int wrong_status;
    std::string wrong_answer;
    std::string right;  // none for an unknown user
    int right_status;
  };
  // Each case uses a name of its own, so no case starts with failures from the one before.
  // Together they make 5 + 5 + 1 + 5 = 16 failures from one address, below the 20 with which the
  // next test gets the address itself blocked.
  const Case cases[] = {
      {"wrong password at login", "/api/v5/auth/login",
       R"({"username":"admin","password":"wrong"})", 401,
       R"({"error":"Invalid username or password."})",
       R"({"username":"admin","password":"admin secret"})", 200},
      {"unknown user at login", "/api/v5/auth/login", R"({"username":"nobody","password":"x"})",
       401, R"({"error":"user `nobody` does not exist"})", "", 0},
      {"wrong password at password change", "/api/v5/auth/change-password",
       R"({"username":"carol","old_password":"wrong","new_password":"new pw"})", 500,
       R"({"error":"Failed to change password","message":"Invalid username or password."})",
       R"({"username":"carol","old_password":"carol pw","new_password":"new pw"})", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All five get their ordinary answer, the fifth included; the block shows from the sixth
    // request on.
    for (int i = 0; i < 5; ++i) ExpectAnswer(Post(c.path, c.wrong), c.wrong_status, c.wrong_answer);
    auto refused = Post(c.path, c.right.empty() ? c.wrong : c.right);
    ASSERT_TRUE(refused);
    ExpectAnswer(refused, 429, R"({"error":"too many failed attempts, try again later"})");
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    // Moves the server's clock by exactly the second that Retry-After named, so the test does not
    // wait in real time.
    server_->clock().Advance(std::chrono::seconds(1));
    if (c.right.empty()) {
      // The unknown user gets the ordinary refusal again instead of 429, which shows that the
      // block has ended.
      ExpectAnswer(Post(c.path, c.wrong), c.wrong_status, c.wrong_answer);
    } else {
      auto admitted = Post(c.path, c.right);
      ASSERT_TRUE(admitted);
      EXPECT_EQ(admitted->status, c.right_status) << admitted->body;
    }
  }
  // The refusal is logged with the route, the user name and the address.
  std::string entries = logs.Read("app.log");
  // The optional "::ffff:" allows for the loopback address as an IPv6 socket reports it for an
  // IPv4 client.
  for (const char* expected :
       {R"(\[INFO\] \[POST /api/v5/auth/login\] user "admin" from (::ffff:)?127\.0\.0\.1 )"
        R"(refused: too many failed attempts, retry after 1 s)",
        R"(\[INFO\] \[POST /api/v5/auth/change-password\] user "carol" from )"
        R"((::ffff:)?127\.0\.0\.1 refused: too many failed attempts, retry after 1 s)"}) {
    EXPECT_TRUE(std::regex_search(entries, std::regex(expected))) << expected << "\n" << entries;
  }
}

// An address blocked for every name is refused before its body is read: an unreadable body, which
// would be answered 400 after the parse, gets the 429 too.
TEST_P(AuthApiTest, ABlockedAddressIsRefusedBeforeItsBodyIsRead) {
  START();
  testing::TempDir logs("auth-api-log");
  ASSERT_TRUE(log::Setup(log::kNormal, "", (logs.path() / "app.log").string()).has_value());
  // Twenty names with one failure each: no name comes near five, so the block that follows can
  // only come from the count for the address.
  for (int i = 0; i < 20; ++i) {
    std::string name = "nobody" + std::to_string(i);
    auto failed =
        Post("/api/v5/auth/login", nlohmann::json{{"username", name}, {"password", "x"}}.dump());
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->status, 401) << failed->body;
  }
  // Not valid JSON, because an opening brace must be followed by a member name or a closing brace.
  const std::string unreadable = "[" + std::string(1000, '{');
  // The failures all came through login, yet password change is refused too: the two routes share
  // the block.
  for (const char* path : {"/api/v5/auth/login", "/api/v5/auth/change-password"}) {
    SCOPED_TRACE(path);
    auto refused = Post(path, unreadable);
    ExpectAnswer(refused, 429, R"({"error":"too many failed attempts, try again later"})");
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  }
  server_->clock().Advance(std::chrono::seconds(1));
  // The same body as before, now answered 400. This proves that it is unreadable and that the 429
  // came ahead of the parse.
  ExpectAnswer(Post("/api/v5/auth/login", unreadable), 400, R"({"error":"Invalid input"})");
  std::string entries = logs.Read("app.log");
  // The entry names the address alone, as no user name is known before the body is read.
  const char* expected = R"(\[INFO\] \[POST /api/v5/auth/login\] address (::ffff:)?127\.0\.0\.1 )"
                         R"(refused: too many failed attempts, retry after 1 s)";
  EXPECT_TRUE(std::regex_search(entries, std::regex(expected))) << entries;
}

TEST_P(AuthApiTest, WithoutASigningKeyNoTokenIsIssuedOrAccepted) {
  START({.signing_key = ""});
  // Setting the password issues no token, so it works without a signing key.
  ExpectAnswer(Post("/api/v5/auth/initial-password", R"({"password":"admin secret"})"), 200,
               R"("password was set")");
  // The password is right: failing to sign the token is not a failed attempt, however often.
  for (int i = 0; i < 8; ++i) {
    // Eight is past the five failures that block a name: if these counted, the sixth answer would
    // be 429.
    ExpectAnswer(Post("/api/v5/auth/login", R"({"username":"admin","password":"admin secret"})"),
                 401, R"({"error":"jwt generation failed"})");
  }

  // A token signed with the empty key is refused, and the answer says why.
  std::string empty_key = testing::MakeToken(
      R"({"alg":"HS256","typ":"JWT"})",
      Sprintf(R"({"id":1,"username":"admin","role":"admin","exp":%d})", NowSeconds() + 600), "",
      EVP_sha256());
  auto guarded = Get("/api/v5/auth/users", Bearer(empty_key));
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 401);
  auto inner = nlohmann::json::parse(guarded->body)["inner"];
  // The same cause appears in two places: as the inner message behind the role check, and as the
  // plain error from "me".
  EXPECT_EQ(inner["message"], std::string(core::kNoSigningKey));
  ExpectAnswer(Get("/api/v5/auth/me", Bearer(empty_key)), 401,
               nlohmann::json{{"error", std::string(core::kNoSigningKey)}}.dump());
}

// Runs each of the nine tests once per backend, 18 in all, so an expected body has to hold for
// SQLite and PostgreSQL alike.
INSTANTIATE_TEST_SUITE_P(Backends, AuthApiTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendParamName);

}  // namespace
}  // namespace quorvel::http
