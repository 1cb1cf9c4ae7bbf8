/*
 * Checks the PostgreSQL driver from the text it builds up to its pooled connections. The first
 * tests compare connection strings and rewritten placeholders with expected text, and hand the
 * connection strings to libpq's own parser as a second judge. The others talk to a live server:
 * the fixture opens a pool of four connections to the configured database and closes it after the
 * test. Tests that depend on which connection serves a statement open a second pool of one beside
 * it, and look at the outcome through the fixture's pool.
 */
#include "storage/postgres_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// Debian's location; libpq's own parser reads the connection strings back.
#include <postgresql/libpq-fe.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "support/postgres.h"

namespace quorvel::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Makes a failed result print its error text in the assertion. The value is never touched, so it
// also takes Result<void>.
template <class T>
::testing::AssertionResult Ok(const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().Text();
}

// An unreadable text is recorded as a failure and becomes Time{}, so the caller needs no check of
// its own.
Time At(std::string_view rfc3339) {
  auto time = ParseRFC3339(rfc3339);
  EXPECT_TRUE(time.has_value()) << rfc3339;
  return time.value_or(Time{});
}

// What libpq itself reads from a connection string: keyword -> value, for the keywords set.
std::map<std::string, std::string> ParsedByLibpq(const std::string& conninfo) {
  char* error = nullptr;
  // On a syntax error libpq returns null and may leave an allocated message in `error`. No
  // defaults are filled in, so what comes back is what the string itself says.
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  std::map<std::string, std::string> parsed;
  if (options == nullptr) {
    ADD_FAILURE() << "libpq cannot parse " << conninfo << ": " << (error ? error : "");
    // The message is libpq's allocation and goes back through its own function, after the failure
    // text has copied it.
    PQfreemem(error);
    return parsed;
  }
  // The array ends at an entry with a null keyword. Keywords the string did not mention have a
  // null value and are left out of the map, which lets a test tell "absent" from "empty".
  for (auto* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) parsed[option->keyword] = option->val;
  }
  // Frees the array with its strings; the map already holds copies.
  PQconninfoFree(options);
  return parsed;
}

struct ConnectionStringCase {
  std::string name;
  DatabaseConfig config;
  std::string expected;
};

// Starts from settings that need no quoting, so the password and the certificate path are what
// make one case differ from another.
DatabaseConfig Server(std::string password, std::string root_cert = "") {
  DatabaseConfig config;
  config.Type = "postgres";
  config.Host = "db.example.internal";
  config.Port = 5433;
  config.User = "quorvel";
  config.Password = std::move(password);
  config.Name = "licences";
  config.SSLMode = "verify-full";
  config.SSLRootCert = std::move(root_cert);
  return config;
}

