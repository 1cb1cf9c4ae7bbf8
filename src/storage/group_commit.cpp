#include "storage/group_commit.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "storage/statement_log.h"

namespace quorvel::storage {
namespace {

constexpr std::string_view kSavepoint = "quorvel_writer";

// The batch this thread is running, so that a writer's body that asks for a licence lock again
// through an unbound facade runs on its own instead of waiting for the batch it is part of.
const GroupCommit*& RunningHere() {
  thread_local const GroupCommit* running = nullptr;
  return running;
}

Result<void> RunBody(const GroupCommit::Body& body, Session& session) {
  try {
    return body(session);
  } catch (const std::exception& e) {
    return Fail(Error::Plain(std::string("transaction rolled back: ") + e.what()));
  } catch (...) {
    return Fail(Error::Plain("transaction rolled back: unknown exception"));
  }
}

Result<void> TakeLocks(Session& session, const Dialect& dialect,
                       const std::vector<std::int64_t>& license_ids) {
  const std::string lock_sql = dialect.LicenseLockSql();
  if (lock_sql.empty()) return {};
  for (auto id : license_ids) {
    std::vector<Value> params{id};
    if (auto locked = LoggedExec(session, lock_sql, params); !locked) return Fail(locked.error());
  }
  return {};
}

// The session a writer of a shared transaction runs on: it tells whether the writer changed
// anything and whether a statement of its failed.
class WatchedSession final : public Session {
 public:
  explicit WatchedSession(Session& session) : session_(session) {}

  Result<ResultSet> Query(std::string_view sql, std::span<const Value> params) override {
    if (!IsRead(sql)) wrote = true;
    return Watch(session_.Query(sql, params));
  }
  Result<std::int64_t> Exec(std::string_view sql, std::span<const Value> params) override {
    wrote = true;
    return Watch(session_.Exec(sql, params));
  }
  Result<void> ExecScript(std::string_view sql) override {
    wrote = true;
    return Watch(session_.ExecScript(sql));
  }

  bool wrote = false;
  bool failed = false;

 private:
  // A statement that only reads (and takes locks): it begins with SELECT.
  static bool IsRead(std::string_view sql) {
    auto first = sql.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || sql.size() - first < 6) return false;
    std::string word(sql.substr(first, 6));
    std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::toupper(c); });
    return word == "SELECT";
  }
  template <typename T>
  T Watch(T result) {
    if (!result) failed = true;
    return result;
  }

  Session& session_;
};

Result<void> ExecIfAny(Session& session, const std::string& sql) {
  if (sql.empty()) return {};
  auto done = LoggedExec(session, sql, {});
  if (!done) return Fail(done.error());
  return {};
}

}  // namespace

GroupCommit::GroupCommit(Database& db, LicenseLocks& locks, std::size_t max_batch,
                         std::size_t max_running)
    : db_(db),
      locks_(locks),
      max_batch_(std::max<std::size_t>(max_batch, 1)),
      max_running_(std::max<std::size_t>(max_running, 1)) {}

Result<void> GroupCommit::Run(const std::vector<std::int64_t>& license_ids, const Body& body) {
  if (RunningHere() == this) return RunDirectly(license_ids, body);
  Writer self{&license_ids, &body, {}, false, false, {}};
  std::unique_lock lock(mutex_);
  queue_.push_back(&self);
  while (!self.done) {
    // A writer already taken into a running transaction only waits for it to end.
    if (self.taken || running_ >= max_running_) {
      self.wake.wait(lock);
      continue;
    }
    // A transaction may start: this thread runs it, for the writers queued first.
    ++running_;
    std::size_t count = std::min(queue_.size(), max_batch_);
    std::vector<Writer*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    for (Writer* writer : batch) writer->taken = true;
    lock.unlock();
    RunBatch(batch);
    lock.lock();
    ++transactions_;
    writers_ += batch.size();
    --running_;
    // Each writer is woken once, with the lock held: it cannot return (and take its wake with it)
    // before this is done.
    for (Writer* writer : batch) {
      writer->done = true;
      if (writer != &self) writer->wake.notify_one();
    }
    if (!queue_.empty()) queue_.front()->wake.notify_one();
  }
  return std::move(self.result);
}

GroupCommit::Figures GroupCommit::Counts() const {
  std::lock_guard guard(mutex_);
  return {transactions_, writers_, queue_.size()};
}

Result<void> GroupCommit::RunDirectly(const std::vector<std::int64_t>& license_ids,
                                      const Body& body) {
  std::vector<LicenseLocks::Held> held;
  held.reserve(license_ids.size());
  for (auto id : license_ids) held.push_back(locks_.Lock(id));
  return db_.Transaction([&](Session& session) -> Result<void> {
    if (auto locked = TakeLocks(session, DialectFor(db_.engine()), license_ids); !locked)
      return locked;
    return RunBody(body, session);
  });
}

void GroupCommit::RunBatch(const std::vector<Writer*>& batch) {
  std::vector<std::int64_t> ids;
  for (const Writer* writer : batch)
    ids.insert(ids.end(), writer->license_ids->begin(), writer->license_ids->end());
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  const Dialect& dialect = DialectFor(db_.engine());
  const bool shared = batch.size() > 1;
  RunningHere() = this;
  Result<void> committed;
  try {
    std::vector<LicenseLocks::Held> held;
    held.reserve(ids.size());
    for (auto id : ids) held.push_back(locks_.Lock(id));
    // First without savepoints: a writer that refuses before it writes (a full licence) leaves
    // nothing to undo. Only when one fails after writing, or a statement of its failed (which
    // spoils a PostgreSQL transaction), is the transaction rolled back and run again with a
    // savepoint around each writer.
    bool isolate = false;
    for (;;) {
      bool must_isolate = false;
      committed = db_.Transaction([&](Session& session) -> Result<void> {
        if (auto locked = TakeLocks(session, dialect, ids); !locked) return locked;
        for (Writer* writer : batch) {
          // Alone, a writer's failure rolls back the whole transaction, as it would on its own.
          if (!shared) {
            writer->result = RunBody(*writer->body, session);
            return writer->result;
          }
          if (!isolate) {
            WatchedSession watched(session);
            writer->result = RunBody(*writer->body, watched);
            if (!writer->result && (watched.wrote || watched.failed)) {
              must_isolate = true;
              return Fail(writer->result.error());
            }
            continue;
          }
          if (auto saved = ExecIfAny(session, dialect.SavepointSql(kSavepoint)); !saved)
            return saved;
          writer->result = RunBody(*writer->body, session);
          if (!writer->result) {
            if (auto undone = ExecIfAny(session, dialect.RollbackToSavepointSql(kSavepoint));
                !undone)
              return undone;
          }
          if (auto released = ExecIfAny(session, dialect.ReleaseSavepointSql(kSavepoint));
              !released)
            return released;
        }
        return {};
      });
      if (!must_isolate) break;
      isolate = true;
      for (Writer* writer : batch) writer->result = {};
    }
  } catch (const std::exception& e) {
    committed = Fail(Error::Plain(std::string("transaction rolled back: ") + e.what()));
  }
  RunningHere() = nullptr;
  // A writer that succeeded shares the fate of the commit.
  if (!committed) {
    for (Writer* writer : batch) {
      if (writer->result) writer->result = Fail(committed.error());
    }
  }
}

}  // namespace quorvel::storage
