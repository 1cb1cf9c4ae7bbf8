/*
 * Talks to SQL Server through the ODBC driver manager and the FreeTDS driver. The configuration
 * becomes an ODBC connection string for connecting and a URL form whose masked variant is logged.
 * One environment handle is shared by the connections, each of which turns a call into a statement
 * handle, binds the parameters, executes, reads the results and frees the handle on return. Text
 * crosses the driver boundary as UTF-16 and is UTF-8 on this side. Failures on an open connection
 * go through one place that also notes whether the link is dead, which a connection reports
 * through Broken.
 */
#include "storage/sqlserver_driver.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "storage/pooled_database.h"

namespace quorvel::storage {
namespace {

// Wide and the readers below reinterpret buffers between the two types. A driver manager built
// with a four-byte SQLWCHAR would misread every length and character, so such a build stops here.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager must use UTF-16 SQLWCHAR");

// A fixed text, so the masked URL does not give away the password's length either.
constexpr std::string_view kMask = "xxxxx";

// Where Debian-family systems (per architecture) and others put the FreeTDS ODBC driver.
constexpr std::array<const char*, 5> kFreeTdsDriverPaths = {
    "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
    "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
    "/usr/lib/odbc/libtdsodbc.so",
    "/usr/lib64/libtdsodbc.so",
    "/usr/local/lib/libtdsodbc.so",
};

// Values are fetched in pieces of this many UTF-16 units (the last one is the terminator).
constexpr std::size_t kChunkUnits = 4096;

// The longest connection string SQLDriverConnectW takes, in UTF-16 units.
constexpr std::size_t kMaxConnectionStringUnits = 32767;

// The longest nvarchar(n) parameter, in UTF-16 units.
constexpr SQLULEN kMaxNvarcharUnits = 4000;

std::string FreeTdsDriverPath() {
  // The first readable path wins, so the order of the list decides when several drivers are
  // installed.
  for (const char* path : kFreeTdsDriverPaths) {
    if (::access(path, R_OK) == 0) return path;
  }
  // The driver manager then reports the missing file by this name.
  return kFreeTdsDriverPaths[0];
}

enum class UrlPart { kUserInfo, kHost, kQuery };

// What stays as written in each part besides the unreserved characters.
std::string_view AlsoKept(UrlPart part) {
  switch (part) {
    case UrlPart::kUserInfo:
      // Sub-delimiters may stand in user information; ':' would split user from password.
      return "$&+,;=";
    case UrlPart::kHost:
      return "!$&'()*+,;=:[]<>\"";
    // Nothing extra is kept, so '&' or '=' inside a database name is escaped and cannot start
    // another query parameter.
    case UrlPart::kQuery:
      return {};
  }
  return {};
}

// A blank becomes '+' only in the query part: "my db" gives "my+db" there and "my%20db" in the
// user information.
std::string UrlEscape(std::string_view text, UrlPart part) {
  return PercentEncode(text, AlsoKept(part),
                       part == UrlPart::kQuery ? BlankAs::kPlus : BlankAs::kPercent);
}

std::string BuildURL(const DatabaseConfig& config, bool masked) {
  std::string url = "sqlserver://";
  url += UrlEscape(config.User, UrlPart::kUserInfo);
  url += ':';
  url += masked ? std::string(kMask) : UrlEscape(config.Password, UrlPart::kUserInfo);
  url += '@';
  url += UrlEscape(config.Host, UrlPart::kHost);
  url += "?database=";
  url += UrlEscape(config.Name, UrlPart::kQuery);
  url += "&protocol=lpc";
  return url;
}

// Writes one value so that the ODBC string parser reads it back unchanged. "a;b" becomes "{a;b}",
// "a}b" is passed bare because the brace would end a braced value early, and "a};b" fits neither
// form and fails. The error names the setting and leaves out its value, which may be the password.
Result<std::string> OdbcValue(std::string_view key, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return Fail(Error::Plain(Sprintf("the SQL Server %s contains a NUL character", key)));
  }
  if (value.find('}') == std::string_view::npos) return "{" + std::string(value) + "}";
  if (value.find_first_of(";{") == std::string_view::npos) return std::string(value);
  return Fail(Error::Plain(
      Sprintf("the SQL Server %s cannot be given to the ODBC driver: it holds '}' together with "
              "';' or '{'",
              key)));
}

// The pointer refers to the string's own buffer and is valid only until the string is resized or
// destroyed.
SQLWCHAR* Wide(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

struct Diagnostics {
  std::string text;
  bool link_failed = false;
};

// The handle's diagnostic records as "[SQLSTATE] message", joined by "; ", repeats left out.
Diagnostics ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle) {
  Diagnostics out;
  std::vector<std::string> seen;
  for (SQLSMALLINT record = 1;; ++record) {
    // Five characters of SQLSTATE and the terminator.
    std::array<SQLWCHAR, 6> state{};
    SQLINTEGER native = 0;
    std::u16string message(512, u'\0');
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handle_type, handle, record, state.data(), &native, Wide(message),
                                  static_cast<SQLSMALLINT>(message.size()), &length);
    // The length excludes the terminator, so 512 units hold a message of at most 511. For one of
    // 600 units the first call reports 600, and the same record is read again into 601 units.
    if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
      message.assign(static_cast<std::size_t>(length) + 1, u'\0');
      rc = SQLGetDiagRecW(handle_type, handle, record, state.data(), &native, Wide(message),
                          static_cast<SQLSMALLINT>(message.size()), &length);
    }
    // Records are numbered from 1 without gaps, and SQL_NO_DATA past the last one ends the loop.
    if (!SQL_SUCCEEDED(rc)) break;
    message.resize(std::min<std::size_t>(static_cast<std::size_t>(length), message.size()));
    std::u16string_view state_text(reinterpret_cast<const char16_t*>(state.data()), 5);
    std::string line = "[" + Utf8FromUtf16(state_text) + "] " + Utf8FromUtf16(message);
    // Class 08 is the connection exception: the link is gone or was never made.
    if (state_text.starts_with(u"08")) out.link_failed = true;
    if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
    seen.push_back(line);
    if (!out.text.empty()) out.text += "; ";
    out.text += line;
  }
  if (out.text.empty()) out.text = "unknown ODBC error";
  return out;
}

