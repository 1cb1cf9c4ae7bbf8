/*
 * Builds the SQL text that differs between SQLite, PostgreSQL and SQL Server, and looks up what a
 * database already holds. DialectFor picks one of three shared, stateless objects. The common
 * class assembles statements from table definitions and fills the gaps through virtual hooks (type
 * names, auto-increment text, catalogue queries), and each engine overrides what its syntax does
 * differently. Values are left as ? placeholders, to be bound in the order the columns or
 * conditions were given, while identifiers are quoted into the text. An empty string from a
 * statement builder means the engine has no such statement, so test for it before running the
 * result.
 */
#include "storage/dialect.h"

#include <algorithm>

#include "base/format.h"

namespace quorvel::storage {

// The match is exact and case-sensitive. The pointer refers into `columns`, so it stays valid only
// while that vector is neither changed nor destroyed; an unknown name gives null.
const ColumnDef* TableDef::Column(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

// Names come in declaration order. That order becomes the column order of a composite key, and the
// first name is the one the insert statements hand back as the row's id.
std::vector<std::string> TableDef::PrimaryKey() const {
  std::vector<std::string> key;
  for (const auto& c : columns)
    if (c.primary_key) key.push_back(c.name);
  return key;
}

namespace {

// The separator goes between parts only, so one part comes back bare and an empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// Runs a query whose first column is a count. A failed query is passed on as an error, so callers
// can tell "could not look" from "not there"; a result without rows counts as 0.
Result<std::int64_t> CountOf(Session& session, std::string_view sql,
                             std::initializer_list<Value> params) {
  std::vector<Value> values(params);
  auto result = session.Query(sql, values);
  if (!result) return Fail(result.error());
  if (result->rows.empty()) return 0;
  return result->rows.front().Int(0);
}

// What the engines share: CREATE TABLE with inline keys, ANSI quoting, information-schema lookups.
class CommonDialect : public Dialect {
 public:
  // A quote inside the name is doubled, so it cannot end the identifier early: a"b becomes "a""b".
  // Quoting also keeps the name's case on PostgreSQL, which folds unquoted names to lower case.
  std::string Quote(std::string_view identifier) const override {
    std::string quoted = "\"";
    for (char c : identifier) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    return quoted + "\"";
  }

  // Column parts come first, then the key clause, then the foreign keys, all joined by commas. On
  // SQLite an auto-increment id and a required text column `name` give: CREATE TABLE "t" ("id"
  // integer PRIMARY KEY AUTOINCREMENT,"name" text NOT NULL).
  std::string CreateTableSql(const TableDef& table) const override {
    std::vector<std::string> parts;
    auto key = table.PrimaryKey();
    for (const auto& column : table.columns) {
      std::string part = Quote(column.name) + " ";
      if (column.auto_increment) {
        // This text already holds the type and PRIMARY KEY, so neither a type nor NOT NULL is
        // appended.
        part += AutoIncrementColumn();
      } else {
        part += TypeSql(table, column);
        if (column.not_null && !column.primary_key) part += " NOT NULL";
      }
      parts.push_back(part);
    }
    // An auto-increment column has declared the key inline, and a second PRIMARY KEY clause would
    // be rejected. Other keys go here, composite ones included: key columns a and b give PRIMARY
    // KEY ("a","b").
    if (!HasAutoIncrementKey(table) && !key.empty()) {
      std::vector<std::string> quoted;
      quoted.reserve(key.size());
      for (const auto& k : key) quoted.push_back(Quote(k));
      parts.push_back("PRIMARY KEY (" + Join(quoted, ",") + ")");
    }
    for (const auto& fk : table.foreign_keys) parts.push_back(ForeignKeyClause(fk));
    return "CREATE TABLE " + Quote(table.name) + " (" + Join(parts, ",") + ")";
  }

  // IF NOT EXISTS makes the statement repeatable. It compares the index name alone, so an index of
  // that name with different columns is left as it is.
  std::string CreateIndexSql(const TableDef& table, const IndexDef& index) const override {
    std::vector<std::string> quoted;
    quoted.reserve(index.columns.size());
    for (const auto& c : index.columns) quoted.push_back(Quote(c));
    return std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
           Quote(index.name) + " ON " + Quote(table.name) + " (" + Join(quoted, ",") + ")";
  }

  std::string AddColumnSql(const TableDef& table, const ColumnDef& column) const override {
    // Added columns allow NULL: rows that already exist have no value for them.
    return "ALTER TABLE " + Quote(table.name) + " ADD COLUMN " + Quote(column.name) + " " +
           TypeSql(table, column);
  }

  // `excluded` names the row that was to be inserted, so each value is bound once. With columns id
  // and name, key id and update column name, the end reads ON CONFLICT ("id") DO UPDATE SET
  // "name"=excluded."name". The key columns must be covered by a primary key or unique index, or
  // the engine refuses the conflict target.
  std::string UpsertSql(const TableDef& table, const std::vector<std::string>& columns,
                        const std::vector<std::string>& key_columns,
                        const std::vector<std::string>& update_columns) const override {
    std::vector<std::string> quoted, marks, keys, sets;
    for (const auto& c : columns) {
      quoted.push_back(Quote(c));
      marks.emplace_back("?");
    }
    for (const auto& k : key_columns) keys.push_back(Quote(k));
    for (const auto& u : update_columns) sets.push_back(Quote(u) + "=excluded." + Quote(u));
    std::string sql = "INSERT INTO " + Quote(table.name) + " (" + Join(quoted, ",") + ") VALUES (" +
                      Join(marks, ",") + ") ON CONFLICT (" + Join(keys, ",") + ")";
    // With nothing to update, an existing row stays untouched and the statement still succeeds.
    return sql + (sets.empty() ? " DO NOTHING" : " DO UPDATE SET " + Join(sets, ","));
  }

  // The table must declare a primary key, because its first column is read without a check. With a
  // composite key, only that first column is returned.
  std::string InsertReturningIdSql(const TableDef& table,
                                   const std::vector<std::string>& columns) const override {
    std::vector<std::string> quoted, marks;
    for (const auto& c : columns) {
      quoted.push_back(Quote(c));
      marks.emplace_back("?");
    }
    return "INSERT INTO " + Quote(table.name) + " (" + Join(quoted, ",") + ") VALUES (" +
           Join(marks, ",") + ") RETURNING " + Quote(table.PrimaryKey().front());
  }

  Result<bool> TableExists(Session& session, std::string_view table) const override {
    auto count = CountOf(session, TableExistsQuery(), {std::string(table)});
    if (!count) return Fail(count.error());
    return *count > 0;
  }

  // Reads the catalogue row by position: name, type, length. A table that does not exist gives an
  // empty list and no error, while a length that cannot be read as an integer fails the whole
  // call.
  Result<std::vector<ExistingColumn>> Columns(Session& session,
                                              std::string_view table) const override {
    std::vector<Value> params{std::string(table)};
    auto result = session.Query(ColumnsQuery(), params);
    if (!result) return Fail(result.error());
    std::vector<ExistingColumn> columns;
    for (const auto& row : result->rows) {
      auto length = row.Int(2);
      if (!length) return Fail(length.error());
      columns.push_back({row.Text(0), row.Text(1), *length});
    }
    return columns;
  }

  Result<bool> IndexExists(Session& session, std::string_view table,
                           std::string_view index) const override {
    // The table name is bound before the index name, so each engine's query must place its two
    // placeholders in that order; the foreign-key lookup follows the same rule.
    auto count = CountOf(session, IndexExistsQuery(), {std::string(table), std::string(index)});
    if (!count) return Fail(count.error());
    return *count > 0;
  }

  Result<bool> ForeignKeyExists(Session& session, std::string_view table,
                                std::string_view key) const override {
    // Without a query the engine cannot add constraints afterwards: count them as present.
    if (ForeignKeyExistsQuery().empty()) return true;
    auto count = CountOf(session, ForeignKeyExistsQuery(), {std::string(table), std::string(key)});
    if (!count) return Fail(count.error());
    return *count > 0;
  }

 protected:
  // Schema inspection, each with the table name (and the index or constraint name) as parameters;
  // a count, or for the columns: name, lower-case type, character length (0 when none).
  virtual std::string_view TableExistsQuery() const = 0;
  virtual std::string_view ColumnsQuery() const = 0;
  virtual std::string_view IndexExistsQuery() const = 0;
  virtual std::string_view ForeignKeyExistsQuery() const = 0;
  virtual std::string TypeName(ColumnType type, bool indexed) const = 0;
  virtual std::string AutoIncrementColumn() const = 0;

  // Whether the column is indexed is passed along because SQL Server picks a bounded text type for
  // indexed columns; the other two engines ignore it.
  std::string TypeSql(const TableDef& table, const ColumnDef& column) const {
    return TypeName(column.type, IsIndexed(table, column.name));
  }

  // True for a primary key column and for a column at any position of any index, since each part
  // of a composite index must have an indexable type.
  static bool IsIndexed(const TableDef& table, const std::string& column) {
    if (const auto* c = table.Column(column); c != nullptr && c->primary_key) return true;
    return std::ranges::any_of(table.indexes, [&](const IndexDef& index) {
      return std::ranges::find(index.columns, column) != index.columns.end();
    });
  }

  // Tests the auto_increment flag alone: the engines' auto-increment text makes such a column the
  // primary key, whatever its own key flag says.
  static bool HasAutoIncrementKey(const TableDef& table) {
    return std::ranges::any_of(table.columns, [](const ColumnDef& c) { return c.auto_increment; });
  }

  // The same text serves inside CREATE TABLE and after ALTER TABLE ... ADD. Without `cascade` the
  // engine's default applies, which refuses to delete a parent row that is still referenced.
  std::string ForeignKeyClause(const ForeignKeyDef& fk) const {
    std::string clause = "CONSTRAINT " + Quote(fk.name) + " FOREIGN KEY (" + Quote(fk.column) +
                         ") REFERENCES " + Quote(fk.ref_table) + "(" + Quote(fk.ref_column) + ")";
    if (fk.cascade) clause += " ON UPDATE CASCADE ON DELETE CASCADE";
    return clause;
  }
};

// SQLite can neither change a column's type nor add a constraint to an existing table, so those
// builders return empty text, and foreign keys are set only when the table is created. It has no
// advisory locks either, hence the empty lock statements.
class SqliteDialect final : public CommonDialect {
 public:
  std::string AlterColumnTypeSql(const TableDef&, const ColumnDef&) const override { return {}; }
  std::string AddForeignKeySql(const TableDef&, const ForeignKeyDef&) const override { return {}; }

  bool TypeMatches(const ExistingColumn& existing, const ColumnDef& declared) const override {
    // An auto-increment column is created as "integer" whatever type it declares, so that is what
    // it is compared with. The length needs no separate test, because SQLite reports the declared
    // type whole, as in "varchar(512)".
    std::string wanted = declared.auto_increment ? "integer" : TypeName(declared.type, false);
    return existing.type == wanted;
  }

  // julianday reads every text form the driver writes, offset included (to the millisecond).
  std::string Instant(std::string_view expression) const override {
    return "julianday(" + std::string(expression) + ")";
  }
  std::string LicenseLockSql() const override { return {}; }
  std::string AccountsLockSql() const override { return {}; }
  std::string TrySyncLockSql() const override { return {}; }
  std::string SyncUnlockSql() const override { return {}; }

 protected:
  std::string_view TableExistsQuery() const override {
    return "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?";
  }
  std::string_view ColumnsQuery() const override {
    return "SELECT name, lower(type), 0 FROM pragma_table_info(?)";
  }
  std::string_view IndexExistsQuery() const override {
    return "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name=? AND name=?";
  }
  // Empty on purpose: ForeignKeyExists then answers true without running a query.
  std::string_view ForeignKeyExistsQuery() const override { return {}; }
  // SQLite takes these names as affinities and does not enforce the 512. Changing one makes
  // TypeMatches report a mismatch on existing tables, which AlterColumnTypeSql has no statement to
  // repair here.
  std::string TypeName(ColumnType type, bool) const override {
    switch (type) {
      case ColumnType::kInteger:
        return "integer";
      case ColumnType::kText:
        return "text";
      case ColumnType::kText512:
        return "varchar(512)";
      case ColumnType::kBoolean:
        return "numeric";
      case ColumnType::kTime:
        return "datetime";
    }
    return "text";
  }
  // SQLite accepts AUTOINCREMENT only on a column typed exactly "integer" that is the primary key.
  // With it, ids of deleted rows are not handed out again.
  std::string AutoIncrementColumn() const override { return "integer PRIMARY KEY AUTOINCREMENT"; }
};

// PostgreSQL keeps the common quoting, upsert and RETURNING forms; this class adds in-place type
// changes, late foreign keys and advisory locks.
class PostgresDialect final : public CommonDialect {
 public:
  // The USING cast is needed because PostgreSQL converts on its own only where an assignment cast
  // exists; text to bigint has none and needs USING "n"::bigint. A stored value that does not
  // convert fails the statement.
  std::string AlterColumnTypeSql(const TableDef& table, const ColumnDef& column) const override {
    std::string type = TypeSql(table, column);
    return "ALTER TABLE " + Quote(table.name) + " ALTER COLUMN " + Quote(column.name) + " TYPE " +
           type + " USING " + Quote(column.name) + "::" + type;
  }

  std::string AddForeignKeySql(const TableDef& table, const ForeignKeyDef& key) const override {
    return "ALTER TABLE " + Quote(table.name) + " ADD " + ForeignKeyClause(key);
  }

  // The information schema spells types differently from the DDL: timestamptz is listed as
  // "timestamp with time zone", and varchar(512) as "character varying" with the length in its own
  // column. These strings must therefore not be replaced by TypeName's. A 32-bit "integer" column
  // counts as a mismatch.
  bool TypeMatches(const ExistingColumn& existing, const ColumnDef& declared) const override {
    switch (declared.type) {
      case ColumnType::kInteger:
        return existing.type == "bigint";
      case ColumnType::kText:
        return existing.type == "text";
      case ColumnType::kText512:
        return existing.type == "character varying" && existing.length == 512;
      case ColumnType::kBoolean:
        return existing.type == "boolean";
      case ColumnType::kTime:
        return existing.type == "timestamp with time zone";
    }
    // Reached only by a value outside the enumerators; it counts as matching.
    return true;
  }

  std::string LicenseLockSql() const override {
    // Waits until the lock is free and holds it until the transaction ends, so it must run inside
    // the transaction that does the writing. The cast selects the function's single-bigint form.
    return "SELECT pg_advisory_xact_lock(CAST(? AS bigint))";
  }
  // The two-key form: its keys never meet the single-key licence locks.
  std::string AccountsLockSql() const override { return "SELECT pg_advisory_xact_lock(0, 1)"; }
  // A session-level lock: it outlives transactions and ends with the connection.
  std::string TrySyncLockSql() const override {
    return "SELECT CASE WHEN pg_try_advisory_lock(0, 2) THEN 1 ELSE 0 END";
  }
  // Must run on the connection that took the lock, since another session cannot release it.
  // PostgreSQL counts repeated acquisitions, so each successful try needs its own unlock.
  std::string SyncUnlockSql() const override { return "SELECT pg_advisory_unlock(0, 2)"; }

 protected:
  std::string_view TableExistsQuery() const override {
    // Limited to the current schema, where unqualified CREATE TABLE statements put their tables,
    // so a table of the same name in another schema does not count. The table type keeps views
    // out.
    return "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
           "AND table_name = ? AND table_type = 'BASE TABLE'";
  }
  std::string_view ColumnsQuery() const override {
    return "SELECT column_name, data_type, coalesce(character_maximum_length, 0) FROM "
           "information_schema.columns WHERE table_schema = current_schema() AND table_name = ?";
  }
  std::string_view IndexExistsQuery() const override {
    return "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ? "
           "AND indexname = ?";
  }
  std::string_view ForeignKeyExistsQuery() const override {
    return "SELECT count(*) FROM information_schema.table_constraints WHERE table_schema = "
           "current_schema() AND table_name = ? AND constraint_name = ? AND constraint_type = "
           "'FOREIGN KEY'";
  }
  std::string TypeName(ColumnType type, bool) const override {
    switch (type) {
      case ColumnType::kInteger:
        return "bigint";
      case ColumnType::kText:
        return "text";
      case ColumnType::kText512:
        return "varchar(512)";
      case ColumnType::kBoolean:
        return "boolean";
      case ColumnType::kTime:
        return "timestamptz";
    }
    return "text";
  }
  // bigserial is a bigint with a sequence as its default, so the column still reads back as
  // "bigint" in TypeMatches. An explicitly inserted id does not advance the sequence.
  std::string AutoIncrementColumn() const override { return "bigserial PRIMARY KEY"; }
};

// SQL Server departs furthest from the common forms: it has no ON CONFLICT, RETURNING or CREATE
// INDEX IF NOT EXISTS, so MERGE, OUTPUT and a sys.indexes test take their place.
class SqlServerDialect final : public CommonDialect {
 public:
  // Only the closing bracket needs doubling: a]b becomes [a]]b].
  std::string Quote(std::string_view identifier) const override {
    std::string quoted = "[";
    for (char c : identifier) {
      if (c == ']') quoted += ']';
      quoted += c;
    }
    return quoted + "]";
  }

  // Names appear twice in different roles: as string literals in the catalogue test and as
  // bracketed identifiers in the CREATE. The test includes the table because index names here are
  // unique per table, not per schema.
  std::string CreateIndexSql(const TableDef& table, const IndexDef& index) const override {
    std::vector<std::string> quoted;
    quoted.reserve(index.columns.size());
    for (const auto& c : index.columns) quoted.push_back(Quote(c));
    return "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = " + Literal(index.name) +
           " AND object_id = OBJECT_ID(" + Literal(table.name) + ")) CREATE " +
           (index.unique ? "UNIQUE " : "") + "INDEX " + Quote(index.name) + " ON " +
           Quote(table.name) + " (" + Join(quoted, ",") + ")";
  }

  // SQL Server's ADD takes no COLUMN keyword, which is the sole difference from the common form.
  std::string AddColumnSql(const TableDef& table, const ColumnDef& column) const override {
    return "ALTER TABLE " + Quote(table.name) + " ADD " + Quote(column.name) + " " +
           TypeSql(table, column);
  }

  // NOT NULL has to be repeated: an ALTER COLUMN that leaves nullability out normally makes the
  // column nullable, and a primary key column may not be.
  std::string AlterColumnTypeSql(const TableDef& table, const ColumnDef& column) const override {
    return "ALTER TABLE " + Quote(table.name) + " ALTER COLUMN " + Quote(column.name) + " " +
           TypeSql(table, column) + (column.not_null || column.primary_key ? " NOT NULL" : "");
  }

  std::string AddForeignKeySql(const TableDef& table, const ForeignKeyDef& key) const override {
    return "ALTER TABLE " + Quote(table.name) + " ADD " + ForeignKeyClause(key);
  }

  bool TypeMatches(const ExistingColumn& existing, const ColumnDef& declared) const override {
    switch (declared.type) {
      case ColumnType::kInteger:
        return existing.type == "bigint";
      case ColumnType::kText:
        // The length is left out of this test because a text column is nvarchar(255) or
        // nvarchar(max) depending on its indexes, and both are reported as "nvarchar".
        return existing.type == "nvarchar";
      case ColumnType::kText512:
        return existing.type == "nvarchar" && existing.length == 512;
      case ColumnType::kBoolean:
        return existing.type == "bit";
      case ColumnType::kTime:
        return existing.type == "datetimeoffset";
    }
    return true;
  }

  // MERGE is the engine's upsert; HOLDLOCK keeps two concurrent upserts of one key from both
  // inserting. A row id given explicitly needs IDENTITY_INSERT on tables the database numbers.
  std::string UpsertSql(const TableDef& table, const std::vector<std::string>& columns,
                        const std::vector<std::string>& key_columns,
                        const std::vector<std::string>& update_columns) const override {
    // The bound values become a one-row table named `source`, so each is bound once, in column
    // order, however often it is used. Columns id and name with key id give USING (SELECT ? AS
    // [id],? AS [name]) AS source ON target.[id]=source.[id]. Leave an identity column out of
    // `update_columns`, because SQL Server refuses to update it.
    std::vector<std::string> source, quoted, inserted, on, sets;
    for (const auto& c : columns) {
      source.push_back("? AS " + Quote(c));
      quoted.push_back(Quote(c));
      inserted.push_back("source." + Quote(c));
    }
    for (const auto& k : key_columns) on.push_back("target." + Quote(k) + "=source." + Quote(k));
    for (const auto& u : update_columns)
      sets.push_back("target." + Quote(u) + "=source." + Quote(u));
    std::string merge = "MERGE INTO " + Quote(table.name) +
                        " WITH (HOLDLOCK) AS target USING (SELECT " + Join(source, ",") +
                        ") AS source ON " + Join(on, " AND ");
    // Without update columns this branch is dropped, and a matching row is left alone, as with DO
    // NOTHING in the common form.
    if (!sets.empty()) merge += " WHEN MATCHED THEN UPDATE SET " + Join(sets, ",");
    // The closing semicolon is part of the syntax: SQL Server requires MERGE to end with one.
    merge += " WHEN NOT MATCHED THEN INSERT (" + Join(quoted, ",") + ") VALUES (" +
             Join(inserted, ",") + ");";
    // An explicit identity value needs IDENTITY_INSERT; a row without one is numbered as usual.
    if (!HasAutoIncrementKey(table) ||
        std::ranges::find(columns, table.PrimaryKey().front()) == columns.end())
      return merge;
    // The setting belongs to the session and can be on for just one table at a time, so it is
    // switched off again in the same batch.
    return "SET IDENTITY_INSERT " + Quote(table.name) + " ON; " + merge + " SET IDENTITY_INSERT " +
           Quote(table.name) + " OFF;";
  }

  std::string InsertReturningIdSql(const TableDef& table,
                                   const std::vector<std::string>& columns) const override {
    std::vector<std::string> quoted, marks;
    for (const auto& c : columns) {
      quoted.push_back(Quote(c));
      marks.emplace_back("?");
    }
    // OUTPUT has to stand between the column list and VALUES. As in the common form, the table
    // must have a primary key, whose first column is returned.
    return "INSERT INTO " + Quote(table.name) + " (" + Join(quoted, ",") + ") OUTPUT INSERTED." +
           Quote(table.PrimaryKey().front()) + " VALUES (" + Join(marks, ",") + ")";
  }

  std::string Limit(std::string_view select, std::int64_t rows) const override {
    // SELECT TOP (n) ...
    return "SELECT TOP (" + std::to_string(rows) + ") " + std::string(select.substr(7));
  }
  std::string LicenseLockSql() const override {
    // The name is built in a variable first because EXEC arguments cannot be expressions. Licence
    // id 42 gives a name ending in "-42", so different licences do not block each other. The
    // timeout of -1 waits without limit, and the transaction's end releases the lock.
    return "DECLARE @resource nvarchar(255) = CONCAT(N'quorvel-license-', CAST(? AS bigint)); "
           "EXEC sp_getapplock @Resource = @resource, @LockMode = 'Exclusive', "
           "@LockOwner = 'Transaction', @LockTimeout = -1";
  }
  std::string AccountsLockSql() const override {
    // The transaction owns this lock, so one must be open when it runs. Its name differs from the
    // licence and sync names, and holders of those are not blocked by it.
    return "EXEC sp_getapplock @Resource = N'quorvel-accounts', @LockMode = 'Exclusive', "
           "@LockOwner = 'Transaction', @LockTimeout = -1";
  }
  // Owned by the session: it outlives transactions and ends with the connection. sp_getapplock
  // gives 0 or 1 when the lock was granted and a negative code otherwise.
  std::string TrySyncLockSql() const override {
    // NOCOUNT keeps row-count messages from arriving ahead of the SELECT's row. A timeout of 0
    // returns at once instead of waiting, so a lock held elsewhere gives 0.
    return "SET NOCOUNT ON; DECLARE @granted int; "
           "EXEC @granted = sp_getapplock @Resource = N'quorvel-sync', @LockMode = 'Exclusive', "
           "@LockOwner = 'Session', @LockTimeout = 0; "
           "SELECT CASE WHEN @granted >= 0 THEN 1 ELSE 0 END";
  }
  std::string SyncUnlockSql() const override {
    // The owner must be named as in the acquiring call: the default is 'Transaction', which would
    // not find a session-owned lock.
    return "EXEC sp_releaseapplock @Resource = N'quorvel-sync', @LockOwner = 'Session'";
  }
  std::string DeleteReturningSql(const TableDef& table, std::string_view condition) const override {
    // Each column needs its own DELETED prefix: id and name give "DELETED.[id], DELETED.[name]".
    // They follow the table definition's order, as in the general form, so rows can be read by
    // position on each engine.
    std::string columns;
    for (const auto& column : table.columns)
      columns += (columns.empty() ? "DELETED." : ", DELETED.") + Quote(column.name);
    return "DELETE FROM " + Quote(table.name) + " OUTPUT " + columns + " WHERE " +
           std::string(condition);
  }
  // The name goes into the statement unquoted, so it must be a plain identifier; SQL Server allows
  // savepoint names of at most 32 characters.
  std::string SavepointSql(std::string_view name) const override {
    return "SAVE TRANSACTION " + std::string(name);
  }
  std::string RollbackToSavepointSql(std::string_view name) const override {
    // With a savepoint's name this undoes the work done since that savepoint and leaves the outer
    // transaction open.
    return "ROLLBACK TRANSACTION " + std::string(name);
  }
  // SQL Server has no release statement; a savepoint simply lasts until its transaction ends.
  std::string ReleaseSavepointSql(std::string_view /*name*/) const override { return {}; }

 protected:
  std::string TypeName(ColumnType type, bool indexed) const override {
    switch (type) {
      case ColumnType::kInteger:
        return "bigint";
      case ColumnType::kText:
        // An index key holds at most 900 bytes; nvarchar(max) cannot be indexed at all.
        return indexed ? "nvarchar(255)" : "nvarchar(max)";
      case ColumnType::kText512:
        return "nvarchar(512)";
      case ColumnType::kBoolean:
        return "bit";
      case ColumnType::kTime:
        return "datetimeoffset";
    }
    return "nvarchar(max)";
  }
  // Numbering starts at 1 and rises by 1. Explicit values are refused unless IDENTITY_INSERT is
  // on, which UpsertSql arranges.
  std::string AutoIncrementColumn() const override { return "bigint IDENTITY(1,1) PRIMARY KEY"; }
  std::string_view TableExistsQuery() const override {
    return "SELECT count(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME() AND "
           "TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'";
  }
  std::string_view ColumnsQuery() const override {
    return "SELECT COLUMN_NAME, lower(DATA_TYPE), COALESCE(CHARACTER_MAXIMUM_LENGTH, 0) FROM "
           "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = SCHEMA_NAME() AND TABLE_NAME = ?";
  }
  std::string_view IndexExistsQuery() const override {
    // OBJECT_ID gives NULL for an unknown table, which equals nothing, so the count is then 0
    // rather than an error.
    return "SELECT count(*) FROM sys.indexes WHERE object_id = OBJECT_ID(?) AND name = ?";
  }
  std::string_view ForeignKeyExistsQuery() const override {
    return "SELECT count(*) FROM sys.foreign_keys WHERE parent_object_id = OBJECT_ID(?) AND name = "
           "?";
  }

 private:
  // Doubles single quotes so the text cannot end the literal early: o'k becomes N'o''k'. The N
  // prefix makes it a Unicode string.
  std::string Literal(std::string_view text) const {
    std::string literal = "N'";
    for (char c : text) {
      if (c == '\'') literal += '\'';
      literal += c;
    }
    return literal + "'";
  }
};

}  // namespace

// The form SQLite and PostgreSQL use, with RETURNING after the condition. The condition must not
// be empty, since WHERE is always written, and its placeholders are the statement's only
// parameters.
std::string Dialect::DeleteReturningSql(const TableDef& table, std::string_view condition) const {
  std::string columns;
  for (const auto& column : table.columns)
    columns += (columns.empty() ? "" : ", ") + Quote(column.name);
  return "DELETE FROM " + Quote(table.name) + " WHERE " + std::string(condition) + " RETURNING " +
         columns;
}

// The objects are built on the first call, which C++ makes thread-safe, and live until the program
// ends, so callers may keep the reference. They hold no data, so threads can share them.
const Dialect& DialectFor(Engine engine) {
  static const SqliteDialect sqlite;
  static const PostgresDialect postgres;
  static const SqlServerDialect sqlserver;
  switch (engine) {
    case Engine::kPostgres:
      return postgres;
    case Engine::kSqlServer:
      return sqlserver;
    case Engine::kSqlite:
      break;
  }
  // SQLite leaves the switch to land here, which also makes it the answer for a value outside the
  // enumerators.
  return sqlite;
}

}  // namespace quorvel::storage