// Each case is checked twice: against the exact text, and by what libpq reads back. The first
// fixes the format, the second shows that the quoting means the same to libpq.
TEST(PostgresConnectionStringTest, WritesEachSettingAsLibpqReadsIt) {
  const std::string base =
      "host=db.example.internal port=5433 user=quorvel password=%s dbname=licences "
      "sslmode=verify-full";
  // Puts the password into the base text in its written form, quotes and escapes included. For
  // example '' is the written form of an empty password.
  auto with_password = [&](const std::string& written) { return Sprintf(base, written); };
  const std::vector<ConnectionStringCase> cases = {
      {"plain values stand as they are", Server("s3cret"), with_password("s3cret")},
      {"an equals sign without a blank needs no quotes", Server("a=b;c"), with_password("a=b;c")},
      {"root certificate appended", Server("s3cret", "/etc/quorvel/ca.pem"),
       with_password("s3cret") + " sslrootcert=/etc/quorvel/ca.pem"},
      {"empty password quoted", Server(""), with_password("''")},
      {"blank and setting in the password stay in it", Server("x sslmode=disable"),
       with_password("'x sslmode=disable'")},
      {"quote and backslash escaped", Server(R"(it's\ok)"), with_password(R"('it\'s\\ok')")},
      {"tab quoted", Server("a\tb"), with_password("'a\tb'")},
      {"root certificate path with a blank", Server("s3cret", "/etc/my certs/ca.pem"),
       with_password("s3cret") + " sslrootcert='/etc/my certs/ca.pem'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conninfo = PostgresConnectionString(c.config);
    EXPECT_EQ(conninfo, c.expected);
    auto parsed = ParsedByLibpq(conninfo);
    EXPECT_EQ(parsed["host"], c.config.Host);
    EXPECT_EQ(parsed["port"], std::to_string(c.config.Port));
    EXPECT_EQ(parsed["user"], c.config.User);
    EXPECT_EQ(parsed["password"], c.config.Password);
    EXPECT_EQ(parsed["dbname"], c.config.Name);
    EXPECT_EQ(parsed["sslmode"], c.config.SSLMode);
    // The absent keyword is tested with contains, because operator[] would insert an empty entry
    // and make absent look like empty.
    if (c.config.SSLRootCert.empty()) {
      EXPECT_FALSE(parsed.contains("sslrootcert"));
    } else {
      EXPECT_EQ(parsed["sslrootcert"], c.config.SSLRootCert);
    }
  }
}

// The database name contains text shaped like further settings. Left unquoted, its host= and port=
// would be read as keywords and replace the real ones; quoted, the blanks and equals signs stay
// part of dbname.
TEST(PostgresConnectionStringTest, NoValueCanChangeAnotherSetting) {
  DatabaseConfig config = Server("pw");
  config.Name = "licences host=elsewhere.example port=1";
  config.User = "";
  auto parsed = ParsedByLibpq(PostgresConnectionString(config));
  EXPECT_EQ(parsed["host"], "db.example.internal");
  EXPECT_EQ(parsed["port"], "5433");
  EXPECT_EQ(parsed["user"], "");
  EXPECT_EQ(parsed["dbname"], "licences host=elsewhere.example port=1");
}

TEST(PostgresPlaceholderTest, NumbersPlaceholdersOutsideQuotesAndComments) {
  struct Case {
    std::string sql;
    std::string expected;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", "SELECT 1", 0},
      {"INSERT INTO t (a, b, c) VALUES (?, ?, ?)", "INSERT INTO t (a, b, c) VALUES ($1, $2, $3)",
       3},
      {"SELECT * FROM t WHERE a = '?' AND b = ?", "SELECT * FROM t WHERE a = '?' AND b = $1", 1},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"SELECT E'\\'?', ?", "SELECT E'\\'?', $1", 1},
      {"SELECT '\\', ?", "SELECT '\\', $1", 1},
      {R"(SELECT "odd?col", "a""?" FROM t WHERE x = ?)",
       R"(SELECT "odd?col", "a""?" FROM t WHERE x = $1)", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* a? /* nested? */ b? */ ?", "SELECT /* a? /* nested? */ b? */ $1", 1},
      {"SELECT $$ ? $$, $q$ it's ? $q$, ?", "SELECT $$ ? $$, $q$ it's ? $q$, $1", 1},
      {"SELECT a$b FROM t WHERE c = ?", "SELECT a$b FROM t WHERE c = $1", 1},
      {"SELECT data ?| ?, ??", "SELECT data $1| $2, $3$4", 4},
      {"SELECT 'open ?", "SELECT 'open ?", 0},
      {"SELECT ? /* open ?", "SELECT $1 /* open ?", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Starts at a value no case expects, so a count that is never written shows up even where 0 is
    // right.
    std::size_t count = 99;
    EXPECT_EQ(RewritePlaceholders(c.sql, &count), c.expected);
    EXPECT_EQ(count, c.count);
  }
}

TEST(PostgresOpenTest, RefusedConnectionFailsWithLibpqMessageOnOneLine) {
  auto server = testing::RequirePostgres();
  if (!server) return;
  DatabaseConfig config = *server;
  config.Port = 1;  // nothing listens on a privileged port here
  auto db = OpenPostgres(config);
  ASSERT_FALSE(db.has_value());
  // libpq's own message for a refused connection runs over several lines, so the driver has to
  // join them while keeping the port and the reason.
  EXPECT_THAT(db.error().Text(), HasSubstr("port 1 failed"));
  EXPECT_THAT(db.error().Text(), HasSubstr("Connection refused"));
  EXPECT_THAT(db.error().Text(), Not(HasSubstr("\n")));
}

// Each test gets its own pool in db_, opened after the base class has prepared the configuration.
// Statements sent through db_ may run on different connections, so state tied to one session
// cannot be relied on between calls.
class PostgresDriverTest : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the code would go on to open a database that was not prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    // More than one connection is needed: the transaction test queries through the pool while its
    // transaction still holds a connection.
    auto db = OpenPostgres(config(), 4);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when db_ is still null.
    if (db_) {
      ASSERT_TRUE(Ok(db_->Close()));
    }
  }

  // Expects a single row with an integer in its first column. A failed query, another number of
  // rows or an unreadable value gives -1, which no count can equal.
  std::int64_t Count(const std::string& sql) {
    auto result = db_->Query(sql);
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    // Has to come before the row is read, since the expectation above does not leave the function.
    if (!result || result->rows.size() != 1) return -1;
    return result->rows[0].Int(0).value_or(-1);
  }

  DatabasePtr db_;
};

