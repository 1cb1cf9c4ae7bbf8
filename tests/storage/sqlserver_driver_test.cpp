#include "storage/sqlserver_driver.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace quorvel::storage {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::chrono::seconds kShortLoginTimeout{2};

DatabaseConfig SqlServerConfig(std::string host, std::string user, std::string password,
                               std::string name) {
  DatabaseConfig config;
  config.Type = "sqlserver";
  config.Host = std::move(host);
  config.Port = 1433;
  config.User = std::move(user);
  config.Password = std::move(password);
  config.Name = std::move(name);
  return config;
}

TEST(SqlServerURLTest, EscapesUserInformationAndQueryValuesAsAUrlLibraryDoes) {
  struct Case {
    const char* label;
    DatabaseConfig config;
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"plain", SqlServerConfig("db.local", "sa", "secret", "quorvel"),
       "sqlserver://sa:secret@db.local?database=quorvel&protocol=lpc",
       "sqlserver://sa:xxxxx@db.local?database=quorvel&protocol=lpc"},
      {"reserved characters", SqlServerConfig("db", "us@er:x", "p@ss:w/rd", "a/b?c"),
       "sqlserver://us%40er%3Ax:p%40ss%3Aw%2Frd@db?database=a%2Fb%3Fc&protocol=lpc",
       "sqlserver://us%40er%3Ax:xxxxx@db?database=a%2Fb%3Fc&protocol=lpc"},
      {"sub-delimiters stay in user information, not in query values",
       SqlServerConfig("db", "a+b,c;d=e$f&g", "!*'()", "x&protocol=tcp;y=z+w"),
       "sqlserver://a+b,c;d=e$f&g:%21%2A%27%28%29@db?database=x%26protocol%3Dtcp%3By%3Dz%2Bw"
       "&protocol=lpc",
       "sqlserver://a+b,c;d=e$f&g:xxxxx@db?database=x%26protocol%3Dtcp%3By%3Dz%2Bw&protocol=lpc"},
      {"blanks, percent, hash and non-ASCII",
       SqlServerConfig("db", "J\xC3\xBCrgen M", "50% #1", "my db"),
       "sqlserver://J%C3%BCrgen%20M:50%25%20%231@db?database=my+db&protocol=lpc",
       "sqlserver://J%C3%BCrgen%20M:xxxxx@db?database=my+db&protocol=lpc"},
      {"named instance and empty credentials", SqlServerConfig("srv\\SQLEXPRESS", "", "", ""),
       "sqlserver://:@srv%5CSQLEXPRESS?database=&protocol=lpc",
       "sqlserver://:xxxxx@srv%5CSQLEXPRESS?database=&protocol=lpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SqlServerURL(c.config), c.url);
    EXPECT_EQ(MaskedSqlServerURL(c.config), c.masked);
  }
}

// The part after the driver's file path, which depends on where the machine keeps the driver.
std::string AfterDriver(const std::string& connection_string) {
  EXPECT_THAT(connection_string, StartsWith("Driver={/"));
  EXPECT_THAT(connection_string, HasSubstr("libtdsodbc.so};"));
  return connection_string.substr(connection_string.find("};") + 2);
}

