// The repository of operator accounts.
#include "base/format.h"
#include "storage/db_storage.h"
#include "storage/read_caches.h"
#include "storage/repository_rows.h"
#include "storage/schema.h"

namespace quorvel::storage {

namespace {

constexpr std::string_view kLoadFailed = "could not load user from database";

}  // namespace

Result<User> DBStorage::GetUserByID(std::int64_t id) const {
  std::vector<Value> params{id};
  return QueryOne<User>(
      session(), SelectAll(dialect(), tables::Users()) + " WHERE id = ? ORDER BY id", params,
      kLoadFailed,
      [] { return DbError(std::string(kLoadFailed), Error::Plain("record not found")); });
}

// A missing row becomes a 404 that names the user, whereas GetUserByID reports it as a database
// error under the same message as a failed query.
Result<User> DBStorage::GetUserByUsername(const std::string& username) const {
  std::vector<Value> params{username};
  return QueryOne<User>(
      session(), SelectAll(dialect(), tables::Users()) + " WHERE username = ? ORDER BY id", params,
      kLoadFailed, [&] {
        return TracedError(404, codes::kNotFound, Sprintf("user `%s` does not exist", username));
      });
}

// Without caches, or when bound to a session, this reads the database directly and leaves the
// cache untouched. Only accounts that were found are cached, so an unknown name is looked up again
// on each call.
Result<User> DBStorage::CachedUserByUsername(const std::string& username) const {
  if (!caches_ || session_ != nullptr) return GetUserByUsername(username);
  if (auto hit = caches_->accounts.Get(username, clock_->Now())) return std::move(*hit);
  // Taken before the query and handed to Put, so the cached row is tied to the state that preceded
  // the load; read afterwards, it could label an old row with the generation of a change made
  // meanwhile.
  std::uint64_t generation = caches_->accounts.Generation();
  auto account = GetUserByUsername(username);
  if (account) caches_->accounts.Put(username, *account, {}, generation, clock_->Now());
  return account;
}

Result<bool> DBStorage::UserExists(const std::string& username) const {
  std::vector<Value> params{username};
  auto count =
      QueryInt(session(), SelectCount(dialect(), tables::Users()) + " WHERE username = ?", params);
  if (!count) return Fail(count.error());
  return *count > 0;
}

// The existence check gives the usual duplicate a clear message. Another caller can still insert
// the same name between the check and the write, so a failed write is reported as a 409 conflict
// too. Both timestamps are set on the caller's object, even when the write then fails.
Result<void> DBStorage::CreateUser(User& user) const {
  auto exists = UserExists(user.Username);
  if (!exists) return Fail(DbError("could not verify if user already exists", exists.error()));
  if (*exists)
    return Fail(
        TracedError(409, codes::kConflict, Sprintf("user '%s' already exists", user.Username)));
  Time now = clock_->Now();
  user.CreatedAt = now;
  user.UpdatedAt = now;
  if (auto saved = UpsertById(session(), dialect(), tables::Users(), ValuesOf(user), user.ID);
      !saved)
    return Fail(TracedError(409, codes::kConflict, "could not create user", saved.error()));
  AccountsChanged();
  return {};
}

// Refreshes UpdatedAt only; CreatedAt stays as the caller passed it, so pass a loaded account
// rather than a partly filled one.
Result<void> DBStorage::UpdateUser(User& user) const {
  user.UpdatedAt = clock_->Now();
  if (auto saved = UpsertById(session(), dialect(), tables::Users(), ValuesOf(user), user.ID);
      !saved)
    return Fail(TracedError(409, codes::kConflict, "could not create user", saved.error()));
  AccountsChanged();
  return {};
}

Result<void> DBStorage::DeleteUser(std::int64_t id) const {
  if (auto deleted = DeleteWhere(tables::Users(), "id = ?", {id}); !deleted)
    return Fail(DbError(Sprintf("could not delete user ID %d", id), deleted.error()));
  return {};
}

Result<std::int64_t> DBStorage::CountAdminUsers() const {
  std::vector<Value> params{std::string("admin")};
  return QueryInt(session(), SelectCount(dialect(), tables::Users()) + " WHERE role = ?", params);
}

// Follows the same cache rules as CachedUserByUsername. There is a single list, so it is stored
// under the fixed key 0. The query sets no order, so callers must not rely on one.
Result<std::vector<User>> DBStorage::GetAllAuthUsers() const {
  auto load = [&] {
    return QueryAll<User>(session(), SelectAll(dialect(), tables::Users()), {},
                          "could not load all users");
  };
  if (!caches_ || session_ != nullptr) return load();
  if (auto hit = caches_->account_lists.Get(0, clock_->Now())) return std::move(*hit);
  std::uint64_t generation = caches_->account_lists.Generation();
  auto users = load();
  if (users) caches_->account_lists.Put(0, *users, {}, generation, clock_->Now());
  return users;
}

}  // namespace quorvel::storage
