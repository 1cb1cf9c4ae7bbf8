// The SQLite-family driver and the opening of the configured database: connection settings,
// folders, in-memory databases and the engine's errors.
#include "storage/sqlite_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/connect.h"
#include "support/temp_dir.h"

namespace quorvel::storage {
namespace {

using quorvel::testing::TempDir;

// Each password is pasted unescaped into the query string ahead of three more parameters, so a row
// checks both how the value is decoded and where it ends. A key of nullopt means the parse must
// fail with exactly the text in error.
TEST(SqlcipherConnectionString, DecodesThePassphraseLikeAUrlQuery) {
  struct Case {
    std::string password;
    std::optional<std::string> key;  // nullopt: the open fails
    std::string error;
  } cases[] = {
      {"plain", "plain", ""},
      {"two+words", "two words", ""},
      {"100%25 sure", "100% sure", ""},
      {"a&b", "a", ""},  // the value ends at the next '&'
      {"quote\"inside", "quote\"inside", ""},
      {"100%zz", std::nullopt, "invalid URL escape \"%zz\""},
      {"trailing%2", std::nullopt, "invalid URL escape \"%2\""},
      {"semi;colon", std::nullopt, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    // The row "a&b" produces "_pragma_key=a&b&_pragma_cipher_compatibility=4...", so the key is
    // "a" and the leftover "b" becomes a parameter of its own, which the parser has to tolerate.
    auto options = ParseSqlcipherConnectionString(
        "data/store.db?_pragma_key=" + c.password +
        "&_pragma_cipher_compatibility=4&_foreign_keys=ON&_journal_mode=WAL");
    // Failing rows stop here, because options holds no value to dereference in the checks below.
    if (!c.key) {
      ASSERT_FALSE(options) << c.password;
      EXPECT_EQ(options.error().Text(), c.error) << c.password;
      continue;
    }
    ASSERT_TRUE(options) << c.password << ": " << options.error().Text();
    EXPECT_EQ(options->path, "data/store.db");
    EXPECT_EQ(options->key, c.key) << c.password;
    // Both settings stand after the password in the string, so these checks show that parsing
    // carried on correctly past the key.
    EXPECT_TRUE(options->foreign_keys);
    EXPECT_TRUE(options->wal);
  }
}

TEST(SqlcipherConnectionString, APassphraseWithAQuoteKeysTheFile) {
  TempDir dir("quote-key");
  SqliteOptions options;
  options.path = (dir.path() / "q.db").string();
  options.key = "it's a \"quoted\" key";
  auto db = OpenSqlite(options);
  ASSERT_TRUE(db) << db.error().Text();
  // Writing a table puts an encrypted page on disk. Without it the file would be empty and there
  // would be nothing to test a later key against.
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  (void)(*db)->Close();
  options.key = "it's a";
  // The wrong key must be reported by the open itself, not by the first statement run afterwards.
  auto wrong = OpenSqlite(options);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "file is not a database");
}

// For a URI, the "file:" prefix and everything from '?' on are not part of the folder:
// "file:<base>/uri/store.db?cache=shared" must create only <base>/uri. A bare file name and
// ":memory:" have no folder and must still succeed.
TEST(DatabaseFolder, OnlyARealFolderPartIsCreated) {
  TempDir dir("folders");
  std::string base = dir.path().string();
  struct Case {
    std::string path;
    std::string created;  // relative folder that must exist afterwards, or empty
  } cases[] = {
      {":memory:", ""},
      {"file:" + base + "/uri/store.db?cache=shared", "uri"},
      {base + "/a/b/c/store.db", "a/b/c"},
      {"store.db", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(EnsureParentDir(c.path)) << c.path;
    if (!c.created.empty()) {
      struct stat info{};
      ASSERT_EQ(::stat((dir.path() / c.created).c_str(), &info), 0) << c.path;
      EXPECT_TRUE(S_ISDIR(info.st_mode));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
  // A regular file now stands where a folder is needed, so nothing can be created beneath it.
  dir.Write("blocker", "a file");
  auto blocked = EnsureParentDir(base + "/blocker/sub/store.db");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Text(), ::testing::StartsWith("mkdir " + base + "/blocker"));
}

TEST(OpenDatabase, NewDatabaseFilesAreReadableByTheirOwnerOnly) {
  ::umask(022);
  for (const char* type : {"sqlite", "sqlcipher"}) {
    SCOPED_TRACE(type);
    TempDir dir(std::string("modes-") + type);
    DatabaseConfig config;
    config.Type = type;
    config.Path = (dir.path() / "data" / "store.db").string();
    config.Password = "passphrase";
    auto db = OpenDatabase(config);
    ASSERT_TRUE(db) << db.error().Text();
    // A write in WAL mode (SQLCipher) makes the -wal and -shm files too.
    ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"));
    // This loop has to run before Close, since SQLite normally removes the -wal and -shm files
    // when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string file = config.Path + suffix;
      struct stat info{};
      // A missing side file is accepted, as it depends on the journal mode; only the database file
      // itself must exist.
      if (::stat(file.c_str(), &info) != 0) {
        EXPECT_STRNE(suffix, "") << "the database file is missing";
        continue;
      }
      // With a umask of 022, a file created with mode 0666 would end up as 0644, so 0600 cannot
      // come from the umask. The mask 0777 drops the file type bits.
      EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    (void)(*db)->Close();
  }
}

TEST(OpenDatabase, FileUriIsHandedToTheEngineWhole) {
  TempDir dir("uri");
  DatabaseConfig config;
  config.Type = "sqlite";
  config.Path = "file:" + (dir.path() / "data" / "store.db").string() + "?cache=shared";
  auto db = OpenDatabase(config);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t(x)"));
  (void)(*db)->Close();
  // The folder "data" did not exist before the open, and the file name must not include
  // "?cache=shared".
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "store.db"));
}

// SQLite gives each plain ":memory:" connection its own private database, so a table made on one
// connection would be unknown on another. The calls below work only if they all reach the same
// database.
TEST(OpenDatabase, InMemoryDatabaseIsOneDatabaseForEveryCaller) {
  DatabaseConfig config;
  config.Type = "sqlite";
  config.Path = ":memory:";
  auto db = OpenDatabase(config);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t(x)"));
  // A second statement, and a transaction, see the same in-memory database.
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE((*db)->Transaction([](Session& s) -> Result<void> {
    auto rows = s.Query("SELECT count(*) FROM t");
    if (!rows) return Fail(rows.error());
    // EXPECT is used because ASSERT returns void, which does not compile in a lambda returning
    // Result<void>.
    EXPECT_EQ(rows->rows.front().Int(0).value_or(0), 1);
    return {};
  }));
}

TEST(OpenDatabase, UnknownTypesAreRefusedAsWritten) {
  // The match is case-sensitive: "SQLite" is refused although "sqlite" is accepted, and the
  // message repeats the type unchanged.
  for (const char* type : {"SQLite", "sqlite3", "", "Postgres"}) {
    DatabaseConfig config;
    config.Type = type;
    config.Path = ":memory:";
    auto db = OpenDatabase(config);
    ASSERT_FALSE(db) << type;
    EXPECT_EQ(db.error().Text(), std::string("Unsupported database type: ") + type);
  }
}

TEST(SqliteDriver, ValuesRoundTripAndErrorsCarryTheEnginesMessage) {
  SqliteOptions options;
  options.path = ":memory:";
  auto db = OpenSqlite(options);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      (*db)->ExecScript("CREATE TABLE v(i integer, t text, b numeric, d datetime, n text)"));
  Time when = *ParseRFC3339("2024-03-05T14:07:09.123456789+01:00");
  // The integer is -(2^53 + 1), which a double cannot hold; a detour through floating point would
  // give back -9007199254740992.
  std::vector<Value> values{std::int64_t{-9007199254740993}, std::string("héllo\n'x'"), true, when,
                            Null{}};
  ASSERT_TRUE((*db)->Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?)", values));
  auto rows = (*db)->Query("SELECT i, t, b, d, n FROM v");
  ASSERT_TRUE(rows);
  const Row& row = rows->rows.front();
  EXPECT_EQ(*row.Int(0), -9007199254740993);
  EXPECT_EQ(row.Text(1), "héllo\n'x'");
  EXPECT_TRUE(*row.Bool(2));
  // The time is stored as text with a space in place of the 'T', keeping all nine fraction digits
  // and the +01:00 offset.
  EXPECT_EQ(row.Text(3), "2024-03-05 14:07:09.123456789+01:00");
  EXPECT_EQ(*row.TimeAt(3), when);
  EXPECT_TRUE(row.IsNull(4));