// Owns the ODBC environment handle. Connection handles are allocated from it and must be freed
// first, so each connection holds a shared_ptr to it.
class Environment {
 public:
  static Result<std::shared_ptr<Environment>> Create() {
    SQLHENV handle = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) {
      return Fail(Error::Plain("cannot allocate an ODBC environment"));
    }
    // Owned before the version is set, so that a failure below still frees the handle.
    auto environment = std::shared_ptr<Environment>(new Environment(handle));
    // ODBC requires the version to be declared before any connection handle is allocated from the
    // environment.
    SQLRETURN rc =
        SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(rc)) return Fail(Error::Plain(ReadDiagnostics(SQL_HANDLE_ENV, handle).text));
    return environment;
  }

  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() { SQLFreeHandle(SQL_HANDLE_ENV, handle_); }

  SQLHENV handle() const { return handle_; }

 private:
  explicit Environment(SQLHENV handle) : handle_(handle) {}
  SQLHENV handle_;
};

// The storage of one bound parameter; it stays in place as long as the statement handle.
struct BoundValue {
  // The length in bytes for text, or SQL_NULL_DATA for a null. The driver reads it and the value
  // only at execution, after Bind has returned, which is why both live here and not in locals.
  SQLLEN indicator = 0;
  std::int64_t integer = 0;
  unsigned char bit = 0;
  std::u16string wide;
  std::string narrow;
};

// Couples a statement handle with the storage its parameters point to. The destructor body frees
// the handle before the member vector is destroyed, so the driver never holds pointers to released
// memory.
class Statement {
 public:
  Statement(SQLHSTMT handle, std::size_t parameters) : handle_(handle), bound_(parameters) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, handle_); }
  SQLHSTMT handle() const { return handle_; }
  BoundValue& bound(std::size_t i) { return bound_[i]; }

 private:
  SQLHSTMT handle_;
  std::vector<BoundValue> bound_;  // never resized: the driver holds pointers into it
};

