// Access tokens: HS256 JSON Web Tokens that name an operator account and its role, valid for 24
// hours and renewable while valid. Nothing about issued tokens is kept on the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/db_storage.h"
#include "storage/models.h"

namespace quorvel::core {

inline constexpr std::chrono::seconds kTokenLifetime{86400};

// The token's payload. The registered claims are left out when not set; tokens issued here set
// only `exp` and `iat`, but a renewal keeps whatever else a valid token carried.
struct UserClaims {
  std::int64_t UserID = 0;
  std::string Username;
  std::string Role;
  std::optional<std::string> Issuer;       // iss
  std::optional<std::string> Subject;      // sub
  std::optional<nlohmann::json> Audience;  // aud: a text or an array of texts
  std::optional<std::int64_t> ExpiresAt;   // exp, seconds since the Unix epoch
  std::optional<std::int64_t> NotBefore;   // nbf
  std::optional<std::int64_t> IssuedAt;    // iat
  std::optional<std::string> ID;           // jti

  // Keys in the order id, username, role, iss, sub, aud, exp, nbf, iat, jti.
  nlohmann::ordered_json ToJson() const;
  // Reads a token payload; a claim of the wrong JSON type is an error naming it.
  static Result<UserClaims> FromJson(const nlohmann::json& payload);
};

struct IssuedToken {
  std::string Token;
  Time Expiry;  // UTC, whole seconds
};

struct ValidatedToken {
  UserClaims Claims;
  std::optional<IssuedToken> Renewed;  // set when validation was asked to renew
};

// The text of the error every token operation gives while no signing key is configured.
inline constexpr std::string_view kNoSigningKey =
    "JWTSigningKey is empty: access tokens can be neither issued nor accepted";
// `internal_server_error` with that text.
Error NoSigningKey();
// `invalid_credentials` "Invalid username or password." (status 401).
Error InvalidCredentials();

class Tokens {
 public:
  Tokens(storage::DBStorage storage, std::string signing_key)
      : storage_(std::move(storage)), signing_key_(std::move(signing_key)) {}

  bool HasSigningKey() const { return !signing_key_.empty(); }

  // Claims from the account, `exp` = now + lifetime, `iat` = now, signed with HS256.
  Result<IssuedToken> GenerateJWT(const storage::User& account,
                                  std::chrono::seconds lifetime = kTokenLifetime) const;
  // Login: the account by user name, its password, then a 24-hour token.
  Result<IssuedToken> GetJWTByUsername(const std::string& username,
                                       const std::string& password) const;
  // Checks signature, algorithm (HS256, HS384 or HS512), `exp`, `nbf` and `iat`, then that the
  // named account still exists. With `renew`, the claims are re-signed for another 24 hours.
  Result<ValidatedToken> ValidateJWT(std::string_view token, bool renew) const;

 private:
  // Sets `exp` and `iat` of `claims` and signs them.
  Result<IssuedToken> Sign(UserClaims& claims, std::chrono::seconds lifetime) const;

  storage::DBStorage storage_;
  std::string signing_key_;
};

}  // namespace quorvel::core
