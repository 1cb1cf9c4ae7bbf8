/*
 * Runs the pool's statements on PostgreSQL through libpq. OpenPostgres turns the configuration
 * into a connection string, opens one connection and gives the pool a factory for more. Query and
 * Exec go through Run, which rewrites `?` placeholders to $1, $2 and sends the values as text;
 * scripts and transaction commands go to PQexec as they stand. Results come back as text and are
 * copied out before libpq's result is freed. One connection serves one caller at a time, which the
 * pool sees to.
 */
#include "storage/postgres_driver.h"

#include <libpq-fe.h>

#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/time.h"
#include "storage/pooled_database.h"

namespace quorvel::storage {
namespace {

// Query compares each column's type with this to find the values that may need
// NormalizeTimestampTz.
constexpr Oid kTimestampTzOid = 1184;

// An empty value needs quotes because libpq skips spaces after the equals sign and would take the
// next setting as the value.
bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    // libpq ends an unquoted value at any white space and reads a backslash as an escape.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\'' ||
        c == '\\')
      return true;
  }
  return false;
}

// Inside the quotes only a quote and a backslash need escaping: a b'c becomes 'a b\'c'.
std::string ConnValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// Bytes from 0x80 up count as letters, so a UTF-8 name stays in one piece. The cast matters where
// char is signed, since such bytes would compare as negative.
bool IsIdentChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
         u == '$' || u >= 0x80;
}

// Narrower than IsIdentChar: a digit cannot start a tag, which is what keeps $1 from being read as
// the opening of a dollar-quoted literal.
bool IsTagStart(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

// Several lines of libpq text ("...failed: ...\n\tIs the server running...") as one line.
std::string OneLine(std::string_view text) {
  text = TrimSpace(text);
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A run of line breaks, with the blanks around it, becomes one space: "failed\n\tIs it up"
    // gives "failed Is it up". The trim above has already removed a final line break, so no space
    // is left at the end.
    if (text[i] == '\n' || text[i] == '\r') {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' ||
                                     text[i + 1] == ' ' || text[i + 1] == '\t'))
        ++i;
      line += ' ';
    } else {
      line += text[i];
    }
  }
  return line;
}

// Takes a null `conn`, which is how PQconnectdb reports that it could not allocate one.
Error ConnectionError(const PGconn* conn) {
  std::string text = conn == nullptr ? "out of memory" : OneLine(PQerrorMessage(conn));
  if (text.empty()) text = "connection failed";
  return Error::Plain(std::move(text));
}

// "ERROR: duplicate key value violates unique constraint "ux" (SQLSTATE 23505)"; libpq's own text
// when the failure is not the server's (a lost connection).
Error ResultError(const PGresult* result, const PGconn* conn) {
  // The primary message is present only in errors that carry the server's fields; without it the
  // text falls back from the result to the connection and then to a fixed phrase, so the error is
  // never blank.
  const char* primary =
      result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    std::string text = result == nullptr ? std::string() : OneLine(PQresultErrorMessage(result));
    if (text.empty()) text = OneLine(PQerrorMessage(conn));
    if (text.empty()) text = "the statement failed";
    return Error::Plain(std::move(text)).WithStack();
  }
  // The untranslated severity comes first, so that the prefix does not change with the server's
  // language; the localized one serves when the server sends no other.
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string text = Sprintf("%s: %s", severity != nullptr ? severity : "ERROR", primary);
  if (state != nullptr) text += Sprintf(" (SQLSTATE %s)", state);
  return Error::Plain(std::move(text)).WithStack();
}

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// PQfinish is also due after a failed connect, as libpq still hands back an object to free.
struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

