// The facade: construction, the transaction-bound copy and the locks. The repositories are in
// license_repository.cpp, lease_repository.cpp, account_repository.cpp and
// settings_repository.cpp.
#include "storage/db_storage.h"

#include <algorithm>

#include "storage/license_locks.h"
#include "storage/repository_rows.h"

namespace quorvel::storage {

DBStorage::DBStorage(DatabasePtr db, CryptoProviderPtr crypto, ClockPtr clock)
    : DB(std::move(db)),
      CryptoProvider(std::move(crypto)),
      locks_(std::make_shared<LicenseLocks>()),
      clock_(std::move(clock)) {}

DBStorage DBStorage::Bound(Session& session) const {
  DBStorage bound = *this;
  bound.session_ = &session;
  return bound;
}

Result<void> DBStorage::WithLicenseLock(std::int64_t license_id,
                                        const std::function<Result<void>(DBStorage&)>& body) const {
  return WithLicenseLocks({license_id}, body);
}

Result<void> DBStorage::WithLicenseLocks(
    std::vector<std::int64_t> license_ids,
    const std::function<Result<void>(DBStorage&)>& body) const {
  std::ranges::sort(license_ids);
  license_ids.erase(std::unique(license_ids.begin(), license_ids.end()), license_ids.end());
  std::vector<LicenseLocks::Held> held;
  held.reserve(license_ids.size());
  for (auto id : license_ids) held.push_back(locks_->Lock(id));
  auto locked_body = [&](Session& session) -> Result<void> {
    const std::string lock_sql = dialect().LicenseLockSql();
    if (!lock_sql.empty()) {
      for (auto id : license_ids) {
        std::vector<Value> params{id};
        if (auto locked = LoggedExec(session, lock_sql, params); !locked)
          return Fail(locked.error());
      }
    }
    DBStorage bound = Bound(session);
    return body(bound);
  };
  if (session_ != nullptr) return locked_body(*session_);
  return DB->Transaction(locked_body);
}

Result<void> DBStorage::WithAccountsLock(
    const std::function<Result<void>(DBStorage&)>& body) const {
  return InLockedTransaction(dialect().AccountsLockSql(), {}, body);
}

Result<void> DBStorage::InLockedTransaction(
    const std::string& lock_sql, std::vector<Value> lock_params,
    const std::function<Result<void>(DBStorage&)>& body) const {
  auto locked_body = [&](Session& session) -> Result<void> {
    if (!lock_sql.empty()) {
      if (auto locked = LoggedExec(session, lock_sql, lock_params); !locked) {
        return Fail(locked.error());
      }
    }
    DBStorage bound = Bound(session);
    return body(bound);
  };
  if (session_ != nullptr) return locked_body(*session_);
  return DB->Transaction(locked_body);
}

Result<void> DBStorage::DeleteWhere(const TableDef& table, std::string_view condition,
                                    std::vector<Value> values) const {
  auto deleted = LoggedExec(
      session(), "DELETE FROM " + dialect().Quote(table.name) + " WHERE " + std::string(condition),
      values);
  if (!deleted) return Fail(deleted.error());
  return {};
}

}  // namespace quorvel::storage
