/*
 * Handles signing in and out, passwords and accounts over HTTP, and decides who a request comes
 * from. RequireRole guards a route by the bearer header alone and leaves the claims in the
 * context, where DeleteUser expects them. CheckAuth also takes the cookie and renews each token it
 * accepts; Me and Refresh build on it. Login and ChangePassword check a password under a throttle:
 * first the address, then the body, then an attempt for that user, whose outcome must be recorded
 * before answering. Helpers that return nothing or false have usually written the answer already,
 * so their callers just return.
 */
#include "http/auth.h"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/json_fields.h"
#include "base/log.h"
#include "base/time.h"
#include "http/request_body.h"

namespace quorvel::http {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kCookie = "token";

void Answer(Context& ctx, int status, const nlohmann::json& body) {
  ctx.response().Json(status, body);
}

void AnswerError(Context& ctx, int status, const std::string& text) {
  Answer(ctx, status, {{"error", text}});
}

void AnswerInvalidInput(Context& ctx) { AnswerError(ctx, 400, "Invalid input"); }

// The account's JSON shape, as login and account creation read it.
std::optional<nlohmann::json> ReadAccountBody(const Context& ctx) {
  return ReadBody(ctx, {.texts = {"username", "role", "password"},
                        .integers = {"id"},
                        .times = {"created_at", "updated_at"}});
}

// Setting and clearing the cookie must use the same path: browsers treat cookies of one name but
// different paths as separate, so with another path Logout would leave the old one in place.
std::string CookiePath(const Context& ctx) { return ctx.settings().prefix + "/"; }

// Keeps fractions of a second, and is negative once the expiry has passed.
double SecondsUntil(const Services& services, const Time& expiry) {
  auto left = expiry.ToSys() - services.TimeSource->Now().ToSys();
  return std::chrono::duration<double>(left).count();
}

// Hands the renewed token over twice: in headers for clients that send it as a bearer token, and
// as a cookie for browsers. HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps
// it off requests that come from other sites.
void SetRenewal(Context& ctx, const core::IssuedToken& token) {
  Response& response = ctx.response();
  response.SetHeader("X-Auth-Token", token.Token);
  response.SetHeader("X-Auth-Token-Expiry", FormatRFC3339(token.Expiry.InLocalZone()));
  // Over TLS the browser must never send the cookie in the clear.
  response.SetHeader("Set-Cookie",
                     Sprintf("%s=%s; Path=%s; Max-Age=%d; HttpOnly; SameSite=Strict%s", kCookie,
                             token.Token, CookiePath(ctx), core::kTokenLifetime.count(),
                             ctx.request().secure ? "; Secure" : ""));
}

// The token after "Bearer " when the header is longer than the prefix, otherwise the cookie.
std::optional<std::string> TokenOfRequest(const Context& ctx) {
  std::string header = ctx.request().Header("Authorization");
  // The header wins over the cookie. A bare "Bearer " or another scheme falls through to the
  // cookie instead of failing, while "Bearer abc" gives "abc".
  if (header.size() > kBearer.size() && header.starts_with(kBearer)) {
    return header.substr(kBearer.size());
  }
  return ctx.request().Cookie(kCookie);
}

}  // namespace

// Returns false only after the refusal has been written, so the caller must stop there. Unlike
// CheckAuth it ignores the cookie and does not renew the token.
bool RequireRole(Context& ctx, const Services& services, Role role) {
  auto stop = [&](const Error& error) {
    ctx.response().Json(error.Status(), error.ToJson());
    return false;
  };
  std::string header = ctx.request().Header("Authorization");
  if (header.empty()) return stop(MissingToken("missing token"));
  if (!header.starts_with(kBearer)) return stop(MalformedToken("malformed token"));
  auto validated = services.Tokens.ValidateJWT(std::string_view(header).substr(kBearer.size()),
                                               /*renew=*/false);
  if (!validated) return stop(MalformedToken("invalid token", validated.error()));
  const std::string& held = validated->Claims.Role;
  // An administrator passes both checks, a plain user only the user check, and a role by any other
  // name neither.
  bool admitted = role == Role::kAdmin ? held == core::kAdminRole
                                       : (held == core::kUserRole || held == core::kAdminRole);
  if (!admitted) {
    std::string_view required = role == Role::kAdmin ? core::kAdminRole : core::kUserRole;
    return stop(Forbidden(std::string(required) + " role required"));
  }
  // Comes last because `held` refers into these claims, which are moved away here.
  ctx.SetCaller(std::move(validated->Claims));
  return true;
}