TEST(SqlServerOdbcConnectionStringTest, BracesValuesAndConnectsToTheDefaultPort) {
  struct Case {
    const char* label;
    DatabaseConfig config;
    const char* rest;
  };
  const Case cases[] = {
      {"plain values, port 1433 whatever Port says",
       SqlServerConfig("db.local", "sa", "secret", "quorvel"),
       "Server={db.local};Port={1433};Database={quorvel};UID={sa};PWD={secret};"
       "TDS_Version={7.4};ClientCharset={UTF-8};"},
      {"';', '=' and '{' stay inside the braces",
       SqlServerConfig("db", "u=1", "a;PWD=x;Server={evil", "n;Database=other"),
       "Server={db};Port={1433};Database={n;Database=other};UID={u=1};PWD={a;PWD=x;Server={evil};"
       "TDS_Version={7.4};ClientCharset={UTF-8};"},
      {"a value with '}' but no ';' or '{' is written bare",
       SqlServerConfig("db", "u", "p}w}", "n"),
       "Server={db};Port={1433};Database={n};UID={u};PWD=p}w};TDS_Version={7.4};"
       "ClientCharset={UTF-8};"},
      {"a host that names its port or instance keeps it", SqlServerConfig("db,1500", "u", "p", "n"),
       "Server={db,1500};Database={n};UID={u};PWD={p};TDS_Version={7.4};ClientCharset={UTF-8};"},
      {"empty values", SqlServerConfig("db\\SQLEXPRESS", "", "", ""),
       "Server={db\\SQLEXPRESS};Database={};UID={};PWD={};TDS_Version={7.4};ClientCharset={UTF-8}"
       ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto connection_string = SqlServerOdbcConnectionString(c.config);
    ASSERT_TRUE(connection_string) << connection_string.error().Text();
    EXPECT_EQ(AfterDriver(*connection_string), c.rest);
  }
}

TEST(SqlServerOdbcConnectionStringTest, RefusesValuesThatCouldEndTheirPairEarly) {
  struct Case {
    DatabaseConfig config;
    const char* message;
  };
  const Case cases[] = {
      {SqlServerConfig("db", "u", "x};Driver={/tmp/evil.so", "n"), "the SQL Server password"},
      {SqlServerConfig("db", "u", "x}}", "n};x"), "the SQL Server database name"},
      {SqlServerConfig("db", "{a}Driver=/tmp/evil.so", "p", "n"), "the SQL Server user"},
      {SqlServerConfig("db}", "u", "p", std::string("n\0x", 3)), "the SQL Server database name"},
  };
  for (const auto& c : cases) {
    auto connection_string = SqlServerOdbcConnectionString(c.config);
    ASSERT_FALSE(connection_string) << *connection_string;
    EXPECT_THAT(connection_string.error().Text(), StartsWith(c.message));
  }
}

Time At(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Time time;
  time.seconds = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  time.nanos = nanos;
  time.offset_seconds = offset_seconds;
  return time;
}

TEST(SqlServerTimeLiteralTest, WritesTheDatetimeoffsetLiteral) {
  struct Case {
    Time time;
    const char* literal;
  };
  const Case cases[] = {
      {At(1709647629, 0, 0), "2024-03-05 14:07:09 +00:00"},
      {At(1709647629, 123456789, 3600), "2024-03-05 15:07:09.1234567 +01:00"},
      {At(1709647629, 120000000, -(5 * 3600 + 30 * 60)), "2024-03-05 08:37:09.12 -05:30"},
      {At(1709647629, 99, 0), "2024-03-05 14:07:09 +00:00"},
      {At(1709647629, 999999999, 14 * 3600), "2024-03-06 04:07:09.9999999 +14:00"},
      {Time{}, "0001-01-01 00:00:00 +00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlServerTimeLiteral(c.time), c.literal);
}

std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// What the driver put into its login request.
struct Login {
  std::string user;
  std::string password;
  std::string database;
};

// One message of the driver after the login: a batch of SQL text, or a statement with parameters
// (its text, the parameter declarations, and the whole message for looking up bound values).
struct Request {
  std::string sql;
  std::string declarations;
  std::vector<std::uint8_t> raw;
};

// The bytes of a reply; nullopt drops the connection instead.
using Reply = std::optional<std::vector<std::uint8_t>>;

class Tokens {
 public:
  Tokens& Byte(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Tokens& Little(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Tokens& Append(const std::vector<std::uint8_t>& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  // A name or text with a one- or two-byte count of UTF-16 units in front.
  Tokens& Text(std::u16string_view text, int count_size) {
    Little(text.size(), count_size);
    return Append(Utf16Bytes(text));
  }
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

constexpr std::uint16_t kDoneMore = 0x01, kDoneError = 0x02, kDoneCount = 0x10;

std::vector<std::uint8_t> Done(std::uint64_t rows, std::uint16_t status = kDoneCount) {
  return Tokens().Byte(0xFD).Little(status, 2).Little(0, 2).Little(rows, 8).Take();
}

std::vector<std::uint8_t> ServerError(std::int32_t number, std::u16string_view message) {
  Tokens body;
  body.Little(static_cast<std::uint32_t>(number), 4).Byte(1).Byte(16).Text(message, 2);
  body.Text(u"fake", 1).Text(u"", 1).Little(1, 4);
  auto bytes = body.Take();
  return Tokens()
      .Byte(0xAA)
      .Little(bytes.size(), 2)
      .Append(bytes)
      .Append(Done(0, kDoneError))
      .Take();
}

// A result with the column kinds the schema uses; row values are text, nullopt for NULL.
enum class Kind { kBigint, kBit, kNvarchar, kNvarcharMax };
struct Column {
  Kind kind;
  std::u16string name;
};
using Cells = std::vector<std::optional<std::u16string>>;

std::vector<std::uint8_t> ResultRows(const std::vector<Column>& columns,
                                     const std::vector<Cells>& rows) {
  const std::uint8_t collation[] = {0x09, 0x04, 0xD0, 0x00, 0x34};
  Tokens out;
  out.Byte(0x81).Little(columns.size(), 2);
  for (const auto& column : columns) {
    out.Little(0, 4).Little(0x0001, 2);  // user type, nullable
    switch (column.kind) {
      case Kind::kBigint:
        out.Byte(0x26).Byte(8);
        break;
      case Kind::kBit:
        out.Byte(0x68).Byte(1);
        break;
      case Kind::kNvarchar:
      case Kind::kNvarcharMax:
        out.Byte(0xE7).Little(column.kind == Kind::kNvarchar ? 8000 : 0xFFFF, 2);
        for (std::uint8_t b : collation) out.Byte(b);
        break;
    }
    out.Text(column.name, 1);
  }
  for (const auto& row : rows) {
    out.Byte(0xD1);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const auto& cell = row[i];
      switch (columns[i].kind) {
        case Kind::kBigint:
        case Kind::kBit:
          if (!cell) {
            out.Byte(0);
          } else {
            const int size = columns[i].kind == Kind::kBigint ? 8 : 1;
            out.Byte(static_cast<std::uint8_t>(size))
                .Little(static_cast<std::uint64_t>(std::stoll(Utf8FromUtf16(*cell))), size);
          }
          break;
        case Kind::kNvarchar:
          if (!cell) {
            out.Little(0xFFFF, 2);
          } else {
            out.Little(cell->size() * 2, 2).Append(Utf16Bytes(*cell));  // length in bytes
          }
          break;
        case Kind::kNvarcharMax:
          if (!cell) {
            out.Little(~std::uint64_t{0}, 8);
          } else {
            // Sent in chunks of at most 1000 units, as a server may.
            out.Little(cell->size() * 2, 8);
            for (std::size_t at = 0; at < cell->size(); at += 1000) {
              auto piece = std::u16string_view(*cell).substr(at, 1000);
              out.Little(piece.size() * 2, 4).Append(Utf16Bytes(piece));
            }
            out.Little(0, 4);
          }
          break;
      }
    }
  }
  return out.Append(Done(rows.size())).Take();
}

// A server on a loopback port that speaks enough of the SQL Server wire protocol to take the
// driver's login and answer its requests with what the test scripts. It serves one connection
// at a time.
class FakeSqlServer {
 public:
  enum class Mode {
    kDropAfterLogin,  // read the login request, then hang up
    kSilent,          // accept the connection and never answer
    kServe,           // accept the login and answer every request through the responder
  };
  using Responder = std::function<Reply(const Request&)>;

  explicit FakeSqlServer(Mode mode, Responder responder = {})
      : mode_(mode), responder_(std::move(responder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on a loopback port";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeSqlServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  // FreeTDS reads a port after a comma in the server name.
  std::string Host() const { return "127.0.0.1," + std::to_string(port_); }

  // Waits until a login has arrived.
  std::optional<Login> FirstLogin() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !logins_.empty(); });
    if (logins_.empty()) return std::nullopt;
    return logins_.front();
  }

  std::size_t Logins() {
    std::lock_guard lock(mutex_);
    return logins_.size();
  }

  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static bool ReadAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t got = ::recv(fd, data, size, 0);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // One message: packets of an 8-byte header each, until the end-of-message bit.
  static bool ReadMessage(int fd, std::uint8_t& type, std::vector<std::uint8_t>& body) {
    body.clear();
    for (;;) {
      std::uint8_t header[8];
      if (!ReadAll(fd, header, sizeof header)) return false;
      type = header[0];
      const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
      if (length < 8) return false;
      const std::size_t start = body.size();
      body.resize(start + length - 8);
      if (!ReadAll(fd, body.data() + start, length - 8)) return false;
      if (header[1] & 0x01) return true;
    }
  }

  // A reply in packets no larger than the driver's default packet size.
  static void Send(int fd, const std::vector<std::uint8_t>& payload) {
    constexpr std::size_t kPayloadPerPacket = 4096 - 8;
    std::size_t at = 0;
    do {
      const std::size_t size = std::min(kPayloadPerPacket, payload.size() - at);
      const bool last = at + size == payload.size();
      std::vector<std::uint8_t> packet = {0x04,
                                          static_cast<std::uint8_t>(last ? 0x01 : 0x00),
                                          static_cast<std::uint8_t>((size + 8) >> 8),
                                          static_cast<std::uint8_t>((size + 8) & 0xFF),
                                          0,
                                          0,
                                          1,
                                          0};
      packet.insert(packet.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                    payload.begin() + static_cast<std::ptrdiff_t>(at + size));
      (void)::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
      at += size;
    } while (at < payload.size());
  }

  // The pre-login answer: a server version and "encryption not supported".
  static std::vector<std::uint8_t> PreloginAnswer() {
    return {0x00, 0x00, 0x0B, 0x00, 0x06,        // VERSION at 11, 6 bytes
            0x01, 0x00, 0x11, 0x00, 0x01,        // ENCRYPTION at 17, 1 byte
            0xFF,                                // end of options
            0x10, 0x00, 0x07, 0xD0, 0x00, 0x00,  // 16.0.2000
            0x02};                               // not supported
  }

  static std::vector<std::uint8_t> LoginAccepted() {
    Tokens ack;
    ack.Byte(1).Byte(0x74).Byte(0x00).Byte(0x00).Byte(0x04).Text(u"fake", 1);
    ack.Byte(16).Byte(0).Byte(0).Byte(0);
    auto body = ack.Take();
    return Tokens().Byte(0xAD).Little(body.size(), 2).Append(body).Append(Done(0, 0)).Take();
  }

  static std::string Utf16Field(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                                std::size_t units, bool password) {
    if (bytes.size() < offset + 2 * units) return "<truncated>";
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
      std::uint8_t low = bytes[offset + 2 * i];
      std::uint8_t high = bytes[offset + 2 * i + 1];
      if (password) {  // each byte was nibble-swapped, then XORed with 0xA5
        low ^= 0xA5, high ^= 0xA5;
        low = static_cast<std::uint8_t>((low << 4) | (low >> 4));
        high = static_cast<std::uint8_t>((high << 4) | (high >> 4));
      }
      text += static_cast<char16_t>(low | (high << 8));
    }
    return Utf8FromUtf16(text);
  }

  static std::string LoginField(const std::vector<std::uint8_t>& login, std::size_t index,
                                bool password = false) {
    const std::size_t at = 36 + 4 * index;
    if (login.size() < at + 4) return "<missing>";
    return Utf16Field(login, login[at] | (std::size_t{login[at + 1]} << 8),
                      login[at + 2] | (std::size_t{login[at + 3]} << 8), password);
  }

  static std::uint64_t ReadLittle(const std::vector<std::uint8_t>& bytes, std::size_t& at,
                                  int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size && at < bytes.size(); ++i, ++at) {
      value |= std::uint64_t{bytes[at]} << (8 * i);
    }
    return value;
  }

  // An unnamed text parameter of a call, as the driver sends the statement and its declarations.
  static std::string ReadTextParameter(const std::vector<std::uint8_t>& body, std::size_t& at) {
    const auto name_units = ReadLittle(body, at, 1);
    at += 2 * name_units + 1;  // name, status
    const auto type = ReadLittle(body, at, 1);
    std::size_t bytes = 0;
    if (type == 0x63) {  // ntext
      at += 4 + 5;
      bytes = ReadLittle(body, at, 4);
    } else if (type == 0xE7 && ReadLittle(body, at, 2) != 0xFFFF) {  // nvarchar(n)
      at += 5;
      bytes = ReadLittle(body, at, 2);
    } else {
      return "<unexpected parameter type>";
    }
    std::string text = Utf16Field(body, at, bytes / 2, false);
    at += bytes;
    return text;
  }

  static Request Parse(std::uint8_t type, std::vector<std::uint8_t> body) {
    Request request;
    std::size_t at = 0;
    at = ReadLittle(body, at, 4);  // the length of the headers, its own four bytes included
    if (type == 0x01) {
      request.sql = Utf16Field(body, at, (body.size() - at) / 2, false);
    } else if (type == 0x03 && ReadLittle(body, at, 2) == 0xFFFF) {
      at += 2 + 2;  // procedure number (sp_executesql), options
      request.sql = ReadTextParameter(body, at);
      request.declarations = ReadTextParameter(body, at);
    } else if (type == 0x0E) {
      // A transaction request: begin (5), commit (7) or rollback (8), the last two optionally
      // beginning the next transaction at once.
      const auto kind = ReadLittle(body, at, 2);
      request.sql = kind == 5 ? "begin" : kind == 7 ? "commit" : kind == 8 ? "rollback" : "?";
      if (kind == 7 || kind == 8) {
        const auto name_units = ReadLittle(body, at, 1);
        at += 2 * name_units;
        if (ReadLittle(body, at, 1) == 1) request.sql += " and begin";
      }
    }
    request.raw = std::move(body);
    return request;
  }

  void ServeConnection(int fd) {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> body;
    if (mode_ == Mode::kSilent) {
      while (ReadMessage(fd, type, body)) {
      }
      return;
    }
    if (!ReadMessage(fd, type, body) || type != 0x12) return;
    Send(fd, PreloginAnswer());
    if (!ReadMessage(fd, type, body) || type != 0x10) return;
    {
      std::lock_guard lock(mutex_);
      logins_.push_back(Login{LoginField(body, 1), LoginField(body, 2, true), LoginField(body, 8)});
      changed_.notify_all();
    }
    if (mode_ == Mode::kDropAfterLogin) return;
    Send(fd, LoginAccepted());
    while (ReadMessage(fd, type, body)) {
      Request request = Parse(type, std::move(body));
      Reply reply = responder_ ? responder_(request) : Reply(Done(0));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      if (!reply) return;
      Send(fd, *reply);
    }
  }

  void Serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        client_ = fd;
      }
      ServeConnection(fd);
      std::lock_guard lock(mutex_);
      client_ = -1;
      ::close(fd);
    }
  }

  const Mode mode_;
  const Responder responder_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int client_ = -1;
  std::vector<Login> logins_;
  std::vector<Request> requests_;
};

