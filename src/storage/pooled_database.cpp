/*
 * Shares a bounded set of connections between threads. A statement or transaction goes through
 * WithConnection, which takes a connection from Acquire, runs one callable on it and gives it back
 * through Release, even when the callable throws. mutex_ guards idle_, open_ and closed_, while
 * statements and the factory run without it. Sessions from OpenSession stand outside the pool's
 * count and limit.
 */
#include "storage/pooled_database.h"

#include <exception>
#include <utility>

#include "storage/memory_only.h"

namespace quorvel::storage {

// A limit of 0 is raised to 1: with nothing idle and no slot to fill, Acquire would otherwise wait
// for ever.
PooledDatabase::PooledDatabase(Engine engine, ConnectionFactory factory, std::size_t max_size,
                               std::unique_ptr<Connection> first)
    : engine_(engine), factory_(std::move(factory)), max_size_(max_size == 0 ? 1 : max_size) {
  if (first) {
    idle_.push_back(std::move(first));
    open_ = 1;
  }
}

PooledDatabase::~PooledDatabase() { (void)Close(); }

Result<std::unique_ptr<Connection>> PooledDatabase::Acquire() {
  // On the transport's I/O thread nothing waits for a connection.
  if (auto refused = MemoryOnlyScope::Refuse()) return Fail(std::move(*refused));
  std::unique_lock lock(mutex_);
  // Checked again from the top after each wake, as another caller may have taken the connection or
  // the pool may have closed meanwhile.
  for (;;) {
    if (closed_) return Fail(Error::Plain("sql: database is closed"));
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
    if (open_ < max_size_) break;
    available_.wait(lock);
  }
  // The slot is taken before the lock is dropped, so slow connecting holds up nobody and the limit
  // still stands: with max_size_ 2 and open_ 1, the first of two callers makes it 2 and the second
  // waits.
  ++open_;
  lock.unlock();
  auto made = factory_();
  if (!made) {
    std::lock_guard relock(mutex_);
    --open_;
    available_.notify_one();
  }
  return made;
}

// `connection` must not be null. A waiter is woken in either case, because a dropped connection
// frees a slot that Acquire can fill.
void PooledDatabase::Release(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (closed_ || connection->Broken()) {
    --open_;
    connection.reset();
  } else {
    idle_.push_back(std::move(connection));
  }
  available_.notify_one();
}

template <class F>
auto PooledDatabase::WithConnection(F&& f) -> decltype(f(std::declval<Connection&>())) {
  auto connection = Acquire();
  if (!connection) return Fail(connection.error());
  // Hands the connection back however the call ends; one hand-back only, so never copied.
  class Giveback {
   public:
    Giveback(PooledDatabase* pool, std::unique_ptr<Connection>* connection)
        : pool_(pool), connection_(connection) {}
    Giveback(const Giveback&) = delete;
    Giveback& operator=(const Giveback&) = delete;
    ~Giveback() { pool_->Release(std::move(*connection_)); }

   private:
    PooledDatabase* pool_;
    std::unique_ptr<Connection>* connection_;
  } giveback(this, &*connection);
  // The result is built before `giveback` is destroyed, so the callable is done with the
  // connection when the next caller gets it.
  return std::forward<F>(f)(**connection);
}

Result<std::unique_ptr<Session>> PooledDatabase::OpenSession() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(Error::Plain("sql: database is closed"));
  }
  auto made = factory_();
  if (!made) return Fail(made.error());
  return std::unique_ptr<Session>(std::move(*made));
}

Result<ResultSet> PooledDatabase::Query(std::string_view sql, std::span<const Value> params) {
  return WithConnection([&](Connection& c) { return c.Query(sql, params); });
}

Result<std::int64_t> PooledDatabase::Exec(std::string_view sql, std::span<const Value> params) {
  return WithConnection([&](Connection& c) { return c.Exec(sql, params); });
}

Result<void> PooledDatabase::ExecScript(std::string_view sql) {
  return WithConnection([&](Connection& c) { return c.ExecScript(sql); });
}

Result<void> PooledDatabase::Transaction(const std::function<Result<void>(Session&)>& body) {
  return WithConnection([&](Connection& c) -> Result<void> {
    // Timed from the begin to the commit or rollback.
    const auto started = std::chrono::steady_clock::now();
    auto ran = InTransaction(c, body);
    // Failed runs are measured too; the wait in Acquire is not, as it ended before this lambda
    // began.
    transactions_.Observe(std::chrono::steady_clock::now() - started);
    return ran;
  });
}

Result<void> PooledDatabase::InTransaction(Connection& c,
                                           const std::function<Result<void>(Session&)>& body) {
  if (auto begun = c.Begin(); !begun) return begun;
  Result<void> outcome;
  // An exception of the body is rolled back and returned, never thrown past storage.
  try {
    outcome = body(c);
  } catch (const std::exception& e) {
    (void)c.Rollback();
    return Fail(Error::Plain(std::string("transaction rolled back: ") + e.what()));
  } catch (...) {
    (void)c.Rollback();
    return Fail(Error::Plain("transaction rolled back: unknown exception"));
  }
  // The body's own error is what the caller sees; the rollback's result is dropped.
  if (!outcome) {
    (void)c.Rollback();
    return outcome;
  }
  if (auto committed = c.Commit(); !committed) {
    (void)c.Rollback();
    return committed;
  }
  return {};
}

// Does not wait for leased connections: with open_ 5 and 3 idle, open_ becomes 2, and Release
// drops those two as they come back.
Result<void> PooledDatabase::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    closed_ = true;
    closing.swap(idle_);
    open_ -= closing.size();
    available_.notify_all();
  }
  closing.clear();  // connections close in their destructors
  return {};
}

}  // namespace quorvel::storage
