#include "core/accounts.h"

#include "core/passwords.h"
#include "core/tokens.h"

namespace quorvel::core {

Result<bool> Accounts::IsInitialized() const {
  auto admins = storage_.CountAdminUsers();
  if (!admins) return Fail(admins.error());
  return *admins > 0;
}

Result<void> Accounts::SetInitialAdminPassword(const std::string& password) const {
  auto initialized = IsInitialized();
  if (!initialized) return Fail(initialized.error());
  Error exists = TracedError(409, codes::kConflict, "Admin user already exists");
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

nlohmann::ordered_json Account::ToJson() const {
  return {{"id", ID},
          {"username", Username},
          {"role", Role},
          {"created_at", FormatRFC3339(CreatedAt)},
          {"updated_at", FormatRFC3339(UpdatedAt)}};
}

std::expected<void, CreateUserError> Accounts::CreateUser(const NewAccount& account) const {
  using Step = CreateUserError::Step;
  if (account.Username.empty())
    return std::unexpected(CreateUserError{
        Step::kCheck, TracedError(400, codes::kInvalidOperation, "username cannot be empty")});
  auto hash = HashPassword(account.Password);
  if (!hash) return std::unexpected(CreateUserError{Step::kHashPassword, hash.error()});
  storage::User user;
  user.Username = account.Username;
  user.Role = account.Role.empty() ? std::string(kUserRole) : account.Role;
  user.Password = std::move(*hash);
  if (auto created = storage_.CreateUser(user); !created)
    return std::unexpected(CreateUserError{Step::kStore, created.error()});
  return {};
}

Result<std::vector<Account>> Accounts::ListUsers() const {
  auto users = storage_.GetAllAuthUsers();
  if (!users) return Fail(users.error());
  std::vector<Account> accounts;
  accounts.reserve(users->size());
  for (auto& user : *users)
    accounts.push_back(
        {user.ID, std::move(user.Username), std::move(user.Role), user.CreatedAt, user.UpdatedAt});
  return accounts;
}

Result<void> Accounts::DeleteUser(const UserClaims& acting, std::int64_t id) const {
  if (id == acting.UserID) {
    return Fail(TracedError(403, codes::kPermissionDenied, "Cannot delete yourself"));
  }
  // The count and the deletion run under one lock, so of two administrators deleting each other
  // the second sees the first deletion and is refused.
  return storage_.WithAccountsLock([&](storage::DBStorage& tx) -> Result<void> {
    auto account = tx.GetUserByID(id);
    if (!account) return Fail(account.error());
    if (account->Role == kAdminRole) {
      auto admins = tx.CountAdminUsers();
      if (!admins) {
        return Fail(TracedError(500, codes::kDatabaseError, "failed to count number of admins",
                                admins.error()));
      }
      if (*admins <= 1) {
        return Fail(TracedError(500, codes::kAdminRemovalForbidden,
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
    return Fail(TracedError(500, codes::kDatabaseError, "password storage failed", hash.error()));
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