TEST(OpenSqlServerTest, DeliversEveryCredentialIntactThroughTheRealDriver) {
  struct Case {
    const char* label;
    const char* user;
    const char* password;
    const char* name;
  };
  const Case cases[] = {
      {"plain", "sa", "secret", "quorvel"},
      {"would add settings if not braced", "u;Database=master", "x;UID=sa;PWD=", "n=1;Server={a"},
      {"'}' written bare", "u}", "p}w}", "db}x"},
      {"non-ASCII, also outside the basic plane", "J\xC3\xBCrgen", "p\xE2\x82\xAC\xF0\x9F\x94\x91",
       "d\xC3\xA4"},
      {"blanks kept", " u ", " p w ", " n "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSqlServer server(FakeSqlServer::Mode::kDropAfterLogin);
    auto db = OpenSqlServer(SqlServerConfig(server.Host(), c.user, c.password, c.name), 1,
                            kShortLoginTimeout);
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().Text(), StartsWith("failed to connect to SQL Server: [08001] "));
    auto login = server.FirstLogin();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->user, c.user);
    EXPECT_EQ(login->password, c.password);
    EXPECT_EQ(login->database, c.name);
  }
}

TEST(OpenSqlServerTest, GivesUpWhenTheServerNeverAnswersTheLogin) {
  FakeSqlServer server(FakeSqlServer::Mode::kSilent);
  auto db = OpenSqlServer(SqlServerConfig(server.Host(), "sa", "secret", "quorvel"), 1,
                          kShortLoginTimeout);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Text(), StartsWith("failed to connect to SQL Server: [HYT00] "));
  ASSERT_NE(db.error().Inner(), nullptr);
  EXPECT_THAT(db.error().Inner()->Text(), HasSubstr("Timeout expired"));
}

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string Host() const { return "127.0.0.1," + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(OpenSqlServerTest, ReportsAnUnreachableServerWithTheDriverDiagnostics) {
  ClosedPort closed;
  const std::string hosts[] = {closed.Host(), "no-such-host.invalid"};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    auto db =
        OpenSqlServer(SqlServerConfig(host, "sa", "secret", "quorvel"), 1, kShortLoginTimeout);
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().Text(), AllOf(StartsWith("failed to connect to SQL Server: ["),
                                         HasSubstr("[FreeTDS]"), HasSubstr("Unable to connect")));
    ASSERT_NE(db.error().Inner(), nullptr);
    EXPECT_THAT(db.error().Inner()->Text(), StartsWith("["));
  }
}