// One ODBC connection, in autocommit mode except between Begin and the end of the transaction.
// Once broken_ is set nothing clears it, since a link or mode failure cannot be repaired on the
// same handle.
class SqlServerConnection final : public Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(std::shared_ptr<Environment> environment,
                                                  const std::string& connection_string,
                                                  std::chrono::seconds login_timeout) {
    SQLHDBC handle = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment->handle(), &handle))) {
      return Fail(Error::Plain(ReadDiagnostics(SQL_HANDLE_ENV, environment->handle()).text));
    }
    // Owned from here on, so each early return below frees the handle. connected_ is still false
    // then, and the destructor skips the disconnect.
    std::unique_ptr<SqlServerConnection> connection(
        new SqlServerConnection(std::move(environment), handle));
    // Without it a server that accepts the connection but never answers blocks for ever.
    const auto seconds = static_cast<SQLULEN>(std::max<std::int64_t>(1, login_timeout.count()));
    // ODBC takes an integer attribute in place of the pointer.
    // NOLINTBEGIN(performance-no-int-to-ptr)
    SQLRETURN rc = SQLSetConnectAttrW(handle, SQL_ATTR_LOGIN_TIMEOUT,
                                      reinterpret_cast<SQLPOINTER>(seconds), SQL_IS_UINTEGER);
    // NOLINTEND(performance-no-int-to-ptr)
    if (!SQL_SUCCEEDED(rc)) return Fail(Error::Plain(ReadDiagnostics(SQL_HANDLE_DBC, handle).text));
    auto wide = Utf16FromUtf8(connection_string);
    if (!wide) return Fail(Error::Wrap(wide.error(), "connection settings: %w"));
    // The length is passed as a SQLSMALLINT, whose largest value is 32767; a longer string would
    // wrap to a negative length in the cast below.
    if (wide->size() > kMaxConnectionStringUnits) {
      return Fail(Error::Plain("connection settings: longer than ODBC accepts"));
    }
    // The wide call: the narrow one would hand FreeTDS the UTF-8 bytes as Latin-1 characters.
    rc = SQLDriverConnectW(handle, nullptr, Wide(*wide), static_cast<SQLSMALLINT>(wide->size()),
                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) return Fail(Error::Plain(ReadDiagnostics(SQL_HANDLE_DBC, handle).text));
    connection->connected_ = true;
    return std::unique_ptr<Connection>(std::move(connection));
  }

  SqlServerConnection(const SqlServerConnection&) = delete;
  SqlServerConnection& operator=(const SqlServerConnection&) = delete;

  ~SqlServerConnection() override {
    if (connected_) {
      // ODBC refuses to disconnect while a transaction is open, so it is rolled back first.
      // Uncommitted work is thereby dropped when a connection is destroyed.
      if (in_transaction_) SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK);
      SQLDisconnect(handle_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, handle_);
  }

  // Returns the rows of the first result that has columns, read fully into memory. A batch without
  // such a result gives an empty ResultSet, not an error.
  Result<ResultSet> Query(std::string_view sql, std::span<const Value> params) override {
    auto statement = Run(sql, params);
    if (!statement) return Fail(statement.error());
    if (!*statement) return ResultSet{};
    SQLHSTMT stmt = (*statement)->handle();
    SQLSMALLINT columns = 0;
    for (;;) {
      // Zero columns means that the current result is only a row count, as an INSERT ahead of the
      // SELECT produces.
      if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &columns))) return StatementError(stmt);
      if (columns > 0) break;
      // Row counts of statements before the SELECT come first.
      SQLRETURN rc = SQLMoreResults(stmt);
      if (rc == SQL_NO_DATA) return ResultSet{};
      if (!SQL_SUCCEEDED(rc)) return StatementError(stmt);
    }
    ResultSet result;
    // Remembered per column because fetching binary data as characters would return hexadecimal
    // digits instead of the bytes.
    std::vector<bool> binary(static_cast<std::size_t>(columns), false);
    for (SQLUSMALLINT column = 1; column <= static_cast<SQLUSMALLINT>(columns); ++column) {
      std::u16string name(256, u'\0');
      SQLSMALLINT name_length = 0, data_type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLRETURN rc =
          SQLDescribeColW(stmt, column, Wide(name), static_cast<SQLSMALLINT>(name.size()),
                          &name_length, &data_type, &size, &digits, &nullable);
      if (!SQL_SUCCEEDED(rc)) return StatementError(stmt);
      // The reported length is that of the full name even when the buffer was too small, so it is
      // capped at the 255 units that were stored.
      name.resize(std::min<std::size_t>(static_cast<std::size_t>(name_length), name.size() - 1));
      result.columns.push_back(Utf8FromUtf16(name));
      binary[column - 1] =
          data_type == SQL_BINARY || data_type == SQL_VARBINARY || data_type == SQL_LONGVARBINARY;
    }
    for (;;) {
      SQLRETURN rc = SQLFetch(stmt);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return StatementError(stmt);
      std::vector<std::optional<std::string>> values;
      values.reserve(static_cast<std::size_t>(columns));
      // Ascending order matters: without driver extensions, SQLGetData may not go back to an
      // earlier column of the row.
      for (SQLUSMALLINT column = 1; column <= static_cast<SQLUSMALLINT>(columns); ++column) {
        auto value = binary[column - 1] ? FetchBinary(stmt, column) : FetchText(stmt, column);
        if (!value) return Fail(value.error());
        values.push_back(std::move(*value));
      }
      result.rows.emplace_back(std::move(values));
    }
    // An error raised after the last row also surfaces here, and the rows already read are then
    // discarded in favour of the error.
    if (auto drained = Drain(stmt); !drained) return Fail(drained.error());
    return result;
  }

  Result<std::int64_t> Exec(std::string_view sql, std::span<const Value> params) override {
    auto statement = Run(sql, params);
    if (!statement) return Fail(statement.error());
    // SQL_NO_DATA from the execution: a searched UPDATE or DELETE that matched no row.
    if (!*statement) return 0;
    SQLHSTMT stmt = (*statement)->handle();
    SQLLEN count = 0;
    // Read before Drain, which moves past the current result. For a batch the count is therefore
    // that of its first result.
    if (!SQL_SUCCEEDED(SQLRowCount(stmt, &count))) return StatementError(stmt);
    if (auto drained = Drain(stmt); !drained) return Fail(drained.error());
    // ODBC reports -1 when no count is available, and callers get 0 for it.
    return count < 0 ? 0 : static_cast<std::int64_t>(count);
  }

  Result<void> ExecScript(std::string_view sql) override {
    // The script goes to the server as one batch. The drain below is what brings out an error from
    // any statement after the first.
    auto statement = Run(sql, {});
    if (!statement) return Fail(statement.error());
    if (!*statement) return {};
    return Drain((*statement)->handle());
  }

  Result<void> Begin() override {
    // ODBC has no call that begins a transaction: with autocommit off, the next statement starts
    // one, and it lasts until SQLEndTran.
    if (auto set = SetAutocommit(false); !set) return set;
    in_transaction_ = true;
    return {};
  }

  Result<void> Commit() override { return EndTransaction(SQL_COMMIT); }
  Result<void> Rollback() override { return EndTransaction(SQL_ROLLBACK); }

  bool Broken() const override { return broken_; }

 private:
  SqlServerConnection(std::shared_ptr<Environment> environment, SQLHDBC handle)
      : environment_(std::move(environment)), handle_(handle) {}

  Error Failure(SQLSMALLINT handle_type, SQLHANDLE handle) {
    // Diagnostics are collected first, because the attribute query in ConnectionDead is itself an
    // ODBC call and clears the records of the connection handle.
    Diagnostics diagnostics = ReadDiagnostics(handle_type, handle);
    // FreeTDS reports a connection closed by the server as "[01000] Unexpected EOF" and only the
    // next statement as a link failure; the driver knows the connection is dead at once.
    if (diagnostics.link_failed || ConnectionDead()) broken_ = true;
    return Error::Plain(std::move(diagnostics.text)).WithStack();
  }

  bool ConnectionDead() {
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLRETURN rc =
        SQLGetConnectAttrW(handle_, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr);
    // A driver that cannot answer counts as alive; the SQLSTATE class is then the only sign of a
    // lost link.
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
  }

  std::unexpected<Error> StatementError(SQLHSTMT stmt) {
    return Fail(Failure(SQL_HANDLE_STMT, stmt));
  }

  Result<void> SetAutocommit(bool on) {
    const auto value = static_cast<SQLULEN>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
    // ODBC takes an integer attribute in place of the pointer.
    // NOLINTBEGIN(performance-no-int-to-ptr)
    SQLRETURN rc = SQLSetConnectAttrW(handle_, SQL_ATTR_AUTOCOMMIT,
                                      reinterpret_cast<SQLPOINTER>(value), SQL_IS_UINTEGER);
    // NOLINTEND(performance-no-int-to-ptr)
    if (!SQL_SUCCEEDED(rc)) return Fail(Failure(SQL_HANDLE_DBC, handle_));
    return {};
  }

  // Ends the transaction and returns to autocommit. After a failed commit it stops early:
  // in_transaction_ stays true and autocommit stays off, so the caller must follow with Rollback.
  // After a rollback the mode is restored whether or not the rollback succeeded.
  Result<void> EndTransaction(SQLSMALLINT completion) {
    Result<void> ended;
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, handle_, completion))) {
      ended = Fail(Failure(SQL_HANDLE_DBC, handle_));
    }
    // A failed commit is followed by a rollback, which ends the transaction; until then it stays.
    if (ended || completion == SQL_ROLLBACK) {
      in_transaction_ = false;
      if (auto restored = SetAutocommit(true); !restored) {
        // A connection left without autocommit would hold the next caller's writes open.
        broken_ = true;
        // When the rollback had already failed, its error is the one returned, as it came first.
        if (ended) return restored;
      }
    }
    return ended;
  }

  // Binds the parameters and executes; no statement when the execution produced no data at all.
  Result<std::unique_ptr<Statement>> Run(std::string_view sql, std::span<const Value> params) {
    SQLHSTMT handle = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, handle_, &handle))) {
      return Fail(Failure(SQL_HANDLE_DBC, handle_));
    }
    // Takes over the handle, so every return below frees it. One slot per parameter is created up
    // front, because adding slots later could move those already bound.
    auto statement = std::make_unique<Statement>(handle, params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      // ODBC numbers parameters from 1, while params and the slots count from 0.
      auto done = Bind(handle, static_cast<SQLUSMALLINT>(i + 1), params[i], statement->bound(i));
      if (!done) {
        return Fail(done.error());
      }
    }
    auto text = Utf16FromUtf8(sql);
    if (!text) return Fail(Error::Wrap(text.error(), "statement text: %w").WithStack());
    SQLRETURN rc = SQLExecDirectW(handle, Wide(*text), static_cast<SQLINTEGER>(text->size()));
    // Returning an empty pointer frees the statement here. Callers must therefore test the pointer
    // as well as the Result before using the handle.
    if (rc == SQL_NO_DATA) return std::unique_ptr<Statement>();
    // The diagnostics belong to the statement handle and are read before the local owner frees it
    // on return.
    if (!SQL_SUCCEEDED(rc)) return Fail(Failure(SQL_HANDLE_STMT, handle));
    return statement;
  }

  // Copies the value into its slot and registers the slot's address with the driver. The slot must
  // stay in place and unchanged until the statement has been executed.
  Result<void> Bind(SQLHSTMT stmt, SQLUSMALLINT number, const Value& value, BoundValue& slot) {
    SQLRETURN rc = SQL_SUCCESS;
    if (std::holds_alternative<Null>(value)) {
      // nvarchar converts implicitly to every column type of the schema.
      slot.indicator = SQL_NULL_DATA;
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr,
                            0, &slot.indicator);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      slot.integer = *integer;
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                            &slot.integer, 0, &slot.indicator);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      slot.bit = *flag ? 1 : 0;
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &slot.bit, 0,
                            &slot.indicator);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      auto wide = Utf16FromUtf8(*text);
      if (!wide) return Fail(Error::Wrap(wide.error(), "parameter %d: %w", number).WithStack());
      slot.wide = std::move(*wide);
      // The indicator counts bytes, while the column size below counts UTF-16 units: "abc" has an
      // indicator of 6 and a size of 3.
      slot.indicator = static_cast<SQLLEN>(slot.wide.size() * sizeof(char16_t));
      // A declared size of 0 is not valid for nvarchar, so a zero-length text is declared with
      // size 1, and its indicator of 0 carries the real length.
      const auto units = static_cast<SQLULEN>(std::max<std::size_t>(1, slot.wide.size()));
      // FreeTDS declares a longer nvarchar parameter as nvarchar(4000) and cuts the value there;
      // the long type makes it nvarchar(max).
      const SQLSMALLINT type = units > kMaxNvarcharUnits ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_WCHAR, type, units, 0,
                            Wide(slot.wide), slot.indicator, &slot.indicator);
    } else {
      // A time travels as text and the server converts it to the type of the column or expression.
      slot.narrow = SqlServerTimeLiteral(std::get<Time>(value));
      slot.indicator = static_cast<SQLLEN>(slot.narrow.size());
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                            slot.narrow.size(), 0, slot.narrow.data(), slot.indicator,
                            &slot.indicator);
    }
    if (!SQL_SUCCEEDED(rc)) return Fail(Failure(SQL_HANDLE_STMT, stmt));
    return {};
  }

  // The column as text, in pieces, so that long values are read whole.
  Result<std::optional<std::string>> FetchText(SQLHSTMT stmt, SQLUSMALLINT column) {
    std::u16string value;
    std::array<SQLWCHAR, kChunkUnits> chunk{};
    // Each piece ends with a terminator, leaving 4095 units or 8190 bytes for text.
    const SQLLEN capacity = static_cast<SQLLEN>((kChunkUnits - 1) * sizeof(SQLWCHAR));
    for (;;) {
      SQLLEN indicator = 0;
      SQLRETURN rc = SQLGetData(stmt, column, SQL_C_WCHAR, chunk.data(),
                                static_cast<SQLLEN>(sizeof chunk), &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return StatementError(stmt);
      if (indicator == SQL_NULL_DATA) return std::optional<std::string>();
      // The indicator gives the bytes left before this call. A text of 5000 units reports 10000,
      // so 4095 units are taken; the next call reports 1810, which is within 8190, and adds the
      // last 905. SQL_NO_TOTAL means the driver does not know the length, so a full piece is taken
      // and reading goes on.
      const bool whole = indicator != SQL_NO_TOTAL && indicator <= capacity;
      const SQLLEN bytes = whole ? indicator : capacity;
      value.append(reinterpret_cast<const char16_t*>(chunk.data()),
                   static_cast<std::size_t>(bytes) / sizeof(SQLWCHAR));
      if (whole) break;
    }
    // Converted only once complete, because a surrogate pair may be split between two pieces.
    return std::optional<std::string>(Utf8FromUtf16(value));
  }

  // Works like FetchText, but binary data has no terminator, so the whole 8192 bytes of the chunk
  // count. A value of 10000 bytes arrives as 8192 and then 1808.
  Result<std::optional<std::string>> FetchBinary(SQLHSTMT stmt, SQLUSMALLINT column) {
    std::string value;
    std::array<char, kChunkUnits * 2> chunk{};
    const auto capacity = static_cast<SQLLEN>(chunk.size());
    for (;;) {
      SQLLEN indicator = 0;
      SQLRETURN rc = SQLGetData(stmt, column, SQL_C_BINARY, chunk.data(), capacity, &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return StatementError(stmt);
      if (indicator == SQL_NULL_DATA) return std::optional<std::string>();
      const bool whole = indicator != SQL_NO_TOTAL && indicator <= capacity;
      value.append(chunk.data(), static_cast<std::size_t>(whole ? indicator : capacity));
      if (whole) break;
    }
    return std::optional<std::string>(std::move(value));
  }

  // Reads past the remaining results, so that an error raised by a later statement of the batch
  // is not lost.
  Result<void> Drain(SQLHSTMT stmt) {
    for (;;) {
      SQLRETURN rc = SQLMoreResults(stmt);
      if (rc == SQL_NO_DATA) return {};
      if (!SQL_SUCCEEDED(rc)) return StatementError(stmt);
    }
  }

  std::shared_ptr<Environment> environment_;  // outlives the connection handle
  SQLHDBC handle_;
  bool connected_ = false;
  bool in_transaction_ = false;
  bool broken_ = false;
};

}  // namespace