  // SQLite treats an unbound placeholder as NULL and would insert the row, so the driver has to
  // compare the counts itself.
  auto wrong_count = (*db)->Exec("INSERT INTO v (i) VALUES (?)", {});
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error().Text(), "sql: expected 1 arguments, got 0");
  auto missing = (*db)->Query("SELECT nope FROM v");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no such column: nope");
}

}  // namespace
}  // namespace quorvel::storage

namespace quorvel::storage {
namespace {

TEST(SqliteDriver, AConnectionLeftInsideATransactionIsNotReused) {
  TempDir dir("left-open");
  SqliteOptions options;
  options.path = (dir.path() / "q.db").string();
  // With a single pooled connection, the INSERT below would get the one that ran BEGIN if it were
  // reused as it was.
  options.pool_size = 1;
  auto db = OpenSqlite(options);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t(x)"));
  ASSERT_TRUE((*db)->Exec("BEGIN"));  // given back with the transaction open
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (1)"));

  // A second handle on the same file sees only committed rows. Had the INSERT joined the open
  // transaction, the count here would be 0.
  auto other = OpenSqlite(options);
  ASSERT_TRUE(other);
  auto rows = (*other)->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->rows.front().Int(0).value_or(-1), 1);  // the insert was committed on its own
}

}  // namespace
}  // namespace quorvel::storage
