// What the repositories of DBStorage share (internal to the storage layer): statements built from
// the table definitions, and queries that read their rows as records (records.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/database.h"
#include "storage/dialect.h"
#include "storage/records.h"
#include "storage/statement_log.h"
#include "storage/storage_error.h"

namespace quorvel::storage {

std::vector<std::string> ColumnNames(const TableDef& table);
std::vector<std::string> Without(const std::vector<std::string>& names,
                                 std::initializer_list<std::string_view> dropped);

// SELECT of every column of the table, in the table's order (what ReadRecord reads).
std::string SelectAll(const Dialect& dialect, const TableDef& table);
// SELECT count(*) FROM the table.
std::string SelectCount(const Dialect& dialect, const TableDef& table);
// Inserts a whole row; the values are all the table's columns in order.
std::string InsertRowSql(const Dialect& dialect, const TableDef& table);
// Inserts a whole row, or updates every column but the primary key and `kept` of the row with the
// same primary key.
std::string UpsertRowSql(const Dialect& dialect, const TableDef& table,
                         std::initializer_list<std::string_view> kept = {});

// Inserts a row numbered by the database (id 0, which then receives the new id) or upserts it by
// id. `values` are all the table's columns in order.
Result<void> UpsertById(Session& session, const Dialect& dialect, const TableDef& table,
                        std::vector<Value> values, std::int64_t& id,
                        std::source_location where = std::source_location::current());

// Writes a lookup that found no row to the statement log.
void LogNotFound(std::string_view sql, const std::source_location& where);

// Runs a query over the table's columns and reads every row as a T. A failure of either is the
// database error `failed` with its cause.
template <typename T>
Result<std::vector<T>> QueryAll(Session& session, std::string_view sql,
                                std::span<const Value> params, std::string_view failed,
                                std::source_location where = std::source_location::current()) {
  auto found = LoggedQuery(session, sql, params, where);
  if (!found) return Fail(DbError(std::string(failed), found.error()));
  auto records = ReadRecords<T>(*found);
  if (!records) return Fail(DbError(std::string(failed), records.error()));
  return records;
}

// As QueryAll, and gives the first row; no row is logged and is the error `not_found()` makes (it
// is called only then: structured errors record the stack).
template <typename T, typename NotFound>
Result<T> QueryOne(Session& session, std::string_view sql, std::span<const Value> params,
                   std::string_view failed, const NotFound& not_found,
                   std::source_location where = std::source_location::current()) {
  auto found = LoggedQuery(session, sql, params, where);
  if (!found) return Fail(DbError(std::string(failed), found.error()));
  if (found->rows.empty()) {
    LogNotFound(sql, where);
    return Fail(not_found());
  }
  auto records = ReadRecords<T>(*found);
  if (!records) return Fail(DbError(std::string(failed), records.error()));
  return std::move(records->front());
}

// The single integer a count or sum query returns; NULL (a sum over no rows) and no row read as 0.
Result<std::int64_t> QueryInt(Session& session, std::string_view sql, std::span<const Value> params,
                              std::source_location where = std::source_location::current());

}  // namespace quorvel::storage