// Holds the password escaped but readable; log lines take MaskedSqlServerURL instead.
std::string SqlServerURL(const DatabaseConfig& config) { return BuildURL(config, false); }

std::string MaskedSqlServerURL(const DatabaseConfig& config) { return BuildURL(config, true); }

Result<std::string> SqlServerOdbcConnectionString(const DatabaseConfig& config) {
  struct Setting {
    std::string_view key;
    std::string_view name;  // for the error
    std::string_view value;
  };
  // Setting holds only views, so this string and the port text must stay alive until the loop
  // below has copied them.
  const std::string driver = FreeTdsDriverPath();
  const std::string port = std::to_string(kSqlServerDefaultPort);
  // "host,port" and "host\instance" say themselves where the server listens.
  const bool host_names_port = config.Host.find_first_of(",\\") != std::string::npos;
  std::vector<Setting> settings = {{"Driver", "driver path", driver},
                                   {"Server", "host", config.Host}};
  // With host "db1" the port is added as its own pair. With "db1,1500" or "db1\main" it is left
  // out, since it would compete with what the host already says.
  if (!host_names_port) settings.push_back({"Port", "port", port});
  settings.insert(settings.end(), {{"Database", "database name", config.Name},
                                   {"UID", "user", config.User},
                                   {"PWD", "password", config.Password},
                                   {"TDS_Version", "protocol version", "7.4"},
                                   {"ClientCharset", "client character set", "UTF-8"}});
  std::string out;
  for (const auto& setting : settings) {
    // Every value goes through the quoting, so a ';' in a password cannot start a further setting.
    auto value = OdbcValue(setting.name, setting.value);
    if (!value) return Fail(value.error());
    // Every pair ends with ';': FreeTDS keeps the closing brace of a final braced value.
    out += std::string(setting.key) + "=" + *value + ";";
  }
  return out;
}

