// Access tokens: HS256 JSON Web Tokens that name an operator account and its role, valid for 24
// hours and renewable while valid. Nothing about issued tokens is kept on the server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/claims.h"
#include "storage/db_storage.h"
#include "storage/models.h"

namespace quorvel::core {

// The text of the error every token operation gives while no signing key is configured.
inline constexpr std::string_view kNoSigningKey =
    "JWTSigningKey is empty: access tokens can be neither issued nor accepted";
// `internal_server_error` with that text.
Error NoSigningKey();
// `invalid_credentials` "Invalid username or password." (status 401).
Error InvalidCredentials();

class Tokens {
 public:
  Tokens(storage::DBStorage storage, ClockPtr clock, std::string signing_key)
      : storage_(std::move(storage)),
        clock_(std::move(clock)),
        signing_key_(std::move(signing_key)) {}

  bool HasSigningKey() const { return !signing_key_.empty(); }

  // Claims from the account, `exp` = now + lifetime, `iat` = now, signed with HS256.
  Result<IssuedToken> GenerateJWT(const storage::User& account,
                                  std::chrono::seconds lifetime = kTokenLifetime) const;
  // Login: the account by user name, its password, then a 24-hour token.
  Result<IssuedToken> GetJWTByUsername(const std::string& username,
                                       const std::string& password) const;
  // Checks signature, algorithm (HS256, HS384 or HS512), `exp`, `nbf` and `iat`, then that the
  // named account still exists and is the one of the token's `id`. With `renew`, the claims are
  // re-signed for another 24 hours.
  Result<ValidatedToken> ValidateJWT(std::string_view token, bool renew) const;
  // Re-signs the claims of a token already validated for another 24 hours.
  Result<IssuedToken> Renew(UserClaims claims) const;

 private:
  // Sets `exp` and `iat` of `claims` and signs them.
  Result<IssuedToken> Sign(UserClaims& claims, std::chrono::seconds lifetime) const;

  storage::DBStorage storage_;
  ClockPtr clock_;
  std::string signing_key_;
};

}  // namespace quorvel::core
