#include "storage/sqlite_driver.h"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "storage/pooled_database.h"

namespace quorvel::storage {
namespace {

Error EngineError(sqlite3* db) { return Error::Plain(sqlite3_errmsg(db)); }

// PRAGMA key takes the passphrase as a double-quoted text; a quote inside it is doubled so that
// the passphrase cannot end the statement early.
std::string QuotedPassphrase(std::string_view key) {
  std::string quoted = "\"";
  for (char c : key) {
    // The passphrase a"b becomes "a""b", which the engine reads back as a"b.
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// One engine handle with the statements compiled on it. The handle is opened without the engine's
// own mutex, so two threads must not use one connection at the same time.
class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  // It owns the handle and its statements: a copy would close them twice.
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection() override {
    // Statements are finalized before the handle is closed: sqlite3_close_v2 would otherwise keep
    // the database open until the last of them is gone.
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }

  // Collects the whole result in memory before returning, so no cursor stays open. Column names
  // are read before the first step and are therefore filled in even when no row matches.
  Result<ResultSet> Query(std::string_view sql, std::span<const Value> params) override {
    auto statement = Prepare(sql, params);
    if (!statement) return Fail(statement.error());
    sqlite3_stmt* stmt = *statement;
    ResultSet result;
    int count = sqlite3_column_count(stmt);
    for (int i = 0; i < count; ++i) result.columns.emplace_back(sqlite3_column_name(stmt, i));
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      // The argument is evaluated before Finish runs, so the message is taken from the handle
      // before the reset can change it.
      if (rc != SQLITE_ROW) return Finish(stmt, Fail(EngineError(db_)));
      std::vector<std::optional<std::string>> values;
      values.reserve(count);
      for (int i = 0; i < count; ++i) {
        // The type has to be asked before sqlite3_column_text, whose conversion leaves the
        // reported type undefined. NULL becomes an empty optional, which stays distinct from a
        // text of length zero.
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          values.emplace_back();
        } else {
          // Numbers are converted to text here as well. sqlite3_column_bytes must come second,
          // since it then gives the length of the converted UTF-8 text, and passing that length
          // keeps embedded NUL characters.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          values.emplace_back(std::string(text, sqlite3_column_bytes(stmt, i)));
        }
      }
      result.rows.emplace_back(std::move(values));
    }
    return Finish(stmt, Result<ResultSet>(std::move(result)));
  }

  Result<std::int64_t> Exec(std::string_view sql, std::span<const Value> params) override {
    auto statement = Prepare(sql, params);
    if (!statement) return Fail(statement.error());
    sqlite3_stmt* stmt = *statement;
    // Rows, such as those of a RETURNING clause, are stepped over and dropped, because the
    // statement is complete only at SQLITE_DONE.
    int rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) return Finish(stmt, Result<std::int64_t>(Fail(EngineError(db_))));
    return Finish(stmt, Result<std::int64_t>(sqlite3_changes64(db_)));
  }