// There are three outcomes. An empty optional means a 500 has been written. A failed Result means
// a token was presented and rejected, with the answer left to the caller. Otherwise the Caller
// tells whether the server is initialized and who is signed in, if anyone. Test the optional
// before the Result inside it.
std::optional<Result<Caller>> CheckAuth(Context& ctx, const Services& services) {
  auto initialized = services.Accounts.IsInitialized();
  if (!initialized) {
    ctx.RecordError(initialized.error());
    AnswerError(ctx, 500, initialized.error().Text());
    return std::nullopt;
  }
  Caller caller;
  caller.initialized = *initialized;
  // Before initialization a token is not even looked at, so a stale cookie cannot turn this state
  // into a token error.
  if (!caller.initialized) return caller;
  auto token = TokenOfRequest(ctx);
  if (!token) return caller;
  auto validated = services.Tokens.ValidateJWT(*token, /*renew=*/true);
  if (!validated) return Fail(validated.error());
  // Validation asked to renew gives the renewed token with the claims.
  std::optional<core::IssuedToken>& renewed = validated->Renewed;
  if (!renewed) return Fail(Error::Plain("the token was validated without renewal"));
  // The headers are written before the next line moves the token out of `renewed`.
  SetRenewal(ctx, *renewed);
  caller.signed_in = SignedIn{std::move(validated->Claims), std::move(*renewed)};
  return caller;
}

namespace {

// The caller with renewed claims, or nothing when the request has been answered: 401 with the
// token's failure (recorded) or "Unauthorized" without a token, or 500 from CheckAuth.
std::optional<SignedIn> SignedInCaller(Context& ctx, const Services& services) {
  auto caller = CheckAuth(ctx, services);
  if (!caller) return std::nullopt;
  if (!*caller) {
    ctx.RecordError(caller->error());
    AnswerError(ctx, 401, caller->error().Text());
    return std::nullopt;
  }
  // Before initialization `signed_in` is empty as well, so that state gets the same
  // "Unauthorized"; Me tells the two apart. The explicit move is needed because this is a
  // reference into `caller`, not a local value, and an empty one passes on as the sign that the
  // request was answered.
  std::optional<SignedIn>& signed_in = (*caller)->signed_in;
  if (!signed_in) AnswerError(ctx, 401, "Unauthorized");
  return std::move(signed_in);
}

using PasswordAttempt = core::AttemptThrottle::Attempt;

// The attempt to check a password of `username`, or nothing when too many attempts failed before
// it: then the request has been answered with 429 and Retry-After, and the refusal logged.
std::optional<PasswordAttempt> BeginPasswordAttempt(Context& ctx, const Services& services,
                                                    const std::string& username) {
  const std::string& address = ctx.request().remote_address;
  // The attempt is opened under both user name and address before the password is checked. The
  // caller must hold on to it and pass it to RecordOutcome.
  auto attempt = services.PasswordAttempts.Begin(username, address);
  if (attempt) return std::move(*attempt);
  std::int64_t seconds = attempt.error().RetryAfter.count();
  log::Info(ctx.Tag(), "user %q from %s refused: too many failed attempts, retry after %d s",
            username, address, seconds);
  ctx.response().SetHeader("Retry-After", std::to_string(seconds));
  AnswerError(ctx, 429, std::string(core::kTooManyAttempts));
  return std::nullopt;
}

// Whether the client's address may make a password attempt at all, asked before the body (which
// names the user) is read: a blocked address costs no parse. When not, the request has been
// answered as BeginPasswordAttempt answers it, and the refusal logged.
bool AddressMayAttempt(Context& ctx, const Services& services) {
  const std::string& address = ctx.request().remote_address;
  // The result is the refusal itself, so an empty one means go ahead, the reverse of Begin above.
  auto refused = services.PasswordAttempts.CheckAddress(address);
  if (!refused) return true;
  std::int64_t seconds = refused->RetryAfter.count();
  log::Info(ctx.Tag(), "address %s refused: too many failed attempts, retry after %d s", address,
            seconds);
  ctx.response().SetHeader("Retry-After", std::to_string(seconds));
  AnswerError(ctx, 429, std::string(core::kTooManyAttempts));
  return false;
}

// Only a wrong password or an unknown user name counts against the attempt's keys.
template <typename T>
void RecordOutcome(PasswordAttempt& attempt, const Result<T>& result) {
  // Any other error, such as a storage failure, reports neither success nor failure, so an outage
  // does not lock users out.
  if (result) {
    attempt.Succeeded();
  } else if (core::IsFailedCredential(result.error())) {
    attempt.Failed();
  }
}

}  // namespace