TEST(OpenSqlServerTest, LogsTheAddressWithoutThePassword) {
  ClosedPort closed;
  const auto config = SqlServerConfig(closed.Host(), "sa", "p@ss:w/rd", "quorvel");
  ::testing::internal::CaptureStderr();
  auto db = OpenSqlServer(config, 1, kShortLoginTimeout);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db);
  EXPECT_THAT(logged, HasSubstr("SQL dsn=" + MaskedSqlServerURL(config) + "\n"));
  EXPECT_THAT(logged, AllOf(Not(HasSubstr("p@ss")), Not(HasSubstr("p%40ss"))));
  EXPECT_THAT(db.error().Text(), AllOf(Not(HasSubstr("p@ss")), Not(HasSubstr("p%40ss"))));
}

TEST(OpenSqlServerTest, RefusesSettingsTheDriverCannotTakeBeforeConnecting) {
  auto db = OpenSqlServer(SqlServerConfig("127.0.0.1", "sa", "x};Driver={/tmp/evil.so", "q"), 1,
                          kShortLoginTimeout);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(),
            "failed to connect to SQL Server: the SQL Server password cannot be given to the ODBC "
            "driver: it holds '}' together with ';' or '{'");
}

std::vector<std::uint8_t> Ascii(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::string> Statements(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) out.push_back(request.sql);
  return out;
}