  Result<void> ExecScript(std::string_view sql) override {
    char* message = nullptr;
    // sqlite3_exec needs a terminated string, which a string_view does not promise. It runs every
    // statement in the text up to the first failure and bypasses the statement cache.
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message is copied before sqlite3_free releases the engine's buffer.
      std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      return Fail(Error::Plain(error));
    }
    return {};
  }

  // IMMEDIATE takes the write lock at the start, where the busy wait applies. A deferred
  // transaction that reads first and writes later can be refused the lock without any wait.
  Result<void> Begin() override { return ExecScript("BEGIN IMMEDIATE"); }
  Result<void> Commit() override { return ExecScript("COMMIT"); }
  Result<void> Rollback() override {
    if (sqlite3_get_autocommit(db_) != 0) return {};  // the engine already rolled back
    return ExecScript("ROLLBACK");
  }
  // A connection still inside a transaction (its rollback failed) must not serve the next caller.
  bool Broken() const override { return sqlite3_get_autocommit(db_) == 0; }

 private:
  // Prepared statements are kept per connection and reused: the repositories run a small, fixed
  // set of statements.
  Result<sqlite3_stmt*> Prepare(std::string_view sql, std::span<const Value> params) {
    std::string key(sql);
    sqlite3_stmt* stmt = nullptr;
    // The exact SQL text is the key, so texts that differ only in spacing are compiled separately.
    // Values belong in params: writing them into the text would add a cache entry for each value.
    if (auto found = statements_.find(key); found != statements_.end()) {
      stmt = found->second;
    } else {
      if (sqlite3_prepare_v2(db_, key.c_str(), static_cast<int>(key.size()), &stmt, nullptr) !=
          SQLITE_OK)
        return Fail(EngineError(db_));
      // The engine reports success with a null statement for text that holds only blanks or
      // comments. Such a text must not enter the cache.
      if (stmt == nullptr) return Fail(Error::Plain("empty statement"));
      statements_.emplace(std::move(key), stmt);
    }
    // The count is checked before anything is bound, because the engine would silently treat an
    // unbound parameter as NULL.
    int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size()))
      return Fail(
          Error::Plain(Sprintf("sql: expected %d arguments, got %d", expected, params.size())));
    for (std::size_t i = 0; i < params.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& value) -> int {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Null>) {
              return sqlite3_bind_null(stmt, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              return sqlite3_bind_int64(stmt, index, value);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int(stmt, index, value ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string>) {
              return sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            } else {
              // The time text is local to this branch and gone before the statement is stepped.
              // SQLITE_TRANSIENT makes the engine take its own copy during the bind call.
              std::string text = FormatSqlTime(value);
              return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return Fail(EngineError(db_));
      }
    }
    return stmt;
  }

  template <class R>
  R Finish(sqlite3_stmt* stmt, R result) {
    // The reset ends the statement's hold on the database; a cached statement left half-read would
    // keep its read lock. Clearing the bindings releases the copied parameter values.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return result;
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

bool IsMemory(std::string_view path) {
  return path == ":memory:" || path.find("mode=memory") != std::string_view::npos ||
         path.starts_with("file::memory:");
}

Result<std::unique_ptr<Connection>> OpenConnection(const SqliteOptions& options) {
  auto handle = OpenSqliteHandle(
      options, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!handle) return Fail(handle.error());
  // Ownership moves from the SqliteHandle to the connection, whose destructor closes the handle
  // from here on.
  return std::unique_ptr<Connection>(std::make_unique<SqliteConnection>(handle->release()));
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes one name or value: "a%20b+c" gives "a b c". An escape cut short by the end of the text,
// such as "%4", is an error, as is one with a non-hex digit.
Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        std::string_view bad = text.substr(i, 3);
        return Fail(Error::Plain(Sprintf("invalid URL escape %q", std::string(bad))));
      }
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<SqliteHandle> OpenSqliteHandle(const SqliteOptions& options, int flags) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    // SQLCipher writes its own diagnostics to stderr unless told not to.
    sqlite3* scratch = nullptr;
    if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      sqlite3_exec(scratch, "PRAGMA cipher_log_level = NONE", nullptr, nullptr, nullptr);
    sqlite3_close_v2(scratch);
  });

  sqlite3* opened = nullptr;
  int rc = sqlite3_open_v2(options.path.c_str(), &opened, flags, nullptr);
  // Taken into ownership before rc is checked, because a failed open usually still yields a handle
  // that must be closed. It is null only when the engine could not allocate one.
  SqliteHandle db(opened);
  if (rc != SQLITE_OK) {
    return Fail(db != nullptr ? EngineError(db.get()) : Error::Plain("out of memory"));
  }
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_extended_result_codes(db.get(), 0);
  std::vector<std::string> setup;
  if (options.key) {
    setup.push_back("PRAGMA key = " + QuotedPassphrase(*options.key));
    setup.emplace_back("PRAGMA cipher_compatibility = 4");
  }
  if (options.foreign_keys) setup.emplace_back("PRAGMA foreign_keys = ON");
  if (options.wal) setup.emplace_back("PRAGMA journal_mode = WAL");
  // Reading the schema is the first read of the file: a wrong passphrase fails here.
  setup.emplace_back("SELECT count(*) FROM sqlite_master");
  for (const auto& statement : setup) {
    if (sqlite3_exec(db.get(), statement.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(EngineError(db.get()));
    }
  }
  return db;
}

Result<SqliteOptions> ParseSqlcipherConnectionString(std::string_view dsn) {
  SqliteOptions options;
  auto question = dsn.find('?');
  options.path = std::string(dsn.substr(0, question));
  if (question == std::string_view::npos) return options;
  std::string_view query = dsn.substr(question + 1);
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested on the raw text, so a semicolon inside a value has to be written as %3B.
    if (pair.find(';') != std::string_view::npos)
      return Fail(Error::Plain("invalid semicolon separator in query"));
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, equals));
    if (!name) return Fail(name.error());
    auto value = QueryUnescape(equals == std::string_view::npos ? std::string_view()
                                                                : pair.substr(equals + 1));
    if (!value) return Fail(value.error());
    values.try_emplace(*name, *value);  // the first occurrence of a name wins
  }
  // Other names are decoded and then ignored, including _pragma_cipher_compatibility:
  // OpenSqliteHandle sets level 4 whenever a key is present.
  if (auto key = values.find("_pragma_key"); key != values.end()) options.key = key->second;
  // The comparison is case-sensitive, and any other spelling, such as "on", turns enforcement off.
  if (auto fk = values.find("_foreign_keys"); fk != values.end())
    options.foreign_keys = fk->second == "ON" || fk->second == "1" || fk->second == "true";
  if (auto journal = values.find("_journal_mode"); journal != values.end())
    options.wal = journal->second == "WAL";
  return options;
}

Result<DatabasePtr> OpenSqlite(const SqliteOptions& options) {
  auto first = OpenConnection(options);
  if (!first) return Fail(first.error());
  // A second connection to ":memory:" would open a separate, empty database, so the pool is held
  // to one.
  std::size_t size = IsMemory(options.path) ? 1 : options.pool_size;
  // Captures the options by value, because the pool may call the factory after the caller's object
  // is gone.
  ConnectionFactory factory = [options] { return OpenConnection(options); };
  return std::make_shared<PooledDatabase>(Engine::kSqlite, std::move(factory), size,
                                          std::move(*first));
}

}  // namespace quorvel::storage
