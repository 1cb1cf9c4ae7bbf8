#include "core/accounts.h"

#include "core/passwords.h"
#include "storage/storage_error.h"

namespace quorvel::core {

Result<bool> Accounts::IsInitialized() const {
  auto admins = storage_.CountAdminUsers();
  if (!admins) return Fail(admins.error());
  return *admins > 0;
}

Result<void> Accounts::SetInitialAdminPassword(const std::string& password) const {
  auto initialized = IsInitialized();
  if (!initialized) return Fail(initialized.error());
  Error exists = storage::StorageError(409, codes::kConflict, "Admin user already exists");
  if (*initialized) return Fail(exists);
  // Hashing takes a while; it happens before the accounts are locked.
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  storage::User admin;
  admin.Username = std::string(kAdminRole);
  admin.Role = std::string(kAdminRole);
  admin.Password = std::move(*hash);
  // Two first-time set-ups at once: the second sees the first one's administrator.
  return storage_.WithAccountsLock([&](storage::DBStorage& tx) -> Result<void> {
    auto admins = tx.CountAdminUsers();
    if (!admins) return Fail(admins.error());
    if (*admins > 0) return Fail(exists);
    return tx.CreateUser(admin);
  });
}

Result<void> Accounts::CreateUser(storage::User account) const {
  if (account.Role.empty()) account.Role = std::string(kUserRole);
  account.ID = 0;
  return storage_.CreateUser(account);
}

Result<std::vector<storage::User>> Accounts::ListUsers() const {
  auto users = storage_.GetAllAuthUsers();
  if (!users) return Fail(users.error());
  for (auto& user : *users) user.Password.clear();
  return users;
}

Result<void> Accounts::DeleteUser(const UserClaims& acting, std::int64_t id) const {
  if (id == acting.UserID) {
    return Fail(storage::StorageError(403, codes::kPermissionDenied, "Cannot delete yourself"));
  }
  // The count and the deletion run under one lock, so of two administrators deleting each other
  // the second sees the first deletion and is refused.
  return storage_.WithAccountsLock([&](storage::DBStorage& tx) -> Result<void> {
    auto account = tx.GetUserByID(id);
    if (!account) return Fail(account.error());
    if (account->Role == kAdminRole) {
      auto admins = tx.CountAdminUsers();
      if (!admins) {
        return Fail(storage::DbError("failed to count number of admins", admins.error()));
      }
      if (*admins <= 1) {
        return Fail(storage::StorageError(500, codes::kAdminRemovalForbidden,
                                          "cannot remove the last remaining admin"));
      }
    }
    return tx.DeleteUser(id);
  });
}

Result<void> Accounts::ChangePassword(const std::string& username, const std::string& old_password,
                                      const std::string& new_password) const {
  auto account = storage_.GetUserByUsername(username);
  if (!account) return Fail(account.error());
  if (!CheckPassword(account->Password, old_password)) {
    return Fail(InvalidCredentials());
  }
  auto hash = HashPassword(new_password);
  if (!hash) {
    return Fail(
        storage::StorageError(500, codes::kDatabaseError, "password storage failed", hash.error()));
  }
  // Saving writes the whole row by id: under the accounts lock, and only if the account still
  // exists, so that a password change racing a deletion cannot bring the account back.
  return storage_.WithAccountsLock([&](storage::DBStorage& tx) -> Result<void> {
    auto current = tx.GetUserByID(account->ID);
    if (!current) return Fail(current.error());
    current->Password = std::move(*hash);
    return tx.UpdateUser(*current);
  });
}

}  // namespace quorvel::core
