/*
 * Issues and checks the signed tokens that operators present after logging in. Logging in checks
 * the password and passes the account's id, name and role to Sign, which stamps the times and
 * builds the three dot-separated segments. ValidateJWT runs the other way: it splits the token,
 * decodes header and claims, checks expiry, signature and the remaining times, and finally
 * compares the claims with the stored account. Both directions need a non-empty signing key and
 * take the time from the same injected clock.
 */
#include "core/tokens.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <jwt/jwt.hpp>

#include "base/crypto.h"
#include "base/json_fields.h"
#include "core/passwords.h"

namespace quorvel::core {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

struct HmacAlgorithm {
  std::string_view name;
  crypto::HmacHash hash;
};
// All three are accepted when a token is checked, whereas Sign writes only HS256.
constexpr std::array<HmacAlgorithm, 3> kHmacAlgorithms = {{
    {"HS256", crypto::HmacHash::kSha256},
    {"HS384", crypto::HmacHash::kSha384},
    {"HS512", crypto::HmacHash::kSha512},
}};

// Standard base64 is turned into the URL alphabet and loses its padding: a 32-byte HS256 signature
// encodes to 44 characters ending in one '=', which leaves 43.
std::string Base64Url(std::string_view bytes) {
  std::string text = crypto::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

// A token segment: base64url without padding, as JSON.
std::optional<nlohmann::json> DecodeSegment(std::string_view segment) {
  // These characters belong to standard base64. Once the replacements below have run they could no
  // longer be told from the URL alphabet, and one segment would have several accepted spellings.
  if (segment.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  std::string text(segment);
  std::ranges::replace(text, '-', '+');
  std::ranges::replace(text, '_', '/');
  // Restores the padding to a multiple of four: 6 characters get 2 signs, and 8 get none because
  // the outer remainder turns 4 into 0.
  text.append((4 - text.size() % 4) % 4, '=');
  auto bytes = crypto::Base64Decode(text);
  if (!bytes) return std::nullopt;
  nlohmann::json value = json_fields::ParseUntrustedJson(*bytes);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing or null claim is a success holding no value; only a value of another type is an error.
// Callers therefore test the result first and the optional inside it second.
Result<std::optional<std::string>> TextClaim(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Fail(Error::Plain(Sprintf("token claim %s is not a text", key)));
  return it->get<std::string>();
}

// Numeric dates may carry a fraction; they count in whole seconds.
Result<std::optional<std::int64_t>> DateClaim(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    return Fail(Error::Plain(Sprintf("token claim %s is out of range", key)));
  }
  if (it->is_number_float()) {
    // Rounds downwards, also below zero: 1700000000.9 becomes 1700000000 and -0.5 becomes -1.
    double value = std::floor(it->get<double>());
    // Must come before the cast, since converting a double that does not fit the integer is
    // undefined behaviour. The bound sits just inside the 64-bit limit of about 9.22e18.
    if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) {
      return Fail(Error::Plain(Sprintf("token claim %s is out of range", key)));
    }
    return static_cast<std::int64_t>(value);
  }
  return Fail(Error::Plain(Sprintf("token claim %s is not a number", key)));
}

}  // namespace

Error NoSigningKey() {
  return TracedError(500, codes::kInternalServerError, std::string(kNoSigningKey));
}

Error InvalidCredentials() {
  return TracedError(401, codes::kInvalidCredentials, "Invalid username or password.");
}

// Members keep this insertion order in the signed text. Claims that are not set are left out
// rather than written as null.
nlohmann::ordered_json UserClaims::ToJson() const {
  nlohmann::ordered_json out;
  out["id"] = UserID;
  out["username"] = Username;
  out["role"] = Role;
  if (Issuer) out["iss"] = *Issuer;
  if (Subject) out["sub"] = *Subject;
  // The audience may be a text or a list; a trip through its JSON text carries either form into
  // the ordered type.
  if (Audience) out["aud"] = nlohmann::ordered_json::parse(Audience->dump());
  if (ExpiresAt) out["exp"] = *ExpiresAt;
  if (NotBefore) out["nbf"] = *NotBefore;
  if (IssuedAt) out["iat"] = *IssuedAt;
  if (ID) out["jti"] = *ID;
  return out;
}

// Absent claims keep their defaults, while a present claim of the wrong type fails the whole
// payload. A missing username is thus no error here; ValidateJWT refuses the empty name later.
Result<UserClaims> UserClaims::FromJson(const nlohmann::json& payload) {
  UserClaims claims;
  if (auto it = payload.find("id"); it != payload.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error::Plain("token claim id is not an integer"));
    claims.UserID = it->get<std::int64_t>();
  }
  struct TextField {
    const char* key;
    std::string* target;
  };
  for (auto [key, target] : {TextField{"username", &claims.Username}, {"role", &claims.Role}}) {
    auto value = TextClaim(payload, key);
    if (!value) return Fail(value.error());
    if (std::optional<std::string>& text = *value; text) *target = std::move(*text);
  }
  struct OptionalTextField {
    const char* key;
    std::optional<std::string>* target;
  };
  for (auto [key, target] :
       {OptionalTextField{"iss", &claims.Issuer}, {"sub", &claims.Subject}, {"jti", &claims.ID}}) {
    auto value = TextClaim(payload, key);
    if (!value) return Fail(value.error());
    *target = std::move(*value);
  }
  // An empty list is accepted too, because all_of holds when there is nothing to test.
  if (auto it = payload.find("aud"); it != payload.end() && !it->is_null()) {
    bool texts =
        it->is_string() ||
        (it->is_array() && std::ranges::all_of(*it, [](const auto& v) { return v.is_string(); }));
    if (!texts) return Fail(Error::Plain("token claim aud is not a text or a list of texts"));
    claims.Audience = *it;
  }
  struct DateField {
    const char* key;
    std::optional<std::int64_t>* target;
  };
  for (auto [key, target] : {DateField{"exp", &claims.ExpiresAt},
                             {"nbf", &claims.NotBefore},
                             {"iat", &claims.IssuedAt}}) {
    auto value = DateClaim(payload, key);
    if (!value) return Fail(value.error());
    *target = *value;
  }
  return claims;
}

