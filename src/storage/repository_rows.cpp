/*
 * Turns a table definition into SQL text and runs the few statements that need more than one
 * repository's handling. The order of the definition's columns ties the parts together: column
 * lists, placeholders and bound values match by position, so a caller's values must follow that
 * order. Table and column names go through the dialect's quoting, while row values travel as bound
 * parameters.
 */
#include "storage/repository_rows.h"

#include <algorithm>

namespace quorvel::storage {
namespace {

std::string QuotedColumns(const Dialect& dialect, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ",";
    list += dialect.Quote(name);
  }
  return list;
}

}  // namespace

std::vector<std::string> ColumnNames(const TableDef& table) {
  std::vector<std::string> names;
  names.reserve(table.columns.size());
  for (const auto& c : table.columns) names.push_back(c.name);
  return names;
}

std::vector<std::string> Without(const std::vector<std::string>& names,
                                 std::initializer_list<std::string_view> dropped) {
  std::vector<std::string> kept;
  // Keeps the order of `names`; a dropped name that is not among them has no effect.
  for (const auto& name : names)
    if (std::ranges::find(dropped, name) == dropped.end()) kept.push_back(name);
  return kept;
}

std::string SelectAll(const Dialect& dialect, const TableDef& table) {
  return "SELECT " + QuotedColumns(dialect, ColumnNames(table)) + " FROM " +
         dialect.Quote(table.name);
}

std::string SelectCount(const Dialect& dialect, const TableDef& table) {
  return "SELECT count(*) FROM " + dialect.Quote(table.name);
}

std::string InsertRowSql(const Dialect& dialect, const TableDef& table) {
  std::string marks;
  // One mark per column, with the comma before every mark but the first: three columns give
  // "?,?,?".
  for (std::size_t i = 0; i < table.columns.size(); ++i) marks += i == 0 ? "?" : ",?";
  return "INSERT INTO " + dialect.Quote(table.name) + " (" +
         QuotedColumns(dialect, ColumnNames(table)) + ") VALUES (" + marks + ")";
}

std::string UpsertRowSql(const Dialect& dialect, const TableDef& table,
                         std::initializer_list<std::string_view> kept) {
  auto names = ColumnNames(table);
  auto key = table.PrimaryKey();
  std::vector<std::string> updated;
  // With columns id, a, b, key id and `kept` {a}, only b is updated on a conflict, though all
  // three are still inserted.
  for (const auto& name : names) {
    if (std::ranges::find(key, name) != key.end()) continue;
    if (std::ranges::find(kept, name) != kept.end()) continue;
    updated.push_back(name);
  }
  return dialect.UpsertSql(table, names, key, updated);
}

Result<void> UpsertById(Session& session, const Dialect& dialect, const TableDef& table,
                        std::vector<Value> values, std::int64_t& id, std::source_location where) {
  if (id == 0) {
    auto names = ColumnNames(table);
    // The first column and the first value are left out together, so the id must be column 0 and
    // `values` must not be empty. Columns id, name with values 0, "x" insert just name = "x".
    std::vector<std::string> columns(names.begin() + 1, names.end());
    std::vector<Value> rest(values.begin() + 1, values.end());
    auto inserted = LoggedQuery(session, dialect.InsertReturningIdSql(table, columns), rest, where);
    if (!inserted) return Fail(inserted.error());
    if (inserted->rows.empty()) return Fail(Error::Plain("insert returned no id"));
    auto new_id = inserted->rows.front().Int(0);
    if (!new_id) return Fail(new_id.error());
    // Set only once the new number has been read, so after a failure the caller's id is still 0.
    id = *new_id;
    return {};
  }
  auto upserted = LoggedExec(session, UpsertRowSql(dialect, table), values, where);
  if (!upserted) return Fail(upserted.error());
  return {};
}

void LogNotFound(std::string_view sql, const std::source_location& where) {
  LogStatement(sql, {}, 0, "record not found", where);
}

Result<std::int64_t> QueryInt(Session& session, std::string_view sql, std::span<const Value> params,
                              std::source_location where) {
  auto found = LoggedQuery(session, sql, params, where);
  if (!found) return Fail(found.error());
  if (found->rows.empty()) return 0;
  return found->rows.front().Int(0);
}

}  // namespace quorvel::storage