// A time with an offset in seconds ("0001-01-01 00:53:28+00:53:28": the local mean time that the
// server's zone database gives dates before standard zones) as the same instant in UTC, which every
// reader of SQL times understands; any other text unchanged.
std::string NormalizeTimestampTz(std::string value) {
  constexpr std::size_t kOffsetLength = 9;  // +hh:mm:ss
  if (value.size() <= kOffsetLength) return value;
  std::string_view offset = std::string_view(value).substr(value.size() - kOffsetLength);
  auto digit = [&](std::size_t i) { return offset[i] >= '0' && offset[i] <= '9'; };
  // Ordinary offsets such as +00 or +05:30 fail this test and pass through untouched.
  if ((offset[0] != '+' && offset[0] != '-') || !digit(1) || !digit(2) || offset[3] != ':' ||
      !digit(4) || !digit(5) || offset[6] != ':' || !digit(7) || !digit(8))
    return value;
  auto number = [&](std::size_t i) { return (offset[i] - '0') * 10 + (offset[i + 1] - '0'); };
  // For the example above, 53 * 60 + 28 = 3208 seconds; taking them from 00:53:28 gives 00:00:00
  // UTC. A negative offset is added back instead.
  int seconds = number(1) * 3600 + number(4) * 60 + number(7);
  if (offset[0] == '-') seconds = -seconds;
  auto local = ParseSqlTime(std::string_view(value).substr(0, value.size() - kOffsetLength));
  if (!local) return value;
  return FormatSqlTime(local->Add(std::chrono::seconds(-seconds)).In(0));
}

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(ConnPtr conn) : conn_(std::move(conn)) {}

  static Result<std::unique_ptr<Connection>> Open(const std::string& conninfo) {
    ConnPtr conn(PQconnectdb(conninfo.c_str()));
    // ConnectionError copies the message while `conn` still owns the connection; leaving the
    // function then frees it.
    if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK)
      return Fail(ConnectionError(conn.get()));
    // The server's notices (such as "table does not exist, skipping") would otherwise be printed
    // on standard error, among the server's own log lines.
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    return std::unique_ptr<Connection>(new PostgresConnection(std::move(conn)));
  }

  // Gives a row per tuple with values in column order. SQL NULL becomes an empty optional, which
  // keeps it apart from an empty string.
  Result<ResultSet> Query(std::string_view sql, std::span<const Value> params) override {
    auto result = Run(sql, params);
    if (!result) return Fail(result.error());
    PGresult* res = result->get();
    ResultSet set;
    const int columns = PQnfields(res);
    const int rows = PQntuples(res);
    set.columns.reserve(columns);
    for (int c = 0; c < columns; ++c) set.columns.emplace_back(PQfname(res, c));
    set.rows.reserve(rows);
    for (int r = 0; r < rows; ++r) {
      std::vector<std::optional<std::string>> values;
      values.reserve(columns);
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(res, r, c)) {
          values.emplace_back();
          continue;
        }
        // The copy must be made here, since the pointer belongs to the result, which is freed on
        // return.
        std::string value(PQgetvalue(res, r, c), PQgetlength(res, r, c));
        if (PQftype(res, c) == kTimestampTzOid) value = NormalizeTimestampTz(std::move(value));
        values.emplace_back(std::move(value));
      }
      set.rows.emplace_back(std::move(values));
    }
    return set;
  }

  Result<std::int64_t> Exec(std::string_view sql, std::span<const Value> params) override {
    auto result = Run(sql, params);
    if (!result) return Fail(result.error());
    // libpq gives the row count as text: "3" parses to 3. For a command without a count the text
    // is empty, the parse changes nothing and 0 is returned.
    std::string_view changed = PQcmdTuples(result->get());
    std::int64_t count = 0;
    std::from_chars(changed.data(), changed.data() + changed.size(), count);
    return count;
  }

  Result<void> ExecScript(std::string_view sql) override {
    // PQexec needs a terminated string, which a string_view does not promise. Unlike PQexecParams
    // it accepts several statements in one call, but no separate values, so a `?` in a script is
    // sent unchanged.
    std::string text(sql);
    ResultPtr result(PQexec(conn_.get(), text.c_str()));
    if (!Succeeded(result.get())) return Fail(ResultError(result.get(), conn_.get()));
    return {};
  }

  Result<void> Begin() override {
    if (auto begun = Command("BEGIN"); !begun) return begun;
    // Set only after BEGIN succeeded; while it is set, Broken accepts an open transaction.
    in_transaction_ = true;
    return {};
  }

  // Does not use Command because it needs the result's command status. When COMMIT itself fails
  // the flag stays set, and the Rollback that the pool then issues clears it.
  Result<void> Commit() override {
    ResultPtr result(PQexec(conn_.get(), "COMMIT"));
    if (!Succeeded(result.get())) return Fail(ResultError(result.get(), conn_.get()));
    in_transaction_ = false;
    // COMMIT of a transaction that a failed statement aborted rolls it back and still succeeds.
    if (std::string_view(PQcmdStatus(result.get())) == "ROLLBACK")
      return Fail(Error::Plain("the transaction was rolled back because a statement in it failed")
                      .WithStack());
    return {};
  }

  // The flag is cleared even when ROLLBACK fails, so that Broken then looks at the real
  // transaction state and the pool drops a connection still inside one.
  Result<void> Rollback() override {
    auto rolled_back = Command("ROLLBACK");
    in_transaction_ = false;
    return rolled_back;
  }

  // A connection that the server dropped, or one handed back with a transaction still open (it
  // would swallow the next caller's statements), is not reused.
  bool Broken() const override {
    if (PQstatus(conn_.get()) != CONNECTION_OK) return true;
    // By hand-back a transaction run by the pool has cleared the flag, so a status other than idle
    // means one left open, for example by a BEGIN sent through Exec.
    return !in_transaction_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
  }

 private:
  // An empty statement counts as success, so a script with nothing in it is no error. A null
  // result is what libpq returns when it could not allocate one or could not send the command.
  static bool Succeeded(const PGresult* result) {
    if (result == nullptr) return false;
    auto status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
  }

  Result<void> Command(const char* sql) {
    ResultPtr result(PQexec(conn_.get(), sql));
    if (!Succeeded(result.get())) return Fail(ResultError(result.get(), conn_.get()));
    return {};
  }

  // Sends one statement with its values apart from the SQL text, so they need no quoting. The
  // counts must match exactly, and a mismatch is refused before anything reaches the server.
  Result<ResultPtr> Run(std::string_view sql, std::span<const Value> params) {
    std::size_t placeholders = 0;
    std::string statement = RewritePlaceholders(sql, &placeholders);
    if (placeholders != params.size())
      return Fail(
          Error::Plain(Sprintf("the statement's %d placeholders do not match the %d values given",
                               placeholders, params.size()))
              .WithStack());
    std::vector<std::optional<std::string>> texts;
    texts.reserve(params.size());
    for (const Value& param : params) texts.push_back(ParamText(param));
    std::vector<const char*> values;
    values.reserve(params.size());
    // These pointers point into `texts`, which must not change from here until the call returns. A
    // null pointer binds SQL NULL.
    for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);
    // With no types given the server infers each parameter's type from the statement. The final 0
    // asks for results as text, on which Query and its timestamp handling rely.
    ResultPtr result(PQexecParams(conn_.get(), statement.c_str(), static_cast<int>(values.size()),
                                  nullptr, values.data(), nullptr, nullptr, 0));
    if (!Succeeded(result.get())) return Fail(ResultError(result.get(), conn_.get()));
    return result;
  }

  static std::optional<std::string> ParamText(const Value& value) {
    struct Visitor {
      std::optional<std::string> operator()(Null) const { return std::nullopt; }
      std::optional<std::string> operator()(std::int64_t v) const { return std::to_string(v); }
      std::optional<std::string> operator()(bool v) const {
        return std::string(v ? "true" : "false");
      }
      std::optional<std::string> operator()(const std::string& v) const { return v; }
      std::optional<std::string> operator()(const Time& v) const { return FormatSqlTime(v); }
    };
    return std::visit(Visitor{}, value);
  }

  ConnPtr conn_;
  // True from a successful Begin until a commit the server accepted or any Rollback.
  bool in_transaction_ = false;
};

}  // namespace