std::string SqlServerTimeLiteral(const Time& time) {
  Time cut = time;
  // Cuts to the seven fraction digits that SQL Server keeps, without rounding up: 123456789 ns
  // becomes 123456700.
  cut.nanos = time.nanos / 100 * 100;
  std::string text = FormatSqlTime(cut);  // ...ss[.fffffff]+hh:mm
  // The offset takes the last six characters, so "05.1234567+02:00" becomes "05.1234567 +02:00".
  text.insert(text.size() - 6, 1, ' ');
  return text;
}

Result<DatabasePtr> OpenSqlServer(const DatabaseConfig& config, std::size_t pool_size,
                                  std::chrono::seconds login_timeout) {
  // The standard log carries the lines of the database connection at start-up.
  log::Std(Sprintf("SQL dsn=%s", MaskedSqlServerURL(config)));
  // Shared by the first connection and those the factory opens later, so both report a failure
  // with the same prefix.
  auto fail = [](const Error& cause) {
    return Fail(Error::Wrap(cause, "failed to connect to SQL Server: %w").WithStack());
  };
  auto connection_string = SqlServerOdbcConnectionString(config);
  if (!connection_string) return fail(connection_string.error());
  auto environment = Environment::Create();
  if (!environment) return fail(environment.error());
  // Opened before the pool exists, so that a wrong host or password is reported to the caller of
  // this function. The connection then becomes the pool's first.
  auto first = SqlServerConnection::Open(*environment, *connection_string, login_timeout);
  if (!first) return fail(first.error());
  // Everything is captured by value because the factory outlives this call. Its copy of the
  // environment pointer keeps the environment alive even while no connection is open.
  ConnectionFactory factory = [environment = *environment, connection_string = *connection_string,
                               login_timeout, fail]() -> Result<std::unique_ptr<Connection>> {
    auto opened = SqlServerConnection::Open(environment, connection_string, login_timeout);
    if (!opened) return fail(opened.error());
    return opened;
  };
  return std::make_shared<PooledDatabase>(Engine::kSqlServer, std::move(factory), pool_size,
                                          std::move(*first));
}

}  // namespace quorvel::storage
