// Operator accounts: the first administrator, creation, deletion under the last-administrator
// rule, and password changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/tokens.h"
#include "storage/db_storage.h"
#include "storage/models.h"

namespace quorvel::core {

inline constexpr std::string_view kAdminRole = "admin";
inline constexpr std::string_view kUserRole = "user";

class Accounts {
 public:
  explicit Accounts(storage::DBStorage storage) : storage_(std::move(storage)) {}

  // True while at least one account of role `admin` exists.
  Result<bool> IsInitialized() const;
  // Creates the administrator "admin" with `password`, once.
  Result<void> SetInitialAdminPassword(const std::string& password) const;
  // Stores a new account whose password is already hashed; an empty role becomes `user`.
  Result<void> CreateUser(storage::User account) const;
  // Every account in the order stored, password hashes removed.
  Result<std::vector<storage::User>> ListUsers() const;
  // Deletes account `id` on behalf of `acting`: never the acting account itself, and never the
  // last administrator, also when two administrators delete each other at the same moment.
  Result<void> DeleteUser(const UserClaims& acting, std::int64_t id) const;
  Result<void> ChangePassword(const std::string& username, const std::string& old_password,
                              const std::string& new_password) const;

 private:
  storage::DBStorage storage_;
};

}  // namespace quorvel::core