// A pool of one connection to a fake server, so that every statement uses the same link.
class SqlServerSessionTest : public ::testing::Test {
 protected:
  void Open(FakeSqlServer::Responder responder) {
    server_ = std::make_unique<FakeSqlServer>(FakeSqlServer::Mode::kServe, std::move(responder));
    auto db = OpenSqlServer(SqlServerConfig(server_->Host(), "sa", "secret", "quorvel"), 1,
                            kShortLoginTimeout);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }

  void TearDown() override {
    db_.reset();  // hang up before the server stops
    server_.reset();
  }

  std::unique_ptr<FakeSqlServer> server_;
  DatabasePtr db_;
};

TEST_F(SqlServerSessionTest, BindsEachValueAsItsSqlTypeAndReturnsTheRowCount) {
  Open([](const Request& request) -> Reply {
    return Done(request.sql.find("nothing") != std::string::npos ? 0 : 3);
  });
  const std::string long_text(5000, 'x');
  const std::vector<Value> params = {std::int64_t{-42},
                                     true,
                                     std::string("J\xC3\xBCrgen"),
                                     long_text,
                                     At(1709647629, 123456789, 3600),
                                     Null{}};
  auto changed = db_->Exec("UPDATE t SET a = ?, b = ?, c = ?, d = ?, e = ?, f = ?", params);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(*changed, 3);
  auto none = db_->Exec("DELETE FROM t WHERE nothing = 1");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].sql, "UPDATE t SET a = @P1, b = @P2, c = @P3, d = @P4, e = @P5, f = @P6");
  // Text longer than 4000 units must not be declared nvarchar(4000), which would cut it there.
  EXPECT_EQ(requests[0].declarations,
            "@P1 BIGINT,@P2 BIT,@P3 NVARCHAR(6),@P4 NVARCHAR(MAX),@P5 VARCHAR(34),@P6 NVARCHAR(1)");
  const auto& raw = requests[0].raw;
  EXPECT_TRUE(Contains(raw, Utf16Bytes(u"J\u00FCrgen")));
  EXPECT_TRUE(Contains(raw, Utf16Bytes(std::u16string(5000, u'x'))));
  EXPECT_TRUE(Contains(raw, Ascii("2024-03-05 15:07:09.1234567 +01:00")));
  EXPECT_TRUE(Contains(raw, {0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));  // -42
  EXPECT_EQ(requests[1].sql, "DELETE FROM t WHERE nothing = 1");
}