TEST_F(PostgresDriverTest, ConnectsToTheConfiguredDatabaseWithAnEmptyPassword) {
  // States the precondition the test's name promises; with a password set, the rest would pass
  // without showing anything about empty ones.
  ASSERT_TRUE(config().Password.empty());
  auto result = db_->Query("SELECT current_database(), current_user");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(result->rows.size(), 1u);
  EXPECT_EQ(result->rows[0].Text(0), config().Name);
  EXPECT_EQ(result->rows[0].Text(1), config().User);
  EXPECT_EQ(db_->engine(), Engine::kPostgres);
}

// Sends the awkward password through the whole path, from configuration over the connection string
// to the server's login check. It needs a server that asks this role for its password.
TEST_F(PostgresDriverTest, PasswordWithBlankQuoteAndBackslashReachesTheServer) {
  const std::string role = config().Name + "_role";
  // The same password as an SQL literal: 'p w''d\x' (standard strings keep the backslash).
  ASSERT_TRUE(Ok(db_->ExecScript("CREATE ROLE " + role + R"( LOGIN PASSWORD 'p w''d\x')")));
  // Roles belong to the whole server and would outlive the test's database. The destructor drops
  // the role even when an ASSERT returns early, and it runs before TearDown closes the pool.
  struct DropRole {
    DatabasePtr db;
    std::string role;
    ~DropRole() { (void)db->ExecScript("DROP ROLE IF EXISTS " + role); }
  } drop_role{db_, role};

  DatabaseConfig config = this->config();
  config.User = role;
  config.Password = R"(p w'd\x)";
  {
    auto db = OpenPostgres(config, 1);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto who = (*db)->Query("SELECT current_user");
    ASSERT_TRUE(who.has_value()) << who.error().Text();
    EXPECT_EQ(who->rows.at(0).Text(0), role);
  }

  // The same password without its last two characters must be refused. This also shows that the
  // server compared the password at all, and the error must name the role without repeating the
  // password.
  config.Password = "p w'd";
  auto refused = OpenPostgres(config, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("password authentication failed for user \"" + role + "\""));
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr("p w'd")));
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr("\n")));
}

