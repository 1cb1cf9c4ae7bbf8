// A Database made of pooled connections of one engine. Drivers supply the connection; the pool
// hands one connection to one caller at a time and makes new ones up to its size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/database.h"

namespace quorvel::storage {

// One open connection of a driver. Statements on it are not autocommitted while a transaction
// begun with Begin is open.
class Connection : public Session {
 public:
  virtual Result<void> Begin() = 0;
  virtual Result<void> Commit() = 0;
  virtual Result<void> Rollback() = 0;
  // True once the connection is unusable (the server went away); the pool then drops it.
  virtual bool Broken() const { return false; }
};

using ConnectionFactory = std::function<Result<std::unique_ptr<Connection>>()>;

class PooledDatabase final : public Database {
 public:
  // `first` is a connection already opened by the driver (so that opening errors surface at
  // start-up); it becomes the pool's first idle connection.
  PooledDatabase(Engine engine, ConnectionFactory factory, std::size_t max_size,
                 std::unique_ptr<Connection> first);
  ~PooledDatabase() override;

  Engine engine() const override { return engine_; }
  Result<ResultSet> Query(std::string_view sql, std::span<const Value> params = {}) override;
  Result<std::int64_t> Exec(std::string_view sql, std::span<const Value> params = {}) override;
  Result<void> ExecScript(std::string_view sql) override;
  Result<void> Transaction(const std::function<Result<void>(Session&)>& body) override;
  const DurationHistogram& TransactionDurations() const override { return transactions_; }
  Result<std::unique_ptr<Session>> OpenSession() override;
  Result<void> Close() override;

 private:
  // Begins, runs `body` and commits on `c`, or rolls back when anything failed.
  static Result<void> InTransaction(Connection& c,
                                    const std::function<Result<void>(Session&)>& body);
  class Lease;
  Result<std::unique_ptr<Connection>> Acquire();
  void Release(std::unique_ptr<Connection> connection);

  template <class F>
  auto WithConnection(F&& f) -> decltype(f(std::declval<Connection&>()));

  const Engine engine_;
  const ConnectionFactory factory_;
  const std::size_t max_size_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  DurationHistogram transactions_;
  std::size_t open_ = 0;  // idle and leased
  bool closed_ = false;
};

}  // namespace quorvel::storage
