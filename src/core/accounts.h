// Operator accounts: the first administrator, creation, deletion under the last-administrator
// rule, and password changes.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/claims.h"
#include "storage/db_storage.h"

namespace quorvel::core {

inline constexpr std::string_view kAdminRole = "admin";
inline constexpr std::string_view kUserRole = "user";

// An account as operators see it: never its password hash.
struct Account {
  std::int64_t ID = 0;
  std::string Username;
  std::string Role;
  Time CreatedAt;
  Time UpdatedAt;

  // Keys id, username, role, created_at, updated_at.
  nlohmann::ordered_json ToJson() const;
};

struct NewAccount {
  std::string Username;
  std::string Password;
  std::string Role;  // empty becomes `user`
};

// Account creation fails either while hashing the password or while storing the account; callers
// answer the two differently.
struct CreateUserError {
  enum class Step { kCheck, kHashPassword, kStore };
  Step step = Step::kCheck;
  Error error;
};

class Accounts {
 public:
  explicit Accounts(storage::DBStorage storage) : storage_(std::move(storage)) {}

  // True while at least one account of role `admin` exists.
  Result<bool> IsInitialized() const;
  // Creates the administrator "admin" with `password`, once.
  Result<void> SetInitialAdminPassword(const std::string& password) const;
  // Hashes the password and stores the new account; an empty role becomes `user`. An empty user
  // name is refused before anything else (step kCheck).
  std::expected<void, CreateUserError> CreateUser(const NewAccount& account) const;
  // Every account in the order stored.
  Result<std::vector<Account>> ListUsers() const;
  // Deletes account `id` on behalf of `acting`: never the acting account itself, and never the
  // last administrator, also when two administrators delete each other at the same moment.
  Result<void> DeleteUser(const UserClaims& acting, std::int64_t id) const;
  Result<void> ChangePassword(const std::string& username, const std::string& old_password,
                              const std::string& new_password) const;

 private:
  storage::DBStorage storage_;
};

}  // namespace quorvel::core