// Writes each kind of value through placeholders and reads it back through the typed accessors.
// The rows cover both ends of the 64-bit range, an empty string, text holding placeholder
// characters, the zero time and a row of nulls.
TEST_F(PostgresDriverTest, EveryValueTypeRoundTrips) {
  ASSERT_TRUE(Ok(db_->ExecScript(
      "CREATE TABLE v (id integer PRIMARY KEY, i bigint, b boolean, s text, t timestamptz)")));
  struct Case {
    std::int64_t id;
    Value i, b, s, t;
  };
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {1, kMax, true, std::string("plain"), At("2024-03-05T14:07:09.123456+01:00")},
      {2, kMin, false, std::string(""), At("1999-12-31T23:59:59-03:30")},
      {3, std::int64_t{0}, true, std::string("quote ' \" \\ ? $1 ünïcødé"), Time{}},
      {4, Null{}, Null{}, Null{}, Null{}},
  };
  // The parameters are bound by position, so their order has to follow the column list of the
  // INSERT.
  for (const auto& c : cases) {
    const Value params[] = {c.id, c.i, c.b, c.s, c.t};
    auto inserted = db_->Exec("INSERT INTO v (id, i, b, s, t) VALUES (?, ?, ?, ?, ?)", params);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
    EXPECT_EQ(*inserted, 1);
  }

  // Sorting by id makes row k belong to cases[k], as the ids ascend in the table above.
  auto result = db_->Query("SELECT id, i, b, s, t FROM v ORDER BY id");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->columns, (std::vector<std::string>{"id", "i", "b", "s", "t"}));
  ASSERT_EQ(result->rows.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const Row& row = result->rows[k];
    const Case& c = cases[k];
    // The all-null case is recognised by its integer. The loop starts at column 1 because the id
    // in column 0 is set, and the typed reads below would throw on the Null variants.
    if (std::holds_alternative<Null>(c.i)) {
      for (std::size_t col = 1; col < 5; ++col) EXPECT_TRUE(row.IsNull(col)) << col;
      continue;
    }
    // Case 2 stores an empty string, which must not come back as NULL.
    EXPECT_FALSE(row.IsNull(3));
    // The fallback -7 is not among the stored integers, so a failed read cannot pass. The boolean
    // below uses the opposite of the expected value for the same reason.
    EXPECT_EQ(row.Int(1).value_or(-7), std::get<std::int64_t>(c.i));
    EXPECT_EQ(row.Bool(2).value_or(!std::get<bool>(c.b)), std::get<bool>(c.b));
    EXPECT_EQ(row.Text(3), std::get<std::string>(c.s));
    auto time = row.TimeAt(4);
    ASSERT_TRUE(time.has_value()) << time.error().Text();
    // A timestamptz column keeps an instant, not the written offset, so this equality has to hold
    // between times whose offsets differ.
    EXPECT_EQ(*time, std::get<Time>(c.t)) << row.Text(4);
  }

  // Values bound where an expression expects them, not only into columns.
  const Value args[] = {std::int64_t{41}, true, At("2024-03-05T23:30:00+02:00")};
  // 41 + 1 gives 42, NOT true gives false, and 23:30 at +02:00 is the instant 21:30 UTC.
  auto computed = db_->Query("SELECT ? + 1, NOT ?, ?::timestamptz = '2024-03-05 21:30:00Z'", args);
  ASSERT_TRUE(computed.has_value()) << computed.error().Text();
  EXPECT_EQ(computed->rows.at(0).Int(0).value_or(0), 42);
  EXPECT_EQ(computed->rows.at(0).Bool(1).value_or(true), false);
  EXPECT_EQ(computed->rows.at(0).Bool(2).value_or(false), true);
}