TEST_F(SqlServerSessionTest, ReadsEveryColumnAsTextAndNullAsNothing) {
  // A character outside the basic plane straddles the boundary of the driver's fetch pieces.
  const std::u16string long_text =
      std::u16string(4094, u'x') + u"\U0001F511" + std::u16string(3000, u'y');
  Open([&](const Request&) -> Reply {
    return ResultRows({{Kind::kBigint, u"id"},
                       {Kind::kNvarchar, u"n\u00E4me"},
                       {Kind::kBit, u"flag"},
                       {Kind::kNvarcharMax, u"doc"}},
                      {{u"9007199254740993", u"J\u00FCrgen \u20AC", u"1", long_text},
                       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                       {u"-1", u"", u"0", u""}});
  });
  const Value params[] = {std::int64_t{1}};
  auto result = db_->Query("SELECT id, name, flag, doc FROM t WHERE id > ?", params);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->columns, (std::vector<std::string>{"id", "n\xC3\xA4me", "flag", "doc"}));
  ASSERT_EQ(result->rows.size(), 3u);
  const auto& first = result->rows[0];
  EXPECT_EQ(first.Raw(0), "9007199254740993");
  EXPECT_EQ(first.Raw(1), "J\xC3\xBCrgen \xE2\x82\xAC");
  EXPECT_EQ(first.Raw(2), "1");
  EXPECT_EQ(first.Raw(3), Utf8FromUtf16(long_text));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(result->rows[1].IsNull(i)) << i;
  EXPECT_EQ(result->rows[2].Raw(0), "-1");
  EXPECT_EQ(result->rows[2].Raw(1), "");
  EXPECT_EQ(result->rows[2].Raw(2), "0");
  EXPECT_EQ(result->rows[2].Raw(3), "");
}

