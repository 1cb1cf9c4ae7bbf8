// The facade: construction, the transaction-bound copy and the locks. The repositories are in
// license_repository.cpp, lease_repository.cpp, account_repository.cpp and
// settings_repository.cpp.
#include "storage/db_storage.h"

#include <algorithm>

#include "storage/group_commit.h"
#include "storage/license_locks.h"
#include "storage/read_caches.h"
#include "storage/repository_rows.h"
#include "storage/schema.h"

namespace quorvel::storage {
namespace {

// Batch limit handed to GroupCommit; with grouping switched off, SQLite gets 1 instead.
constexpr std::size_t kMaxWritersPerCommit = 256;
// Shared transactions at once on PostgreSQL and SQL Server (their pools hold 16 connections).
constexpr std::size_t kConcurrentCommits = 8;

}  // namespace

DBStorage::DBStorage(DatabasePtr db, CryptoProviderPtr crypto, ClockPtr clock,
                     const StorageTuning& tuning)
    : DB(std::move(db)),
      CryptoProvider(std::move(crypto)),
      locks_(std::make_shared<LicenseLocks>()),
      clock_(std::move(clock)),
      caches_(std::make_shared<ReadCaches>(tuning.CacheEntries)),
      usage_(std::make_shared<UsageLog>(tuning.Usage)) {
  // Without a database there is no engine to ask, so group_commit_ stays null. It also stays null
  // on PostgreSQL and SQL Server when grouping is off, and WithLicenseLocks then opens its own
  // transaction.
  if (!DB) return;
  if (tuning.GroupCommit) {
    // SQLite has one writer; elsewhere transactions on other licences run side by side.
    const std::size_t running = DB->engine() == Engine::kSqlite ? 1 : kConcurrentCommits;
    group_commit_ = std::make_shared<GroupCommit>(*DB, *locks_, kMaxWritersPerCommit, running);
  } else if (DB->engine() == Engine::kSqlite) {
    // One writer at a time all the same (SQLite has one writer), queued here in turn rather than
    // retrying the file's lock until its busy timeout.
    group_commit_ = std::make_shared<GroupCommit>(*DB, *locks_, /*max_batch=*/1);
  }
}

// The copy holds a bare pointer to `session`, so it must not outlive the transaction behind it.
// With session_ set, lock calls made on the copy join that transaction instead of starting
// another.
DBStorage DBStorage::Bound(Session& session) const {
  DBStorage bound = *this;
  bound.session_ = &session;
  return bound;
}

DBStorage DBStorage::Recording(Session& session, std::shared_ptr<TouchedByWrites> touched) const {
  DBStorage bound = Bound(session);
  // A nested call keeps the record of the outermost one, which is the one applied once the
  // transaction has ended; the nested call's own record stays empty.
  if (!bound.touched_) bound.touched_ = std::move(touched);
  return bound;
}

// Inside a recorded transaction the id is only noted: dropping the entry before the commit would
// let another reader load the old row and cache it again. Without a record the entries go at once.
void DBStorage::DocumentChanged(std::int64_t license_id) const {
  if (!caches_) return;
  if (session_ != nullptr && touched_) return touched_->documents.push_back(license_id);
  caches_->documents.Invalidate(license_id);
  caches_->answers.Invalidate(license_id);
}

// Drops the rendered answer but keeps the cached document, which a lease change leaves valid.
void DBStorage::LeasesChanged(std::int64_t license_id) const {
  if (!caches_) return;
  if (session_ != nullptr && touched_) return touched_->leases.push_back(license_id);
  caches_->answers.Invalidate(license_id);
}

void DBStorage::LicensesChanged() const {
  if (!caches_) return;
  if (session_ != nullptr && touched_) {
    touched_->licenses = true;
    return;
  }
  caches_->documents.InvalidateAll();
  caches_->answers.InvalidateAll();
}

void DBStorage::AccountsChanged() const {
  if (!caches_) return;
  if (session_ != nullptr && touched_) {
    touched_->accounts = true;
    return;
  }
  caches_->accounts.InvalidateAll();
  caches_->account_lists.InvalidateAll();
}

// Callers run this after the transaction whether it committed or failed; after a rollback the
// dropped entries merely have to be read again.
void DBStorage::Apply(const TouchedByWrites& touched) const {
  if (!caches_) return;
  if (touched.licenses) {
    caches_->documents.InvalidateAll();
    caches_->answers.InvalidateAll();
  }
  for (auto id : touched.documents) {
    caches_->documents.Invalidate(id);
    caches_->answers.Invalidate(id);
  }
  for (auto id : touched.leases) caches_->answers.Invalidate(id);
  if (touched.accounts) {
    caches_->accounts.InvalidateAll();
    caches_->account_lists.InvalidateAll();
  }
}

Result<std::string> DBStorage::LicenseAnswer(
    std::int64_t id, const std::function<Result<RenderedLicense>()>& render) const {
  // A copy bound to a transaction may see uncommitted rows, so it neither reads the shared answers
  // nor adds to them.
  const bool cached = caches_ && session_ == nullptr;
  std::uint64_t generation = 0;
  if (cached) {
    if (auto hit = caches_->answers.Get(id, clock_->Now())) return std::move(*hit);
    // Taken before rendering and passed to Put, so that an invalidation arriving while `render`
    // runs can be noticed.
    generation = caches_->answers.Generation();
  }
  auto rendered = render();
  if (!rendered) return Fail(rendered.error());
  if (cached) {
    caches_->answers.Put(id, rendered->text, rendered->members, generation, clock_->Now());
  }
  return std::move(rendered->text);
}

Result<void> DBStorage::WithLicenseLock(std::int64_t license_id,
                                        const std::function<Result<void>(DBStorage&)>& body) const {
  return WithLicenseLocks({license_id}, body);
}

Result<void> DBStorage::WithLicenseLocks(
    std::vector<std::int64_t> license_ids,
    const std::function<Result<void>(DBStorage&)>& body) const {
  // One common order keeps callers from waiting on each other in a circle: {7, 3} and {3, 7} both
  // lock 3 first. Removing duplicates turns {5, 3, 5} into {3, 5}, so no id is locked twice by one
  // call.
  std::ranges::sort(license_ids);
  license_ids.erase(std::unique(license_ids.begin(), license_ids.end()), license_ids.end());
  auto touched = std::make_shared<TouchedByWrites>();
  if (session_ == nullptr && group_commit_) {
    auto ran = group_commit_->Run(license_ids, [&](Session& session) -> Result<void> {
      DBStorage bound = Recording(session, touched);
      return body(bound);
    });
    Apply(*touched);
    return ran;
  }
  // When this call opens the transaction itself, these locks last past the commit and Apply, so
  // the next holder in this process finds committed rows and cleared caches.
  std::vector<LicenseLocks::Held> held;
  held.reserve(license_ids.size());
  for (auto id : license_ids) held.push_back(locks_->Lock(id));
  auto locked_body = [&](Session& session) -> Result<void> {
    const std::string lock_sql = dialect().LicenseLockSql();
    // An empty statement means the dialect has no row lock to take, leaving the in-process locks
    // above.
    if (!lock_sql.empty()) {
      for (auto id : license_ids) {
        std::vector<Value> params{id};
        if (auto locked = LoggedExec(session, lock_sql, params); !locked)
          return Fail(locked.error());
      }
    }
    DBStorage bound = Recording(session, touched);
    return body(bound);
  };
  // Already inside a transaction: the body joins it, and committing and applying the record are
  // left to the outermost call.
  if (session_ != nullptr) return locked_body(*session_);
  auto ran = DB->Transaction(locked_body);
  Apply(*touched);
  return ran;
}

Result<void> DBStorage::WithAccountsLock(
    const std::function<Result<void>(DBStorage&)>& body) const {
  // No in-process lock is taken here, unlike for licences. On SQLite the transaction holds the
  // write lock from its start.
  return InLockedTransaction(dialect().AccountsLockSql(), {}, body);
}

Result<void> DBStorage::InLockedTransaction(
    const std::string& lock_sql, std::vector<Value> lock_params,
    const std::function<Result<void>(DBStorage&)>& body) const {
  auto touched = std::make_shared<TouchedByWrites>();
  auto locked_body = [&](Session& session) -> Result<void> {
    // The lock comes before the body so that whatever the body reads is read under it; if locking
    // fails, the body does not run.
    if (!lock_sql.empty()) {
      if (auto locked = LoggedExec(session, lock_sql, lock_params); !locked) {
        return Fail(locked.error());
      }
    }
    DBStorage bound = Recording(session, touched);
    return body(bound);
  };
  if (session_ != nullptr) return locked_body(*session_);
  auto ran = DB->Transaction(locked_body);
  Apply(*touched);
  return ran;
}

// Cache changes go through the same notices as other writes, so inside a recorded transaction they
// wait for its end. A delete that matched no row leaves the caches alone.
Result<void> DBStorage::DeleteWhere(const TableDef& table, std::string_view condition,
                                    std::vector<Value> values) const {
  auto deleted = RemoveWhere(table, condition, std::move(values));
  if (!deleted) return Fail(deleted.error());
  // Which rows went is not known here: every cached entry of their kind goes with them.
  if (*deleted > 0 && table.name == tables::Users().name) AccountsChanged();
  if (*deleted > 0 &&
      (table.name == tables::Licenses().name || table.name == tables::FloatingUsers().name)) {
    LicensesChanged();
  }
  return {};
}

// `condition` goes into the SQL as it stands and only `values` are bound, so it must be fixed text
// with placeholders. An empty condition makes the statement invalid instead of emptying the table.
// The caches are not touched here: a direct caller has to report the change itself.
Result<std::int64_t> DBStorage::RemoveWhere(const TableDef& table, std::string_view condition,
                                            std::vector<Value> values) const {
  return LoggedExec(
      session(), "DELETE FROM " + dialect().Quote(table.name) + " WHERE " + std::string(condition),
      values);
}

}  // namespace quorvel::storage