std::string PostgresConnectionString(const DatabaseConfig& config) {
  std::string text =
      Sprintf("host=%s port=%d user=%s password=%s dbname=%s sslmode=%s", ConnValue(config.Host),
              config.Port, ConnValue(config.User), ConnValue(config.Password),
              ConnValue(config.Name), ConnValue(config.SSLMode));
  // Left out when empty, so that libpq's default applies.
  if (!config.SSLRootCert.empty()) text += " sslrootcert=" + ConnValue(config.SSLRootCert);
  return text;
}

Result<DatabasePtr> OpenPostgres(const DatabaseConfig& config, std::size_t pool_size) {
  std::string conninfo = PostgresConnectionString(config);
  auto first = PostgresConnection::Open(conninfo);
  if (!first) return Fail(first.error());
  // Captures the string by value because the pool keeps the factory and calls it long after this
  // function has returned.
  ConnectionFactory factory = [conninfo] { return PostgresConnection::Open(conninfo); };
  return std::make_shared<PooledDatabase>(Engine::kPostgres, std::move(factory), pool_size,
                                          std::move(*first));
}

// Walks the text once, copying each literal, quoted identifier and comment whole so that a `?`
// inside is never seen: a = ? AND b = '?' AND c = ? becomes a = $1 AND b = '?' AND c = $2, with a
// count of 2. An unterminated piece is copied to the end, leaving the server to report it.
std::string RewritePlaceholders(std::string_view sql, std::size_t* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  std::size_t placeholders = 0;
  const std::size_t n = sql.size();
  std::size_t i = 0;
  // Copies sql[i..end) and moves on.
  auto copy_to = [&](std::size_t end) {
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const char c = sql[i];
    // A $ inside a name, as in a$b$c, belongs to that name and must not open a literal.
    const bool after_ident = i > 0 && IsIdentChar(sql[i - 1]);
    if (c == '?') {
      out += '$';
      out += std::to_string(++placeholders);
      ++i;
    } else if (c == '\'') {
      // E'...' reads backslash escapes; elsewhere a quote is doubled to stand for itself, which
      // reads here as two literals in a row.
      const bool escapes =
          i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && !(i > 1 && IsIdentChar(sql[i - 2]));
      // A step of two passes over an escaped quote, so E'it\'s ?' is copied as one literal. It can
      // overshoot the end after a last backslash, hence the limit to n below.
      std::size_t j = i + 1;
      while (j < n && sql[j] != '\'') j += (escapes && sql[j] == '\\') ? 2 : 1;
      copy_to(j < n ? j + 1 : n);
    } else if (c == '"') {
      // A doubled quote inside an identifier reads as two identifiers in a row, with nothing
      // between them to rewrite.
      std::size_t end = sql.find('"', i + 1);
      copy_to(end == std::string_view::npos ? n : end + 1);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i);
      copy_to(end == std::string_view::npos ? n : end + 1);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // Block comments nest.
      std::size_t j = i + 2;
      int depth = 1;
      while (j < n && depth > 0) {
        if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      copy_to(j);
    } else if (c == '$' && !after_ident) {
      // $tag$ ... $tag$ (a dollar-quoted literal); $1 and a lone $ are not.
      std::size_t j = i + 1;
      if (j < n && IsTagStart(sql[j])) {
        while (j < n && IsIdentChar(sql[j]) && sql[j] != '$') ++j;
      }
      // Also true for the empty tag $$, where j never moved. The closing tag must match in full,
      // so $a$ ... $b$ ... $a$ is one literal.
      if (j < n && sql[j] == '$') {
        std::string_view tag = sql.substr(i, j - i + 1);
        std::size_t end = sql.find(tag, j + 1);
        copy_to(end == std::string_view::npos ? n : end + tag.size());
      } else {
        // Copies just the $, so the digits of a $1 already in the text follow as ordinary
        // characters. It is not counted and new numbers still start at $1, so the two styles do
        // not mix in one statement.
        copy_to(i + 1);
      }
    } else {
      copy_to(i + 1);
    }
  }
  if (count != nullptr) *count = placeholders;
  return out;
}

}  // namespace quorvel::storage