void Login(Context& ctx, const Services& services) {
  if (!AddressMayAttempt(ctx, services)) return;
  auto body = ReadAccountBody(ctx);
  // An unreadable body ends here, before an attempt is opened, and so does not count as a failed
  // password.
  if (!body) return AnswerInvalidInput(ctx);
  std::string username = Text(*body, "username");
  auto attempt = BeginPasswordAttempt(ctx, services, username);
  if (!attempt) return;
  auto issued = services.Tokens.GetJWTByUsername(username, Text(*body, "password"));
  // Must come before the error return below, or wrong passwords would never be counted.
  RecordOutcome(*attempt, issued);
  if (!issued) {
    ctx.RecordError(issued.error());
    return AnswerError(ctx, 401, issued.error().Text());
  }
  // The token is given in the body only; the cookie is first set when a later request renews it.
  Answer(ctx, 200,
         {{"expires_at", FormatRFC3339(issued->Expiry)},
          {"expires_in", SecondsUntil(services, issued->Expiry)},
          {"token", issued->Token}});
}

void Me(Context& ctx, const Services& services) {
  auto caller = CheckAuth(ctx, services);
  if (!caller) return;
  if (!*caller) {
    ctx.RecordError(caller->error());
    return AnswerError(ctx, 401, caller->error().Text());
  }
  // The first star opens the optional, the second the Result; both were tested above.
  const Caller& read = **caller;
  if (!read.initialized) return AnswerError(ctx, 401, "Uninitialized");
  if (!read.signed_in) return AnswerError(ctx, 401, "Unauthorized");
  ctx.response().Json(200, read.signed_in->claims.ToJson());
}

// CheckAuth has already renewed the token and set the headers, so the body repeats that same token
// and nothing is signed a second time.
void Refresh(Context& ctx, const Services& services) {
  auto caller = SignedInCaller(ctx, services);
  if (!caller) return;
  const core::IssuedToken& renewed = caller->renewed;
  Answer(ctx, 200,
         {{"expires_at", FormatRFC3339(renewed.Expiry.InLocalZone())},
          {"expires_in", SecondsUntil(services, renewed.Expiry)},
          {"token", renewed.Token}});
}

// Succeeds whether or not a valid token was sent: the token is checked only to name the user in
// the log, and without renewal, so that signing out does not issue a fresh one.
void Logout(Context& ctx, const Services& services) {
  std::string username;
  if (auto token = TokenOfRequest(ctx)) {
    if (auto validated = services.Tokens.ValidateJWT(*token, /*renew=*/false)) {
      username = validated->Claims.Username;
    }
  }
  // An empty value with Max-Age=0 makes the browser drop the cookie at once.
  ctx.response().SetHeader("Set-Cookie",
                           Sprintf("%s=; Path=%s; Max-Age=0; HttpOnly; SameSite=Strict%s", kCookie,
                                   CookiePath(ctx), ctx.request().secure ? "; Secure" : ""));
  if (!username.empty()) log::Info(ctx.Tag(), "user %s logged out", username);
  Answer(ctx, 200, {{"message", "logged out successfully"}});
}

