// The lock that every server instance on one database shares for the passes that report to the
// licensing service (synchronisation passes and consumption resets), so that two instances never
// report the same local amount. The per-process mutex of those passes serialises only one
// instance; this lock serialises all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "storage/database.h"

namespace quorvel::storage {

// Held while it lives, on a connection of its own outside the pool (no transaction stays open
// while the service is slow). The database server gives it back when that connection ends, so an
// instance that dies never leaves it held. On SQLite, whose file one server process owns, it holds
// nothing and opens no connection.
class SyncLock {
 public:
  SyncLock() = default;
  SyncLock(std::unique_ptr<Session> session, std::string unlock_sql);
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
  // Gives the lock back and closes its connection (a failed give-back ends with the connection).
  ~SyncLock();

 private:
  std::unique_ptr<Session> session_;
  std::string unlock_sql_;
};

struct SyncLockWait {
  // Set to stop waiting: the wait then fails.
  const std::atomic<bool>* Stop = nullptr;
  // How often a held lock is tried again.
  std::chrono::milliseconds Poll{100};
  // Called once when another instance holds the lock, before the first wait.
  std::function<void()> OnWait;
};

// Takes the lock, waiting for as long as another instance holds it. Fails when no connection can
// be opened or the lock statement fails (the database's message), or when `wait.Stop` was set.
Result<std::unique_ptr<SyncLock>> TakeSyncLock(Database& db, const SyncLockWait& wait = {});

}  // namespace quorvel::storage