// Overwrites the expiry and issue time in the caller's claims and leaves the other claims as they
// are, so after success the caller's object describes the new token.
Result<IssuedToken> Tokens::Sign(UserClaims& claims, std::chrono::seconds lifetime) const {
  if (signing_key_.empty()) return Fail(NoSigningKey());
  Time now = clock_->Now();
  // Dropping the fraction makes the returned expiry the same instant as the whole-second `exp` in
  // the token.
  now.nanos = 0;
  Time expiry = now.Add(lifetime);
  claims.ExpiresAt = expiry.seconds.time_since_epoch().count();
  claims.IssuedAt = now.seconds.time_since_epoch().count();
  std::string data = Base64Url(kHeader) + "." + Base64Url(claims.ToJson().dump());
  // The library can report a failure through its error code or by throwing; both become an
  // ordinary Error.
  try {
    auto [signature, ec] = jwt::HMACSign<jwt::algo::HS256>::sign(signing_key_, data);
    if (ec) return Fail(Error::Plain("token signing failed: " + ec.message()));
    return IssuedToken{data + "." + Base64Url(signature), expiry};
  } catch (const std::exception& e) {
    return Fail(Error::Plain(std::string("token signing failed: ") + e.what()));
  }
}

Result<IssuedToken> Tokens::GenerateJWT(const storage::User& account,
                                        std::chrono::seconds lifetime) const {
  UserClaims claims;
  claims.UserID = account.ID;
  claims.Username = account.Username;
  claims.Role = account.Role;
  return Sign(claims, lifetime);
}

Result<IssuedToken> Tokens::GetJWTByUsername(const std::string& username,
                                             const std::string& password) const {
  auto account = storage_.GetUserByUsername(username);
  if (!account) return Fail(account.error());
  // A wrong password, a stored hash of another kind and an overlong password all end in the same
  // answer.
  if (!CheckPassword(account->Password, password)) {
    return Fail(InvalidCredentials());
  }
  auto issued = GenerateJWT(*account, kTokenLifetime);
  if (!issued) {
    return Fail(
        TracedError(500, codes::kInternalServerError, "jwt generation failed", issued.error()));
  }
  return issued;
}

