// What an access token says: the account, its role and the registered claims.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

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

}  // namespace quorvel::core
