// The one interface through which the repositories reach a database engine: statements with `?`
// placeholders and bound values, results as text, transactions on one pooled connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/histogram.h"
#include "base/time.h"

namespace quorvel::storage {

enum class Engine { kSqlite, kPostgres, kSqlServer };

// "sqlite" (also for SQLCipher files), "postgres", "sqlserver".
std::string_view EngineName(Engine engine);

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// A bound value. Drivers bind each alternative natively where the engine allows it (booleans as
// 0/1 on SQLite, times as the SQL time text on SQLite).
using Value = std::variant<Null, std::int64_t, bool, std::string, Time>;

// One column value of a result row, as text; nullopt for SQL NULL. Drivers hand integers back as
// decimal text, booleans as "0"/"1"/"t"/"f"/"true"/"false", times in any form ParseSqlTime reads.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  bool IsNull(std::size_t i) const { return !values_.at(i).has_value(); }
  const std::optional<std::string>& Raw(std::size_t i) const { return values_.at(i); }

  // NULL reads as the empty value (0, "", false, zero time); a value that does not parse as the
  // asked type is an error naming the column position.
  Result<std::int64_t> Int(std::size_t i) const;
  std::string Text(std::size_t i) const;
  Result<bool> Bool(std::size_t i) const;
  Result<Time> TimeAt(std::size_t i) const;
  Result<std::optional<Time>> OptionalTime(std::size_t i) const;

 private:
  std::vector<std::optional<std::string>> values_;
};

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// Statements run through a Session: either the database itself (each statement on a pooled
// connection in a transaction of its own) or the one connection of an open transaction.
class Session {
 public:
  virtual ~Session() = default;
  // Runs a statement that returns rows.
  virtual Result<ResultSet> Query(std::string_view sql, std::span<const Value> params = {}) = 0;
  // Runs a statement and returns the number of rows it changed.
  virtual Result<std::int64_t> Exec(std::string_view sql, std::span<const Value> params = {}) = 0;
  // Runs several statements separated by semicolons, without parameters (schema changes).
  virtual Result<void> ExecScript(std::string_view sql) = 0;
};

// Errors: the database's own message as a plain error (the text the engine reports, such as
// "UNIQUE constraint failed: users.username" or "file is not a database").
class Database : public Session {
 public:
  virtual Engine engine() const = 0;

  // Runs `body` inside one transaction on one connection: committed when it succeeds, rolled back
  // when it fails (its error is returned) or throws (a plain error "transaction rolled back: ..."
  // is returned; nothing is thrown past storage). On SQLite the transaction takes the write
  // lock at once (BEGIN IMMEDIATE), so two writers never deadlock on a lock upgrade.
  virtual Result<void> Transaction(const std::function<Result<void>(Session&)>& body) = 0;
  // How long transactions took, from their begin to their commit or rollback (for the metrics).
  virtual const DurationHistogram& TransactionDurations() const = 0;
  // A connection of its own, outside the pool and its size, for a lock held across many
  // transactions: the database server releases such a lock when the connection ends, also when
  // this process dies. Its statements are autocommitted.
  virtual Result<std::unique_ptr<Session>> OpenSession() = 0;

  // Closes every idle pooled connection (connections in use close when given back); statements
  // after it fail with "sql: database is closed". A second call does nothing.
  virtual Result<void> Close() = 0;
};

using DatabasePtr = std::shared_ptr<Database>;

}  // namespace quorvel::storage