TEST_F(PostgresDriverTest, TimesReadBackUnderAServerTimeZoneWithLocalMeanTime) {
  // Dates before a zone's standard time come back with an offset in seconds (+00:53:28 in Berlin).
  ASSERT_TRUE(
      Ok(db_->ExecScript("ALTER DATABASE " + config().Name +
                         " SET timezone = 'Europe/Berlin'; CREATE TABLE z (t timestamptz)")));
  // A database's default time zone applies to sessions started after the change. The old pool is
  // closed and replaced, and TearDown then closes the new one.
  ASSERT_TRUE(Ok(db_->Close()));
  auto db = OpenPostgres(config(), 1);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  db_ = *db;

  // Listed in ascending order, to match the ORDER BY t that the comparison by index relies on.
  const std::vector<Time> times = {Time{}, At("1850-06-01T12:00:00Z"),
                                   At("2024-07-01T10:00:00.5Z")};
  for (const Time& time : times) {
    const Value params[] = {time};
    ASSERT_TRUE(Ok(db_->Exec("INSERT INTO z (t) VALUES (?)", params)));
  }
  auto result = db_->Query("SELECT t FROM z ORDER BY t");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(result->rows.size(), times.size());
  for (std::size_t k = 0; k < times.size(); ++k) {
    auto time = result->rows[k].TimeAt(0);
    ASSERT_TRUE(time.has_value()) << time.error().Text();
    EXPECT_EQ(*time, times[k]) << result->rows[k].Text(0);
  }
}

TEST_F(PostgresDriverTest, ExecCountsChangedRows) {
  ASSERT_TRUE(Ok(db_->ExecScript("CREATE TABLE c (id integer PRIMARY KEY, n integer)")));
  // g % 3 is 0 for 3, 6 and 9, so three of the ten rows have n = 0. The update moves those to 10,
  // the next delete finds no zeros left, and n < 10 matches the other seven. A statement that
  // changes no rows by its nature, such as CREATE INDEX, counts 0.
  EXPECT_EQ(db_->Exec("INSERT INTO c SELECT g, g % 3 FROM generate_series(1, 10) g").value_or(-1),
            10);
  const Value zero[] = {std::int64_t{0}};
  EXPECT_EQ(db_->Exec("UPDATE c SET n = n + 10 WHERE n = ?", zero).value_or(-1), 3);
  EXPECT_EQ(db_->Exec("DELETE FROM c WHERE n = ?", zero).value_or(-1), 0);
  EXPECT_EQ(db_->Exec("DELETE FROM c WHERE n < 10").value_or(-1), 7);
  EXPECT_EQ(db_->Exec("CREATE INDEX c_n ON c (n)").value_or(-1), 0);
}

