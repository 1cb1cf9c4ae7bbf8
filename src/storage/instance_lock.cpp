/*
 * Polls the engine's try-lock statement on a session of its own until the answer is 1, then moves
 * that session and the matching unlock statement into a SyncLock, whose destructor runs the
 * unlock. The tries and the release must use the same session, because the lock belongs to the
 * connection that took it.
 */
#include "storage/instance_lock.h"

#include <thread>
#include <utility>

#include "storage/dialect.h"

namespace quorvel::storage {

SyncLock::SyncLock(std::unique_ptr<Session> session, std::string unlock_sql)
    : session_(std::move(session)), unlock_sql_(std::move(unlock_sql)) {}

SyncLock::~SyncLock() {
  if (session_ && !unlock_sql_.empty()) (void)session_->Query(unlock_sql_);
}

Result<std::unique_ptr<SyncLock>> TakeSyncLock(Database& db, const SyncLockWait& wait) {
  const Dialect& dialect = DialectFor(db.engine());
  const std::string lock_sql = dialect.TrySyncLockSql();
  if (lock_sql.empty()) return std::make_unique<SyncLock>();

  auto session = db.OpenSession();
  if (!session) {
    return Fail(Error::Wrap(session.error(), "could not open a connection for the sync lock: %w"));
  }
  bool told = false;
  for (;;) {
    auto taken = (*session)->Query(lock_sql);
    if (!taken) return Fail(Error::Wrap(taken.error(), "could not take the sync lock: %w"));
    if (taken->rows.empty()) return Fail(Error::Plain("could not take the sync lock: no answer"));
    auto value = taken->rows.front().Int(0);
    if (!value) return Fail(Error::Wrap(value.error(), "could not take the sync lock: %w"));
    if (*value == 1) {
      return std::make_unique<SyncLock>(std::move(*session), dialect.SyncUnlockSql());
    }
    if (!told && wait.OnWait) wait.OnWait();
    told = true;
    // Looked at only after a failed try, so a free lock is taken even with Stop already set. A
    // stop during the sleep is noticed after one more try.
    if (wait.Stop != nullptr && wait.Stop->load()) {
      return Fail(Error::Plain("stopped while waiting for another instance's sync pass"));
    }
    std::this_thread::sleep_for(wait.Poll);
  }
}

}  // namespace quorvel::storage
