// The SQL each engine is given. SQLite and PostgreSQL run theirs in the repository tests; SQL
// Server has no server on the build machines, so its statements are pinned here as text.
#include "storage/dialect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/schema.h"

namespace quorvel::storage {
namespace {

using ::testing::HasSubstr;

// Checks the SQL text and type decisions that each engine's dialect derives from table
// descriptions, without opening a database. Each test gets a dialect from DialectFor, passes it a
// table, column or name, and compares the returned string or bool with a literal. SQL Server is
// covered by whole statements and SQLite by whole CREATE TABLE texts, while PostgreSQL appears in
// the quoting, column and type checks. The tests share no state, so their order does not matter.
TEST(SqlServerDialect, GeneratedStatements) {
  const Dialect& d = DialectFor(Engine::kSqlServer);
  // The builders run while this array is initialised, so every statement exists before the first
  // comparison. The upsert arguments are the columns to write, the key columns to match on and the
  // columns to update: with id as key and name as update, MERGE joins on id and sets only name,
  // yet inserts both.
  struct Case {
    const char* name;
    // HOLDLOCK keeps the key range locked, so two sessions cannot both find no match and both
    // insert. SQL Server also requires the semicolon that ends MERGE. users numbers its own ids,
    // and an explicit id is rejected there unless IDENTITY_INSERT is ON; a session may have it ON
    // for one table only, hence the OFF afterwards. vendors has no IDENTITY column and gets the
    // bare MERGE.
    std::string sql;
    // The match is on the whole text, so even a changed space fails. In features, code is part of
    // the primary key and must have a bounded type, because SQL Server cannot index nvarchar(max)
    // as a key; feature_type stays unbounded. The licence lock belongs to the transaction, so it
    // ends with commit or rollback, and a timeout of -1 waits without limit.
    std::string expected;
  } cases[] = {
      {"users table", d.CreateTableSql(tables::Users()),
       "CREATE TABLE [users] ([id] bigint IDENTITY(1,1) PRIMARY KEY,[username] nvarchar(255) NOT "
       "NULL,[role] nvarchar(max) NOT NULL,[password] nvarchar(max) NOT NULL,[created_at] "
       "datetimeoffset,[updated_at] datetimeoffset)"},
      {"features table", d.CreateTableSql(tables::Features()),
       "CREATE TABLE [features] ([license_id] bigint,[code] nvarchar(255),[feature_type] "
       "nvarchar(max),[consumption_period] nvarchar(max),PRIMARY KEY ([license_id],[code]),"
       "CONSTRAINT [fk_licenses_features] FOREIGN KEY ([license_id]) REFERENCES "
       "[licenses]([license_id]))"},
      {"unique index",
       d.CreateIndexSql(tables::FloatingUsers(), tables::FloatingUsers().indexes[0]),
       "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'ux_license_username' AND "
       "object_id = OBJECT_ID(N'floating_users')) CREATE UNIQUE INDEX [ux_license_username] ON "
       "[floating_users] ([username],[license_id])"},
      {"upsert by supplied key", d.UpsertSql(tables::Vendors(), {"id", "name"}, {"id"}, {"name"}),
       "MERGE INTO [vendors] WITH (HOLDLOCK) AS target USING (SELECT ? AS [id],? AS [name]) AS "
       "source ON target.[id]=source.[id] WHEN MATCHED THEN UPDATE SET "
       "target.[name]=source.[name] WHEN NOT MATCHED THEN INSERT ([id],[name]) VALUES "
       "(source.[id],source.[name]);"},
      {"upsert into a numbered table",
       d.UpsertSql(tables::Users(), {"id", "username"}, {"id"}, {"username"}),
       "SET IDENTITY_INSERT [users] ON; MERGE INTO [users] WITH (HOLDLOCK) AS target USING "
       "(SELECT ? AS [id],? AS [username]) AS source ON target.[id]=source.[id] WHEN MATCHED THEN "
       "UPDATE SET target.[username]=source.[username] WHEN NOT MATCHED THEN INSERT "
       "([id],[username]) VALUES (source.[id],source.[username]); SET IDENTITY_INSERT [users] "
       "OFF;"},
      {"insert returning id", d.InsertReturningIdSql(tables::Users(), {"username", "role"}),
       "INSERT INTO [users] ([username],[role]) OUTPUT INSERTED.[id] VALUES (?,?)"},
      {"add column", d.AddColumnSql(tables::Licenses(), *tables::Licenses().Column("key")),
       "ALTER TABLE [licenses] ADD [key] nvarchar(max)"},
      {"alter type",
       d.AlterColumnTypeSql(tables::FloatingUsers(), *tables::FloatingUsers().Column("username")),
       "ALTER TABLE [floating_users] ALTER COLUMN [username] nvarchar(512) NOT NULL"},
      {"licence lock", d.LicenseLockSql(),
       "DECLARE @resource nvarchar(255) = CONCAT(N'quorvel-license-', CAST(? AS bigint)); EXEC "
       "sp_getapplock @Resource = @resource, @LockMode = 'Exclusive', @LockOwner = "
       "'Transaction', @LockTimeout = -1"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every statement that differs.
  for (const auto& c : cases) EXPECT_EQ(c.sql, c.expected) << c.name;
}

TEST(Dialects, ReservedAndOddIdentifiersAreQuoted) {
  EXPECT_EQ(DialectFor(Engine::kSqlite).Quote("key"), "\"key\"");
  // The closing delimiter inside a name is doubled, otherwise it would end the identifier early:
  // we"ird becomes "we""ird".
  EXPECT_EQ(DialectFor(Engine::kPostgres).Quote("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(DialectFor(Engine::kSqlServer).Quote("key"), "[key]");
  // With brackets only the closing one needs doubling, so we]ird becomes [we]]ird].
  EXPECT_EQ(DialectFor(Engine::kSqlServer).Quote("we]ird"), "[we]]ird]");
}

TEST(Dialects, EveryTableDeclaresAllItsColumns) {
  for (auto engine : {Engine::kSqlite, Engine::kPostgres, Engine::kSqlServer}) {
    // The list is written by hand, so a new table is checked only once it is added here.
    for (const auto* table :
         {&tables::Vendors(), &tables::Products(), &tables::Licenses(), &tables::Users(),
          &tables::FloatingUsers(), &tables::FloatingFeatureUsers(), &tables::CloudConfigs(),
          &tables::Features()}) {
      std::string sql = DialectFor(engine).CreateTableSql(*table);
      // The trailing space ties the match to a column definition. In "id" integer a space follows
      // the name, while in PRIMARY KEY ("id") a bracket does, so a column named only in a key
      // clause would still fail.
      for (const auto& column : table->columns)
        EXPECT_THAT(sql, HasSubstr(DialectFor(engine).Quote(column.name) + " "))
            << EngineName(engine) << " " << table->name;
    }
  }
}

// The columns come from the records' descriptions; existing databases hold exactly these (names,
// order, types, keys), so a change to a description must show up here.
TEST(Dialects, TablesKeepTheColumnsOfExistingDatabases) {
  // SQLite allows AUTOINCREMENT only on an inline integer primary key, so self-numbering tables
  // carry the key on the column and the others end with a PRIMARY KEY clause. The raw literals
  // avoid escaping the quotes, and adjacent pieces join into one string.
  struct Case {
    const TableDef* table;
    std::string_view create_sql;
  } cases[] = {
      {&tables::Vendors(),
       R"sql(CREATE TABLE "vendors" ("id" integer,"name" text,PRIMARY KEY ("id")))sql"},
      {&tables::Products(),
       R"sql(CREATE TABLE "products" ("id" integer,"code" text,"name" text,"version" text,)sql"
       R"sql("description" text,"release_date" datetime,"created_at" datetime,)sql"
       R"sql("updated_at" datetime,"vendor_id" integer,PRIMARY KEY ("id")))sql"},
      {&tables::Licenses(),
       R"sql(CREATE TABLE "licenses" ("license_id" integer,"key" text,"username" text,)sql"
       R"sql("password" text,"created_at" datetime,"expires_at" datetime,)sql"
       R"sql("product_id" integer NOT NULL,"vendor_code" text,"is_floating" numeric,)sql"
       R"sql("consumption_period" text,"is_local_license" numeric,)sql"
       R"sql("vendor_id" integer NOT NULL,"salt" text,"iv" text,"ciphertext" text,)sql"
       R"sql("bundle_license_id" integer,PRIMARY KEY ("license_id"),)sql"
       R"sql(CONSTRAINT "fk_products_licenses" FOREIGN KEY ("product_id"))sql"
       R"sql( REFERENCES "products"("id") ON UPDATE CASCADE ON DELETE CASCADE,)sql"
       R"sql(CONSTRAINT "fk_licenses_bundle_licenses" FOREIGN KEY ("bundle_license_id"))sql"
       R"sql( REFERENCES "licenses"("license_id")))sql"},
      {&tables::Users(),
       R"sql(CREATE TABLE "users" ("id" integer PRIMARY KEY AUTOINCREMENT,)sql"
       R"sql("username" text NOT NULL,"role" text NOT NULL,"password" text NOT NULL,)sql"
       R"sql("created_at" datetime,"updated_at" datetime))sql"},
      {&tables::FloatingUsers(),
       R"sql(CREATE TABLE "floating_users" ("id" integer PRIMARY KEY AUTOINCREMENT,)sql"
       R"sql("username" varchar(512) NOT NULL,"email" text,"license_id" integer NOT NULL,)sql"
       R"sql("product" text,"product_id" integer,"floating_amount" integer,)sql"
       R"sql("floating_end_time" datetime NOT NULL,"created_at" datetime,)sql"
       R"sql("last_check" datetime,"vendor_id" integer,"is_borrowed" numeric,)sql"
       R"sql(CONSTRAINT "fk_licenses_floating_users" FOREIGN KEY ("license_id"))sql"
       R"sql( REFERENCES "licenses"("license_id")))sql"},
      {&tables::FloatingFeatureUsers(),
       R"sql(CREATE TABLE "floating_feature_users" ("id" integer PRIMARY KEY AUTOINCREMENT,)sql"
       R"sql("floating_feature_id" integer,"username" varchar(512),"email" text,)sql"
       R"sql("license_id" integer,"feature_code" varchar(512) NOT NULL,"product" text,)sql"
       R"sql("floating_amount" integer,"floating_end_time" datetime,"created_at" datetime,)sql"
       R"sql("last_check" datetime,"vendor_code" text,"vendor_id" integer,)sql"
       R"sql(CONSTRAINT "fk_licenses_floating_feature_users" FOREIGN KEY ("license_id"))sql"
       R"sql( REFERENCES "licenses"("license_id")))sql"},
      {&tables::CloudConfigs(),
       R"sql(CREATE TABLE "cloud_configs" ("id" integer,"base_url" text,"api_key" text,)sql"
       R"sql("shared_key" text,"client_id" text,"client_secret" text,"use_oauth" numeric,)sql"
       R"sql("api_prefix" text,"sync_interval_minutes" integer,"sync_interval_hours" integer,)sql"
       R"sql("disable_sync" numeric,"management_api_key" text,"management_url" text,)sql"
       R"sql(PRIMARY KEY ("id")))sql"},
      {&tables::Features(),
       R"sql(CREATE TABLE "features" ("license_id" integer,"code" text,"feature_type" text,)sql"
       R"sql("consumption_period" text,PRIMARY KEY ("license_id","code"),)sql"
       R"sql(CONSTRAINT "fk_licenses_features" FOREIGN KEY ("license_id"))sql"
       R"sql( REFERENCES "licenses"("license_id")))sql"},
  };
  // Comparing whole strings also catches a reordered column or a lost constraint, which a search
  // for single names would miss.
  for (const auto& c : cases)
    EXPECT_EQ(DialectFor(Engine::kSqlite).CreateTableSql(*c.table), c.create_sql) << c.table->name;
}

// A column matches only when both its type name and its length fit: character varying with 512
// passes for kText512, while text, or the same type with 255, does not.
TEST(Dialects, TypeChecksRecogniseTheirOwnColumns) {
  struct Case {
    Engine engine;
    // The last value is the reported length. SQL Server reports -1 for nvarchar(max), which must
    // not pass as 512. SQLite keeps the length inside the type name, as in varchar(512), so its
    // separate length is 0.
    ExistingColumn existing;
    // PostgreSQL's integer has only 32 bits, so it does not count as kInteger, which the SQL
    // Server texts above declare as bigint.
    ColumnType declared;
    bool matches;
  } cases[] = {
      {Engine::kPostgres, {"username", "character varying", 512}, ColumnType::kText512, true},
      {Engine::kPostgres, {"username", "text", 0}, ColumnType::kText512, false},
      {Engine::kPostgres, {"username", "character varying", 255}, ColumnType::kText512, false},
      {Engine::kPostgres, {"id", "integer", 0}, ColumnType::kInteger, false},
      {Engine::kSqlServer, {"username", "nvarchar", 512}, ColumnType::kText512, true},
      {Engine::kSqlServer, {"username", "nvarchar", -1}, ColumnType::kText512, false},
      {Engine::kSqlite, {"username", "varchar(512)", 0}, ColumnType::kText512, true},
      {Engine::kSqlite, {"username", "text", 0}, ColumnType::kText512, false},
  };
  for (const auto& c : cases) {
    // The declared column borrows the existing name, so only the type can decide the result.
    ColumnDef declared{c.existing.name, c.declared};
    EXPECT_EQ(DialectFor(c.engine).TypeMatches(c.existing, declared), c.matches)
        << EngineName(c.engine) << " " << c.existing.type;
  }
}

}  // namespace
}  // namespace quorvel::storage
