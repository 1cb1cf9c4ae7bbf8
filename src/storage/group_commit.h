// Group commit: writers of licence documents and leases (registrations, renewals, feature seats,
// consumption) that arrive while a transaction is committing share the next transaction and its
// one durable commit, instead of each waiting for a commit of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "storage/database.h"
#include "storage/dialect.h"
#include "storage/license_locks.h"

namespace quorvel::storage {

class GroupCommit {
 public:
  using Body = std::function<Result<void>(Session&)>;

  // At most `max_batch` writers share one transaction, and at most `max_running` transactions run
  // at once (1 where the engine has one writer at a time, as SQLite; more where transactions on
  // other licences proceed side by side, as on PostgreSQL, whose network round trips would
  // otherwise all wait for one another).
  GroupCommit(Database& db, LicenseLocks& locks, std::size_t max_batch = 256,
              std::size_t max_running = 1);

  // Runs `body` in a transaction shared with the writers queued beside it. The transaction holds
  // the locks of every writer's licences (`license_ids`: ascending, distinct), taken in ascending
  // order, in this process and, where the engine has them, across server instances. Each writer
  // runs in a savepoint of its own when it shares the transaction, so its failure rolls back its
  // own writes only. Returns once the transaction has ended: `body`'s error, the commit's error,
  // or success only after the commit.
  //
  // A thread that finds fewer than `max_running` transactions in progress runs the next one itself
  // (for every writer queued by then), so a writer alone waits for nothing but its own commit.
  Result<void> Run(const std::vector<std::int64_t>& license_ids, const Body& body);

  // Transactions run and writers served since start, and writers waiting right now.
  struct Figures {
    std::uint64_t transactions = 0;
    std::uint64_t writers = 0;
    std::size_t waiting = 0;
  };
  Figures Counts() const;

 private:
  struct Writer {
    const std::vector<std::int64_t>* license_ids;
    const Body* body;
    Result<void> result;
    bool taken = false;  // in a transaction that is running
    bool done = false;
    // Woken when its transaction has ended, or when it is first in the queue and a transaction
    // may start (it then runs the next one).
    std::condition_variable wake;
  };

  void RunBatch(const std::vector<Writer*>& batch);
  Result<void> RunDirectly(const std::vector<std::int64_t>& license_ids, const Body& body);

  Database& db_;
  LicenseLocks& locks_;
  const std::size_t max_batch_;
  const std::size_t max_running_;
  mutable std::mutex mutex_;
  std::uint64_t transactions_ = 0;
  std::uint64_t writers_ = 0;
  std::deque<Writer*> queue_;
  std::size_t running_ = 0;
};

}  // namespace quorvel::storage
