// What differs between the engines: column types, schema inspection, upserts, inserts that return
// the new id, and the lock statement of the per-licence serialisation. One implementation per
// engine, all in dialect.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace quorvel::storage {

enum class ColumnType { kInteger, kText, kText512, kBoolean, kTime };

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::kText;
  bool not_null = false;
  bool primary_key = false;
  bool auto_increment = false;  // the database numbers the rows
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct ForeignKeyDef {
  std::string name;
  std::string column;
  std::string ref_table;
  std::string ref_column;
  bool cascade = false;  // ON UPDATE CASCADE ON DELETE CASCADE
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
  std::vector<ForeignKeyDef> foreign_keys;

  const ColumnDef* Column(std::string_view column) const;
  std::vector<std::string> PrimaryKey() const;
};

// A column as the database describes it.
struct ExistingColumn {
  std::string name;
  std::string type;     // lower case, as the engine names it
  std::int64_t length;  // character length for varchar types, else 0
};

class Dialect {
 public:
  virtual ~Dialect() = default;

  // An identifier as the engine wants it quoted ("key", [key]).
  virtual std::string Quote(std::string_view identifier) const = 0;
  virtual std::string CreateTableSql(const TableDef& table) const = 0;
  virtual std::string CreateIndexSql(const TableDef& table, const IndexDef& index) const = 0;
  virtual std::string AddColumnSql(const TableDef& table, const ColumnDef& column) const = 0;
  // Empty when the engine cannot change a column's type in place (SQLite).
  virtual std::string AlterColumnTypeSql(const TableDef& table, const ColumnDef& column) const = 0;
  // Empty when the engine cannot add a constraint to an existing table (SQLite).
  virtual std::string AddForeignKeySql(const TableDef& table, const ForeignKeyDef& key) const = 0;
  virtual bool TypeMatches(const ExistingColumn& existing, const ColumnDef& declared) const = 0;

  virtual Result<bool> TableExists(Session& session, std::string_view table) const = 0;
  virtual Result<std::vector<ExistingColumn>> Columns(Session& session,
                                                      std::string_view table) const = 0;
  virtual Result<bool> IndexExists(Session& session, std::string_view table,
                                   std::string_view index) const = 0;
  virtual Result<bool> ForeignKeyExists(Session& session, std::string_view table,
                                        std::string_view key) const = 0;

  // Inserts a row, or updates the given columns of the row whose key columns match. Parameters:
  // the values of `columns` in order.
  virtual std::string UpsertSql(const TableDef& table, const std::vector<std::string>& columns,
                                const std::vector<std::string>& key_columns,
                                const std::vector<std::string>& update_columns) const = 0;
  // Inserts a row and returns the id the database gave it as the only column of the only row.
  virtual std::string InsertReturningIdSql(const TableDef& table,
                                           const std::vector<std::string>& columns) const = 0;
  // An expression (a time column or a `?`) as a value that compares instants. SQLite keeps times
  // as text with the offset they were written with, so the text order is not the time order
  // there; the other engines store a point in time.
  virtual std::string Instant(std::string_view expression) const { return std::string(expression); }
  // A SELECT (whose text starts with "SELECT ") that returns at most `rows` rows.
  virtual std::string Limit(std::string_view select, std::int64_t rows) const {
    return std::string(select) + " LIMIT " + std::to_string(rows);
  }
  // The statement that takes a transaction-scoped lock across server instances on one licence id
  // (one parameter); empty where the transaction itself already serialises writers (SQLite).
  virtual std::string LicenseLockSql() const = 0;
  // The statement that takes the transaction-scoped lock on the operator accounts (no parameter);
  // empty where the transaction itself already serialises writers.
  virtual std::string AccountsLockSql() const = 0;
  // The statement that tries once, without waiting, to take the lock every server instance on
  // the database shares for synchronisation passes and consumption resets, held by the connection
  // that took it until it gives it back or ends: one row whose first value is 1 when taken and 0
  // when another connection holds it. Empty where one process owns the database (SQLite, whose
  // file the server locks).
  virtual std::string TrySyncLockSql() const = 0;
  // Gives that lock back on the connection that holds it.
  virtual std::string SyncUnlockSql() const = 0;
  // Deletes the rows of `table` that meet `condition` (with its parameters) and gives them back,
  // every column in the table's order, in one statement: of two transactions deleting the same
  // rows at once, only the one that deleted a row gets it.
  virtual std::string DeleteReturningSql(const TableDef& table, std::string_view condition) const;
  // A named point inside a transaction that one writer of a shared transaction rolls back to
  // when it fails, leaving the others' writes in place; releasing it is empty where the engine
  // has no such statement.
  virtual std::string SavepointSql(std::string_view name) const {
    return "SAVEPOINT " + std::string(name);
  }
  virtual std::string RollbackToSavepointSql(std::string_view name) const {
    return "ROLLBACK TO SAVEPOINT " + std::string(name);
  }
  virtual std::string ReleaseSavepointSql(std::string_view name) const {
    return "RELEASE SAVEPOINT " + std::string(name);
  }
};

const Dialect& DialectFor(Engine engine);

}  // namespace quorvel::storage