// Runs four bodies against one table: one succeeds, one returns an error, one throws and one hides
// a failed statement. The final query shows what each left behind.
TEST_F(PostgresDriverTest, TransactionCommitsOrRollsBack) {
  ASSERT_TRUE(Ok(db_->ExecScript("CREATE TABLE tx (id integer PRIMARY KEY)")));

  auto committed = db_->Transaction([&](Session& s) -> Result<void> {
    if (auto r = s.Exec("INSERT INTO tx VALUES (1)"); !r) return Fail(r.error());
    // Other connections of the pool do not see it before the commit.
    EXPECT_EQ(Count("SELECT count(*) FROM tx"), 0);
    // The session itself does see its uncommitted row, which shows that both statements ran on the
    // same connection.
    auto inside = s.Query("SELECT count(*) FROM tx");
    EXPECT_EQ(inside ? inside->rows.at(0).Int(0).value_or(-1) : -1, 1);
    return {};
  });
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_EQ(Count("SELECT count(*) FROM tx"), 1);

  auto failed = db_->Transaction([&](Session& s) -> Result<void> {
    if (auto r = s.Exec("INSERT INTO tx VALUES (2)"); !r) return Fail(r.error());
    return Fail(Error::Plain("seat limit reached"));
  });
  ASSERT_FALSE(failed.has_value());
  // An error returned by the body reaches the caller unchanged, whereas the exception below is
  // caught and its text is given a prefix.
  EXPECT_EQ(failed.error().Text(), "seat limit reached");

  auto thrown = db_->Transaction([&](Session& s) -> Result<void> {
    (void)s.Exec("INSERT INTO tx VALUES (3)");
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().Text(), "transaction rolled back: boom");

  // A body that ignores a failed statement: the server has aborted the transaction, and the
  // commit must not report success.
  auto swallowed = db_->Transaction([&](Session& s) -> Result<void> {
    (void)s.Exec("INSERT INTO tx VALUES (4)");
    // Id 1 was committed by the first body, so this breaks the primary key. PostgreSQL then
    // answers a COMMIT with a rollback instead of an error, which the driver has to notice.
    EXPECT_FALSE(s.Exec("INSERT INTO tx VALUES (1)").has_value());
    return {};
  });
  ASSERT_FALSE(swallowed.has_value());
  EXPECT_THAT(swallowed.error().Text(), HasSubstr("rolled back"));

  auto ids = db_->Query("SELECT id FROM tx ORDER BY id");
  ASSERT_TRUE(ids.has_value()) << ids.error().Text();
  // Row 1 alone remains, so ids 2, 3 and 4 were undone along with their transactions.
  ASSERT_EQ(ids->rows.size(), 1u);
  EXPECT_EQ(ids->rows[0].Text(0), "1");
}

TEST_F(PostgresDriverTest, ErrorsCarryTheServerMessageAndState) {
  ASSERT_TRUE(
      Ok(db_->ExecScript("CREATE TABLE u (name text); CREATE UNIQUE INDEX ux ON u (name)")));
  const Value name[] = {std::string("alice")};
  ASSERT_TRUE(Ok(db_->Exec("INSERT INTO u VALUES (?)", name)));
  auto duplicate = db_->Exec("INSERT INTO u VALUES (?)", name);
  ASSERT_FALSE(duplicate.has_value());
  // The whole text is compared: severity, server message and SQLSTATE in this fixed form.
  EXPECT_EQ(duplicate.error().Text(),
            R"(ERROR: duplicate key value violates unique constraint "ux" (SQLSTATE 23505))");

  auto syntax = db_->Query("SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().Text(), R"(ERROR: syntax error at or near "SELEC" (SQLSTATE 42601))");

  // A failing statement in the middle of a script stops it.
  auto script = db_->ExecScript(
      "INSERT INTO u VALUES ('bob'); INSERT INTO u VALUES ('alice'); INSERT INTO u VALUES ('eve')");
  ASSERT_FALSE(script.has_value());
  EXPECT_THAT(script.error().Text(), HasSubstr("(SQLSTATE 23505)"));
  // Still 1, so 'bob' is gone as well: PostgreSQL runs a script sent as one query in a single
  // implicit transaction, and the failing statement undoes those before it.
  EXPECT_EQ(Count("SELECT count(*) FROM u"), 1);

  auto too_few = db_->Query("SELECT ?, ?", name);
  ASSERT_FALSE(too_few.has_value());
  // The text gives both counts, two placeholders against one value.
  EXPECT_EQ(too_few.error().Text(),
            "the statement's 2 placeholders do not match the 1 values given");

  // Parameters keep a statement to one command.
  auto stacked = db_->Exec("INSERT INTO u VALUES (?); DROP TABLE u", name);
  ASSERT_FALSE(stacked.has_value());
  EXPECT_THAT(stacked.error().Text(), HasSubstr("(SQLSTATE 42601)"));
  // The server refused the text before running any of it: the table still exists and has no new
  // row. Had it been dropped, Count would return -1.
  EXPECT_EQ(Count("SELECT count(*) FROM u"), 1);
}

TEST_F(PostgresDriverTest, ServerNoticesAreNotPrinted) {
  ::testing::internal::CaptureStderr();
  // Dropping a missing table with IF EXISTS succeeds but makes the server send a notice, which
  // libpq by default prints to stderr.
  auto dropped = db_->Exec("DROP TABLE IF EXISTS missing_table");
  auto raised = db_->ExecScript("DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$");
  auto rolled_back = db_->ExecScript("ROLLBACK");  // "there is no transaction in progress"
  // Ends the capture before the expectations, so stderr is back to normal when they run.
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dropped.has_value()) << dropped.error().Text();
  EXPECT_TRUE(raised.has_value()) << raised.error().Text();
  EXPECT_TRUE(rolled_back.has_value()) << rolled_back.error().Text();
  EXPECT_EQ(printed, "");
}

TEST_F(PostgresDriverTest, PoolReplacesAConnectionTheServerDropped) {
  // With a single connection, the next query is bound to meet the one the server has ended.
  auto db = OpenPostgres(config(), 1);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto pid = (*db)->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  const Value victim[] = {pid->rows.at(0).Int(0).value_or(0)};
  // Sent through the fixture's pool, so the session doing the killing is not the one being killed.
  // The cast is there because the function takes a 32-bit integer.
  auto killed = db_->Query("SELECT pg_terminate_backend(?::integer)", victim);
  ASSERT_TRUE(killed.has_value()) << killed.error().Text();
  ASSERT_EQ(killed->rows.at(0).Text(0), "t");

  // The loss is reported once to the caller, not hidden by a silent retry, as a statement might
  // already have taken effect.
  auto lost = (*db)->Query("SELECT 1");
  ASSERT_FALSE(lost.has_value());
  EXPECT_THAT(lost.error().Text(), Not(HasSubstr("\n")));
  EXPECT_FALSE(lost.error().Text().empty());

  auto again = (*db)->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // A different backend process id shows that the pool opened a new connection.
  EXPECT_NE(again->rows.at(0).Text(0), pid->rows.at(0).Text(0));
}

TEST_F(PostgresDriverTest, ConnectionLeftInATransactionIsNotReused) {
  ASSERT_TRUE(Ok(db_->ExecScript("CREATE TABLE open_tx (id integer)")));
  // A pool of one would have to hand out the same connection again if it did not check its state.
  auto db = OpenPostgres(config(), 1);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // Exec runs BEGIN as an ordinary statement, so the connection comes back to the pool with a
  // transaction open.
  ASSERT_TRUE(Ok((*db)->Exec("BEGIN")));
  ASSERT_TRUE(Ok((*db)->Exec("INSERT INTO open_tx VALUES (1)")));
  // Had the second statement joined the open transaction, no other session would see its row.
  EXPECT_EQ(Count("SELECT count(*) FROM open_tx"), 1);
}

// Eight threads share four connections, so some must wait for one to be returned. Each round
// increments a shared counter and records its own event in one transaction.
TEST_F(PostgresDriverTest, ServesSeveralThreadsThroughThePool) {
  ASSERT_TRUE(Ok(
      db_->ExecScript("CREATE TABLE counter (n bigint); INSERT INTO counter VALUES (0);"
                      "CREATE TABLE events (thread bigint, k bigint, PRIMARY KEY (thread, k))")));
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  // One element per thread, each written by its own thread, so no lock is needed until the joins
  // below.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        auto done = db_->Transaction([&](Session& s) -> Result<void> {
          // FOR UPDATE holds the row until the commit. Without it, two transactions could read the
          // same n and one increment would be lost.
          auto n = s.Query("SELECT n FROM counter FOR UPDATE");
          if (!n) return Fail(n.error());
          // An unreadable counter becomes -999, which spoils the final total instead of going
          // unnoticed.
          const Value next[] = {n->rows.at(0).Int(0).value_or(-1000) + 1};
          if (auto r = s.Exec("UPDATE counter SET n = ?", next); !r) return Fail(r.error());
          const Value event[] = {std::int64_t{t}, std::int64_t{k}};
          if (auto r = s.Exec("INSERT INTO events VALUES (?, ?)", event); !r)
            return Fail(r.error());
          return {};
        });
        const Value mine[] = {std::int64_t{t}};
        // Runs after the commit and perhaps on another connection. The thread must see its own k +
        // 1 events, whatever the others are doing.
        auto seen = db_->Query("SELECT count(*) FROM events WHERE thread = ?", mine);
        if (!done || !seen || seen->rows.at(0).Int(0).value_or(-1) != k + 1) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // 8 threads with 25 rounds each make 200, in the counter as well as in the events.
  EXPECT_EQ(Count("SELECT n FROM counter"), kThreads * kRounds);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), kThreads * kRounds);
}

}  // namespace
}  // namespace quorvel::storage
