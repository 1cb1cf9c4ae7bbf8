// Operator passwords: bcrypt hashes at cost 10, written with the "$2a$" prefix that stored hashes
// of earlier releases carry; "$2a$", "$2b$" and "$2y$" hashes are all accepted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::core {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password; longer ones are refused, never truncated.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// The bcrypt hash of `password`. An empty password is the plain error "password cannot be empty";
// any other failure (a password longer than 72 bytes included) is `internal_server_error`
// "password storage failed" with the reason as its cause.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the stored bcrypt `hash`. A password longer than 72 bytes never
// matches, and neither does a hash of another kind.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace quorvel::core