// Nothing read from the token counts as proven until the signature matches; before that point the
// claims serve only to report malformed or expired tokens. The account lookup comes last, so a
// forged token never reaches storage.
Result<ValidatedToken> Tokens::ValidateJWT(std::string_view token, bool renew) const {
  if (signing_key_.empty()) return Fail(NoSigningKey());
  // Exactly two dots guarantee that both searches below find a position and that the substring
  // arithmetic holds. With dots at 3 and 8, the claims start at 4 and are 4 characters long.
  if (std::ranges::count(token, '.') != 2) {
    return Fail(Error::Plain("token contains an invalid number of segments"));
  }
  std::size_t first_dot = token.find('.');
  std::size_t second_dot = token.find('.', first_dot + 1);
  auto header = DecodeSegment(token.substr(0, first_dot));
  if (!header) return Fail(Error::Plain("token is malformed: the header is not a JSON object"));
  // Only the HMAC family, named exactly; `none` and every public-key algorithm are refused before
  // the library sees the token.
  auto alg = header->find("alg");
  const HmacAlgorithm* algorithm = nullptr;
  if (alg != header->end() && alg->is_string()) {
    auto named = std::ranges::find(kHmacAlgorithms, alg->get<std::string>(), &HmacAlgorithm::name);
    if (named != kHmacAlgorithms.end()) algorithm = &*named;
  }
  if (algorithm == nullptr) return Fail(Error::Plain("unexpected signing method"));
  // `typ` may be missing, and its value is not compared with anything.
  if (auto typ = header->find("typ"); typ != header->end() && !typ->is_string()) {
    return Fail(Error::Plain("token is malformed: typ is not a text"));
  }
  auto payload = DecodeSegment(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload) return Fail(Error::Plain("token is malformed: the claims are not a JSON object"));
  auto claims = UserClaims::FromJson(*payload);
  if (!claims) return Fail(Error::Wrap(claims.error(), "token is malformed: %w"));

  std::int64_t now = clock_->Now().seconds.time_since_epoch().count();
  const std::optional<std::int64_t>& expires = claims->ExpiresAt;
  // An expired `exp` names the failure whatever else is wrong with the token.
  if (expires && *expires <= now) return Fail(Error::Plain("token is expired"));
  // The signature is computed here and compared in constant time, as its base64url text: a
  // signature written with other padding bits is not the same signature.
  auto expected = crypto::Hmac(algorithm->hash, signing_key_, token.substr(0, second_dot));
  if (!expected) return Fail(Error::Wrap(expected.error(), "signature could not be checked: %w"));
  if (!crypto::ConstantTimeEqual(Base64Url(*expected), token.substr(second_dot + 1)))
    return Fail(Error::Plain("signature is invalid"));
  // The boundaries differ: a token whose `exp` equals the current second is already expired, while
  // `nbf` or `iat` equal to it is accepted.
  if (const auto& not_before = claims->NotBefore; not_before && *not_before > now) {
    return Fail(Error::Plain("token is not valid yet"));
  }
  if (const auto& issued = claims->IssuedAt; issued && *issued > now) {
    return Fail(Error::Plain("token used before issued"));
  }

  // A token is valid only for the account it was issued to: one of the same name created after a
  // deletion has another id and does not inherit the token.
  if (claims->Username.empty()) return Fail(Error::Plain("token names no account"));
  // The account as it stands (cached for at most a second, and dropped at once when this server
  // changes an account): its current role, not the one the token was issued with, is what the
  // caller may do, so a demoted administrator loses the administrator routes at once.
  auto account = storage_.CachedUserByUsername(claims->Username);
  if (!account) return Fail(account.error());
  if (account->ID != claims->UserID)
    return Fail(Error::Plain("token was issued to another account of that name"));
  // Set before the renewal below, so that a renewed token carries the current role as well.
  claims->Role = account->Role;
  ValidatedToken validated{std::move(*claims), std::nullopt};
  if (renew) {
    // Sign updates validated.Claims in place, so with a renewal the returned claims show the new
    // token's times, not those of the token presented.
    auto renewed = Sign(validated.Claims, kTokenLifetime);
    if (!renewed) return Fail(renewed.error());
    validated.Renewed = std::move(*renewed);
  }
  return validated;
}

// Takes the claims by value because Sign writes into them; the caller's copy keeps its old times.
// The account is not looked up again, so the role is signed as given.
Result<IssuedToken> Tokens::Renew(UserClaims claims) const { return Sign(claims, kTokenLifetime); }

}  // namespace quorvel::core