void SetInitialPassword(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"password"}});
  if (!body) return AnswerInvalidInput(ctx);
  if (auto set = services.Accounts.SetInitialAdminPassword(Text(*body, "password")); !set) {
    ctx.RecordError(set.error());
    return AnswerError(ctx, 401, set.error().Text());
  }
  // The body is a bare JSON string, not an object with a message like the other answers here.
  ctx.response().Json(200, nlohmann::json("password was set"));
}

void ListUsers(Context& ctx, const Services& services) {
  auto users = services.Accounts.ListUsers();
  if (!users) return Refuse(ctx, users.error());
  // Starting from an explicit array makes an empty result print as [] instead of null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& user : *users) list.push_back(user.ToJson());
  ctx.response().Json(200, list);
}

void CreateUser(Context& ctx, const Services& services) {
  auto body = ReadAccountBody(ctx);
  if (!body) return AnswerInvalidInput(ctx);
  auto created = services.Accounts.CreateUser(
      {Text(*body, "username"), Text(*body, "password"), Text(*body, "role")});
  if (!created) {
    const Error& error = created.error().error;
    // The failed step chooses the answer: a rejected input is a 400, a hashing failure a 500, each
    // with its own text, while a storage failure leaves the switch for the general answer below.
    switch (created.error().step) {
      case core::CreateUserError::Step::kCheck:
        ctx.RecordError(error);
        return AnswerError(ctx, 400, error.Text());
      case core::CreateUserError::Step::kHashPassword:
        ctx.RecordError(error);
        return AnswerError(ctx, 500, error.Text());
      case core::CreateUserError::Step::kStore:
        break;
    }
    return AnswerFailed(ctx, "Failed to create user", error);
  }
  Answer(ctx, 201, {{"message", "User created"}});
}

void DeleteUser(Context& ctx, const Services& services) {
  auto id = GetIDParam(ctx);
  if (!id) return;
  // The role check in front of this route verified the token and left its claims here; the
  // caller's token is renewed as on every signed-in page.
  const core::UserClaims* caller = ctx.caller();
  // Without a role check in front of the route there are no claims, and nothing may be deleted.
  if (caller == nullptr) return AnswerError(ctx, 401, "Unauthorized");
  // Renewal comes before the deletion, so if signing fails the account is still there. Renew only
  // signs the claims again, relying on the validation the role check has done.
  auto renewed = services.Tokens.Renew(*caller);
  if (!renewed) {
    ctx.RecordError(renewed.error());
    return AnswerError(ctx, 401, renewed.error().Text());
  }
  SetRenewal(ctx, *renewed);
  if (auto deleted = services.Accounts.DeleteUser(*caller, *id); !deleted)
    return AnswerFailed(ctx, "Failed to delete user", deleted.error());
  Answer(ctx, 201, {{"message", "User removed"}});
}

// No token is asked for: the old password is the proof of identity, so the call is throttled like
// a login, and guesses made here count in the same throttle.
void ChangePassword(Context& ctx, const Services& services) {
  if (!AddressMayAttempt(ctx, services)) return;
  auto body = ReadBody(ctx, {.texts = {"username", "old_password", "new_password"}});
  if (!body) return AnswerInvalidInput(ctx);
  std::string username = Text(*body, "username");
  auto attempt = BeginPasswordAttempt(ctx, services, username);
  if (!attempt) return;
  auto changed = services.Accounts.ChangePassword(username, Text(*body, "old_password"),
                                                  Text(*body, "new_password"));
  RecordOutcome(*attempt, changed);
  if (!changed) return AnswerFailed(ctx, "Failed to change password", changed.error());
  Answer(ctx, 201, {{"message", "password changed"}});
}

}  // namespace quorvel::http