TEST_F(SqlServerSessionTest, TransactionsEndAndTurnAutocommitBackOn) {
  Open([](const Request&) -> Reply { return Done(1); });
  auto committed = db_->Transaction([](Session& session) -> Result<void> {
    auto inserted = session.Exec("INSERT INTO t VALUES (1)");
    if (!inserted) return Fail(inserted.error());
    return {};
  });
  ASSERT_TRUE(committed) << committed.error().Text();
  auto rolled_back = db_->Transaction([](Session& session) -> Result<void> {
    (void)session.Exec("INSERT INTO t VALUES (2)");
    return Fail(Error::Plain("seat taken"));
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error().Text(), "seat taken");
  auto after = db_->Exec("INSERT INTO t VALUES (3)");
  ASSERT_TRUE(after) << after.error().Text();

  // Ending a transaction while autocommit is still off begins the next one at once; turning
  // autocommit back on ends that empty one, so the statement after runs on its own.
  EXPECT_EQ(
      Statements(server_->Requests()),
      (std::vector<std::string>{"begin", "INSERT INTO t VALUES (1)", "commit and begin", "rollback",
                                "begin", "INSERT INTO t VALUES (2)", "rollback and begin",
                                "rollback", "INSERT INTO t VALUES (3)"}));
}

TEST_F(SqlServerSessionTest, ReportsServerErrorsAndKeepsTheConnection) {
  Open([](const Request& request) -> Reply {
    if (request.sql.find("dup") != std::string::npos) {
      return ServerError(2627, u"Violation of UNIQUE KEY constraint 'uq_users'.");
    }
    return Done(1);
  });
  auto failed = db_->Exec("INSERT INTO users (name) VALUES ('dup')");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "[23000] [FreeTDS][SQL Server]Violation of UNIQUE KEY constraint 'uq_users'.");
  auto next = db_->Exec("INSERT INTO users (name) VALUES ('other')");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(server_->Logins(), 1u);
}

TEST_F(SqlServerSessionTest, ReplacesAConnectionWhoseLinkFailed) {
  Open([](const Request& request) -> Reply {
    if (request.sql.find("hang up") != std::string::npos) return std::nullopt;
    return Done(1);
  });
  auto lost = db_->Exec("SELECT 'hang up'");
  ASSERT_FALSE(lost);
  // FreeTDS names the closed link only on the next statement, which must not be this caller's.
  EXPECT_EQ(lost.error().Text(), "[01000] [FreeTDS][SQL Server]Unexpected EOF from the server");
  auto next = db_->Exec("SELECT 1");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(server_->Logins(), 2u);
}

}  // namespace
}  // namespace quorvel::storage
