// The operator's side of the binary: its commands (backup, restore, check-config, --version,
// --help), HTTPS with real clients (curl, openssl s_client), and SIGHUP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "storage/connect.h"
#include "support/certificates.h"
#include "support/process.h"
#include "support/storage.h"

namespace quorvel {
namespace {

using ::quorvel::testing::CertificateFiles;
using ::quorvel::testing::MakeCertificate;
using ::quorvel::testing::ServerProcess;
using ::quorvel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Forty bytes, because a key under 32 bytes adds a warning to the output.
const std::string kSigningKey(40, 'k');
// The document key the server needs to start, and no synchronisation.
const std::string kCloud = "cloud:\n  SharedKey: k\n  DisableSync: true\n";

// A status of -1 means that there was no ordinary exit: the program did not end in time, was not
// started, or was ended by a signal. Results of Shell leave err empty, since both streams arrive
// in out.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` in `dir` to its end.
Ran RunCommand(const TempDir& dir, const std::vector<std::string>& args) {
  // The working directory is the test's own, so relative names in the arguments and in the
  // configuration resolve there.
  ServerProcess process(dir.path(), args);
  Ran ran;
  auto status = process.Wait(60s);
  EXPECT_TRUE(status) << "quorvel did not end";
  // A command that hangs yields -1, which matches none of the expected statuses, so the caller's
  // check fails as well.
  ran.status = status.value_or(-1);
  ran.out = process.Stdout();
  ran.err = process.Stderr();
  return ran;
}

// A shell command's standard output and error, and its exit status.
Ran Shell(const std::string& command) {
  Ran ran;
  // A pipe from popen carries standard output only; the redirection adds standard error, so
  // messages of curl and openssl can be searched in out.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) ran.out.append(buffer, n);
  // pclose waits for the shell and returns a wait status, not an exit code, so it has to be
  // decoded; an end by signal becomes -1.
  int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// Single quotes keep spaces and other special characters from the shell. The path must not contain
// a single quote itself.
std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The SQLCipher shell on `file` (keyed when `key` is set) running `sql`.
Ran Sql(const std::filesystem::path& file, const std::string& key, const std::string& sql) {
  TempDir scratch("sql");
  scratch.Write("in.sql", (key.empty() ? "" : "PRAGMA key = '" + key + "';\n") + sql + "\n");
  return Shell(std::string(QUORVEL_SQLCIPHER_SHELL) + " " + Quoted(file) + " < " +
               Quoted(scratch.path() / "in.sql"));
}

// The last line of a shell's output (after "ok" from PRAGMA key, for instance).
std::string LastLine(const std::string& text) {
  // Trailing newlines go first, or the last line would be empty: "ok\n12\n" gives "12".
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// A missing file reads as an empty string. The loops that wait for a log entry rely on that,
// because the log may not exist yet when they first look.
std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Statuses tell two kinds of failure apart: 2 is a wrong call and comes with the usage text on
// standard error, while 1, in the tests below, is a well-formed command that failed.
TEST(AdminCommands, VersionHelpAndUnknownOptions) {
  TempDir dir("commands");
  Ran version = RunCommand(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  // MatchesRegex has to match the entire output, so nothing but this one line may be printed.
  EXPECT_THAT(version.out, ::testing::MatchesRegex("quorvel v[0-9]+\\.[0-9]+\\.[0-9]+\n"));
  Ran help = RunCommand(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"backup", "restore", "check-config", "--version"}) {
    EXPECT_THAT(help.out, HasSubstr(command));
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"backup"}, "the destination is missing"},
      {{"restore", "--config"}, "--config needs a file"},
      {{"backup", "--config", "missing.yaml", "out.db"}, "missing.yaml"},
      {{"backup", "a.db", "b.db"}, "one destination only"},
      {{"check-config", "a.yaml", "b.yaml"}, "one configuration file at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Ran ran = RunCommand(dir, c.args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_THAT(ran.err, HasSubstr(c.message));
    EXPECT_THAT(ran.err, HasSubstr("Usage:"));
  }
}

// check-config reports every problem at once, as start-up would word it, and starts nothing.
TEST(AdminCommands, CheckConfigReportsEveryProblem) {
  TempDir dir("check-config");
  CertificateFiles good = MakeCertificate(dir.path(), "good");
  CertificateFiles other = MakeCertificate(dir.path(), "other");
  // The last two arguments put the whole validity period in the past, which gives the certificate
  // of the expiry case.
  CertificateFiles expired = MakeCertificate(dir.path(), "expired", -10, -1);
  ASSERT_FALSE(good.cert.empty());
  // A SQLCipher file made under another passphrase.
  DatabaseConfig locked{.Type = "sqlcipher", .Path = (dir.path() / "locked.db").string()};
  locked.Password = "the right one";
  {
    // Connecting creates the file under this passphrase. The inner scope closes it again before
    // the command tries it with a wrong one.
    auto db = storage::Connect(locked);
    ASSERT_TRUE(db) << db.error().Text();
    (void)(*db)->Close();
  }
  // The folder data does not exist in the test directory; that is what lets the end of the loop
  // prove that checking created no database.
  const std::string sqlite = "database:\n  Type: sqlite\n  Path: data/q.db\n";
  // Indented by two spaces, this line continues whichever block is open, so in each case it has to
  // come after the server block has begun.
  const std::string key = "  JWTSigningKey: " + kSigningKey + "\n";
  struct Case {
    const char* name;
    std::string yaml;
    // Warnings alone leave the status at 0; a single error makes it 1.
    int status;
    // Each entry is looked for separately in standard output, so neither the order nor the text
    // between them is checked.
    std::vector<std::string> lines;
  } cases[] = {
      {"sound", sqlite + "server:\n  Port: \"8080\"\n" + key, 0, {"0 errors, 0 warnings"}},
      {"every problem at once",
       sqlite + "server:\n  Port: notaport\n  JWTSigningKey: __GENERATED_AT_FIRST_RUN__\n" +
           "  MaxConnections: -1\n",
       1,
       {"error: listen tcp: lookup tcp/notaport: unknown port",
        "error: server.MaxConnections must not be negative",
        "error: server.JWTSigningKey is the placeholder", "3 errors"}},
      {"short key",
       sqlite + "server:\n  JWTSigningKey: short\n",
       0,
       {"warning: server.JWTSigningKey is shorter than 32 bytes", "0 errors, 1 warning"}},
      {"unreadable YAML", "server: [\n", 1, {"error: Error reading config file", "1 error"}},
      {"wrong database passphrase",
       "database:\n  Type: sqlcipher\n  Path: locked.db\n  Password: not it\nserver:\n" + key,
       1,
       {"error: database.Path: locked.db does not open with the configured database.Password: "
        "file is not a database"}},
      {"unreachable PostgreSQL",
       "database:\n  Type: postgres\n  Host: 127.0.0.1\n  Port: 1\n  User: u\n  Name: n\n"
       "  SSLMode: disable\nserver:\n" +
           key,
       1,
       {"error: Failed to connect to PostgreSQL"}},
      {"one TLS file only",
       sqlite + "server:\n  TLSCertFile: " + good.cert.string() + "\n" + key,
       1,
       {"error: server.TLSCertFile and server.TLSKeyFile go together"}},
      {"missing certificate",
       sqlite + "server:\n  TLSCertFile: nowhere.crt\n  TLSKeyFile: " + good.key.string() + "\n" +
           key,
       1,
       {"error: server.TLSCertFile: open nowhere.crt: no such file or directory"}},
      {"key of another certificate",
       sqlite + "server:\n  TLSCertFile: " + good.cert.string() +
           "\n  TLSKeyFile: " + other.key.string() + "\n" + key,
       1,
       {"is not the key of the certificate in " + good.cert.string()}},
      {"expired certificate",
       sqlite + "server:\n  TLSCertFile: " + expired.cert.string() +
           "\n  TLSKeyFile: " + expired.key.string() + "\n" + key,
       0,
       {"warning: server.TLSCertFile: the certificate in", "has expired", "0 errors, 1 warning"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("c.yaml", c.yaml);
    Ran ran = RunCommand(dir, {"check-config", "c.yaml"});
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    for (const auto& line : c.lines) EXPECT_THAT(ran.out, HasSubstr(line));
    // Nothing was started or created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data")) << ran.out;
  }
}

// The HTTPS set-ups start-up refuses, each with one line naming the setting; an expired
// certificate or a key file every user may read only warns.
TEST(Https, BadSetUpsStopStartUpWithOneLine) {
  TempDir dir("tls-setups");
  CertificateFiles good = MakeCertificate(dir.path(), "good");
  CertificateFiles other = MakeCertificate(dir.path(), "other");
  CertificateFiles expired = MakeCertificate(dir.path(), "expired", -10, -1);
  CertificateFiles open_key = MakeCertificate(dir.path(), "open");
  // Adds the one permission and leaves the others as they are, so the key stays readable to the
  // server and only the warning is provoked.
  std::filesystem::permissions(open_key.key, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  // A folder can exist under the configured name without holding a certificate, and must be
  // refused like a file that is not PEM.
  std::filesystem::create_directory(dir.path() / "folder.crt");
  dir.Write("garbage.crt", "not a certificate\n");
  struct Case {
    const char* name;
    std::string cert, key;
    int status;  // 0: it serves
    std::string line;
  } cases[] = {
      {"missing certificate", "nowhere.crt", good.key.string(), 1,
       "server.TLSCertFile: open nowhere.crt: no such file or directory"},
      {"missing key", good.cert.string(), "nowhere.key", 1,
       "server.TLSKeyFile: open nowhere.key: no such file or directory"},
      {"not PEM", "garbage.crt", good.key.string(), 1,
       "server.TLSCertFile: garbage.crt holds no usable PEM certificate"},
      {"a folder", "folder.crt", good.key.string(), 1,
       "server.TLSCertFile: folder.crt holds no usable PEM certificate"},
      {"key of another certificate", good.cert.string(), other.key.string(), 1,
       "server.TLSKeyFile: " + other.key.string() + " is not the key of the certificate in " +
           good.cert.string()},
      {"key as certificate", good.key.string(), good.key.string(), 1,
       "server.TLSCertFile: " + good.key.string() + " holds no usable PEM certificate"},
      {"expired certificate", expired.cert.string(), expired.key.string(), 0,
       "Warning: server.TLSCertFile: the certificate in " + expired.cert.string() + " has expired"},
      {"key readable by every user", open_key.cert.string(), open_key.key.string(), 0,
       "Warning: server.TLSKeyFile: every user of this machine may read " + open_key.key.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous run's output must not be mistaken for this one's.
    std::filesystem::remove(dir.path() / "stdout.txt");
    // Both output files go, because the loop uses one directory for all its servers and the checks
    // below read the whole text.
    std::filesystem::remove(dir.path() / "stderr.txt");
    dir.Write("c.yaml",
              "database:\n  Type: sqlite\n  Path: q.db\nserver:\n  Port: \"\"\n"
              "  JWTSigningKey: " +
                  kSigningKey + "\n  TLSCertFile: " + c.cert + "\n  TLSKeyFile: " + c.key + "\n" +
                  kCloud);
    ServerProcess server(dir.path(), {"c.yaml"});
    if (c.status == 0) {
      // The warning must not stop start-up, so the server has to report a port before it is told
      // to end.
      EXPECT_TRUE(server.WaitForPort()) << server.Stderr();
      server.Signal(SIGTERM);
      EXPECT_EQ(server.Wait(10s), 0);
      EXPECT_THAT(server.Stderr(), HasSubstr(c.line));
    } else {
      // Wait gives no value on a time-out, and that is unequal to 1, so a server that wrongly
      // keeps running fails here too.
      EXPECT_EQ(server.Wait(10s), 1);
      // The lines are compared in full, so the times in front of them have to go first. The error
      // must be the last thing written.
      auto lines = quorvel::testing::StripTimes(server.Stderr());
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "Server error: " + c.line);
    }
  }
}

// A server with HTTPS on, for real clients.
struct HttpsServer {
  // Declared before the process and therefore destroyed after it: the server is gone before the
  // directory it works in.
  TempDir dir{"https"};
  CertificateFiles files;
  std::unique_ptr<ServerProcess> process;
  // Stays 0 if the server never reported a port; a constructor cannot use the fatal ASSERT macros,
  // so each test checks this value first.
  int port = 0;

  HttpsServer() {
    files = MakeCertificate(dir.path(), "server");
    // The certificate is configured by a name relative to the directory, so a test can put another
    // one in its place under the same name. The port is left empty and learnt from the log.
    dir.Write("c.yaml",
              "database:\n  Type: sqlite\n  Path: q.db\nserver:\n  Port: \"\"\n"
              "  LogDestination: logs/quorvel.log\n  JWTSigningKey: " +
                  kSigningKey + "\n  TLSCertFile: server.crt\n  TLSKeyFile: server.key\n" + kCloud);
    process = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{"c.yaml"},
                                              std::nullopt);
    auto bound = WaitForListening();
    EXPECT_TRUE(bound) << process->Stderr();
    port = bound.value_or(0);
  }

  // The port from the application log file (the log goes to a file here, for SIGHUP).
  std::optional<int> WaitForListening() {
    std::regex listening(R"(\[setup\] Listening on :(\d+))");
    // 500 rounds of 20 ms give the server about ten seconds.
    for (int i = 0; i < 500; ++i) {
      std::string log = FileBytes(dir.path() / "logs" / "quorvel.log");
      std::smatch match;
      if (std::regex_search(log, match, listening)) return std::stoi(match[1]);
      // Waiting for no time just asks whether the server has ended; if so, no port will come and
      // the rest of the wait is pointless.
      if (process->Wait(0ms)) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Uses the name and not the address, because curl compares the host in the URL with the names in
  // the certificate.
  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port) + path;
  }
  // Changes into the directory first, so that cacert can be a bare file name. Only that file is
  // trusted, which lets a caller find out which certificate the server presents. With -sS curl
  // hides its progress but still prints errors, and these land in out.
  Ran Curl(const std::string& options, const std::string& cacert = "server.crt") const {
    return Shell("cd " + Quoted(dir.path()) + " && curl -sS --max-time 10 --cacert " + cacert +
                 " " + options);
  }
  // At security level 0 the client itself would speak the old versions: a refusal is the
  // server's.
  Ran SClient(const std::string& version) const {
    // The empty input ends the session right after the handshake, so the exit status speaks for
    // the handshake.
    return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + version +
                 " -cipher 'DEFAULT:@SECLEVEL=0' -servername localhost < /dev/null");
  }
};

TEST(Https, RealClientsSpeakTlsOnly) {
  HttpsServer server;
  ASSERT_NE(server.port, 0);
  // Two requests on one connection: HTTP/1.1 with keep-alive.
  Ran ping = server.Curl("-w '\\n%{http_code} %{num_connects} %{http_version}\\n' " +
                         server.Url("/api/v5/ping") + " " + server.Url("/api/v5/ping"));
  EXPECT_EQ(ping.status, 0) << ping.out;
  EXPECT_THAT(ping.out, HasSubstr("\"message\":\"pong\""));
  // The three numbers are the status, the connections newly made for that transfer and the HTTP
  // version. The first request opens one connection; the second must show 0, since it reuses that
  // one.
  EXPECT_THAT(ping.out, HasSubstr("200 1 1.1"));
  EXPECT_THAT(ping.out, HasSubstr("200 0 1.1")) << "the second request made a new connection";

  // Without the authority the certificate is refused; plain HTTP gets no answer.
  EXPECT_NE(Shell("curl -sS --max-time 10 " + server.Url("/api/v5/ping")).status, 0);
  Ran plain = Shell("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(server.port) +
                    "/api/v5/ping");
  EXPECT_NE(plain.status, 0);
  EXPECT_THAT(plain.out, Not(HasSubstr("pong")));

  Ran old = server.SClient("-tls1_1");
  EXPECT_NE(old.status, 0) << "TLS 1.1 was accepted:\n" << old.out;
  EXPECT_THAT(old.out, HasSubstr("alert protocol version")) << old.out;
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    Ran modern = server.SClient(version);
    EXPECT_EQ(modern.status, 0) << modern.out;
    // This line shows that a session was reported, not that the certificate was trusted: s_client
    // goes on after a failed verification, and trust is what the curl calls test.
    EXPECT_THAT(modern.out, HasSubstr("Verify return code"));
  }

  // The session cookie is marked Secure over TLS.
  Ran initial = server.Curl("-X POST -d '{\"password\":\"a good password\"}' " +
                            server.Url("/api/v5/auth/initial-password"));
  EXPECT_EQ(initial.status, 0) << initial.out;
  // Works only after the request above has set the first password for admin.
  Ran login = server.Curl(
      "-X POST -d '{\"username\":\"admin\",\"password\":\"a good "
      "password\"}' " +
      server.Url("/api/v5/auth/login"));
  std::smatch token;
  // Fatal, since the next request is built from the captured token.
  ASSERT_TRUE(std::regex_search(login.out, token, std::regex("\"token\":\"([^\"]+)\"")))
      << login.out;
  Ran me = server.Curl("-i -H 'Authorization: Bearer " + token[1].str() + "' " +
                       server.Url("/api/v5/auth/me"));
  // The class without line breaks keeps the match within one header line, so a Secure elsewhere in
  // the answer does not count.
  EXPECT_THAT(me.out, ::testing::ContainsRegex("Set-Cookie: [^\r\n]*; Secure")) << me.out;
  // No value means still running: neither plain HTTP nor the refused handshake may bring the
  // server down.
  EXPECT_EQ(server.process->Wait(0ms), std::nullopt) << "the server ended";
}

// SIGHUP: the log file is opened again by its name (logrotate moved the old one away) and the
// certificate is loaded again, without a restart; a bad new certificate keeps the old one.
TEST(Https, HangUpReopensTheLogAndReloadsTheCertificate) {
  HttpsServer server;
  ASSERT_NE(server.port, 0);
  const auto log = server.dir.path() / "logs" / "quorvel.log";
  // The server still has the moved file open and would go on writing to it. An entry under the old
  // name can therefore only come from a file opened after the signal.
  std::filesystem::rename(log, server.dir.path() / "logs" / "quorvel.log.1");
  // Kept for the client, because the next line writes the new certificate and key over the same
  // names.
  std::filesystem::copy_file(server.dir.path() / "server.crt", server.dir.path() / "old.crt");
  CertificateFiles renewed = MakeCertificate(server.dir.path(), "server");
  ASSERT_FALSE(renewed.cert.empty());
  server.process->Signal(SIGHUP);
  // The log entry is the last thing the server does for the signal.
  for (int i = 0; i < 250; ++i) {
    if (FileBytes(log).find("SIGHUP: log file reopened") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(FileBytes(log), HasSubstr("SIGHUP: log file reopened"));
  // Needs no wait of its own: the log entry found above comes after the reload.
  EXPECT_THAT(server.process->Stderr(), HasSubstr("SIGHUP: TLS certificate reloaded"));
  // curl trusts just the one file it is given, so success with the new certificate and failure
  // with the old one show which of them the server now presents.
  EXPECT_EQ(server.Curl(server.Url("/api/v5/ping"), "server.crt").status, 0);
  EXPECT_NE(server.Curl(server.Url("/api/v5/ping"), "old.crt").status, 0)
      << "new connections still get the old certificate";

  // A certificate that does not load is reported, and the one in use stays.
  std::filesystem::copy_file(renewed.cert, server.dir.path() / "renewed.crt");
  // From here server.crt no longer serves the client as an authority either, hence the copy made
  // just before.
  server.dir.Write("server.crt", "broken\n");
  server.process->Signal(SIGHUP);
  // This time the message on standard error is awaited, for up to about two seconds, since a
  // failed reload is reported there.
  for (int i = 0; i < 100; ++i) {
    if (server.process->Stderr().find("was not reloaded") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(server.process->Stderr(),
              HasSubstr("SIGHUP: the TLS certificate was not reloaded, the old one stays in use: "
                        "server.TLSCertFile: server.crt holds no usable PEM certificate"));
  // The server still presents the renewed certificate from memory, although its file is now
  // unreadable as PEM.
  EXPECT_EQ(server.Curl(server.Url("/api/v5/ping"), "renewed.crt").status, 0);
  server.process->Signal(SIGTERM);
  EXPECT_EQ(server.process->Wait(10s), 0);
}

// Backups during a storm of registrations hold every registration acknowledged before they
// began, pass integrity_check and open in the stock shell (with the key for SQLCipher); restore
// refuses while the server runs and refuses a damaged file without changing anything, then brings
// the copy back.
class BackupRestore : public ::testing::TestWithParam<quorvel::testing::Backend> {};

TEST_P(BackupRestore, DuringARegistrationStormAndBack) {
  const bool encrypted = GetParam() == quorvel::testing::Backend::kSqlcipher;
  const std::string passphrase = encrypted ? "backup passphrase" : "";
  TempDir dir("backup");
  DatabaseConfig database{.Type = encrypted ? "sqlcipher" : "sqlite",
                          .Path = (dir.path() / "data" / "q.db").string()};
  database.Password = passphrase;
  {
    // The licence is stored and the connection closed before the server starts on the same file.
    // The limit of a million leaves room for as many registrations as the clients can make.
    auto db = storage::Connect(database);
    ASSERT_TRUE(db) << db.error().Text();
    storage::DBStorage storage(*db, std::make_shared<storage::DefaultCryptoProvider>("k"),
                               MakeSystemClock());
    ASSERT_TRUE(storage.SaveLicense(quorvel::testing::MakeFloatingLicense(5, 1'000'000)));
    (void)(*db)->Close();
  }
  dir.Write("c.yaml", "database:\n  Type: " + database.Type + "\n  Path: data/q.db\n" +
                          (encrypted ? "  Password: " + passphrase + "\n" : "") +
                          "server:\n  Port: \"\"\n  DisableUserAuth: true\n  JWTSigningKey: " +
                          kSigningKey + "\ncloud:\n  SharedKey: k\n  DisableSync: true\n");
  auto server = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{"c.yaml"});
  auto port = server->WaitForPort();
  ASSERT_TRUE(port) << server->Stderr();

  // Registrations in turn from four clients; each name is counted once its answer is in.
  std::atomic<bool> stop{false};
  // One list for each client, but a single mutex for all of them, since the main thread reads the
  // lists while the clients still append.
  std::vector<std::vector<std::string>> acknowledged(4);
  std::vector<std::thread> clients;
  std::mutex mutex;
  for (int c = 0; c < 4; ++c) {
    // The client number is captured by value, because the loop changes it while the threads run;
    // everything else is shared by reference and must outlive the joins below.
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", *port);
      client.set_read_timeout(30s);
      for (int i = 0; !stop.load(); ++i) {
        std::string name = "user-" + std::to_string(c) + "-" + std::to_string(i);
        auto res = client.Post("/api/v5/license/5/user/register", "{\"username\":\"" + name + "\"}",
                               "application/json");
        // A request that fails or is refused is simply not counted: the backup owes only what a
        // client was told had been stored.
        if (res && res->status == 200) {
          std::lock_guard lock(mutex);
          acknowledged[c].push_back(name);
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  // Taken before the backup starts, so these names must be in the copy. Names acknowledged later
  // may be in it or not, and are not checked.
  std::vector<std::string> before;
  {
    std::lock_guard lock(mutex);
    for (const auto& names : acknowledged) before.insert(before.end(), names.begin(), names.end());
  }
  Ran backup = RunCommand(dir, {"backup", "--config", "c.yaml", "copy.db"});
  // Lets the clients go on writing for a while after the backup.
  std::this_thread::sleep_for(200ms);
  stop = true;
  // The threads are joined before the first fatal check: an ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  for (auto& client : clients) client.join();
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_THAT(backup.out, HasSubstr("quorvel backup: wrote copy.db ("));
  // With hardly any names the check for missing ones would pass without proving much.
  ASSERT_GT(before.size(), 10u);

  const auto copy = dir.path() / "copy.db";
  Ran integrity = Sql(copy, passphrase, "PRAGMA integrity_check;");
  EXPECT_EQ(LastLine(integrity.out), "ok") << integrity.out;
  Ran names = Sql(copy, passphrase, "SELECT username FROM floating_users;");
  std::set<std::string> copied;
  {
    std::istringstream lines(names.out);
    // The shell prints one user name on each line, so the lines are the set of names.
    for (std::string line; std::getline(lines, line);) copied.insert(line);
    if (encrypted) copied.erase("ok");  // PRAGMA key's own answer
  }
  for (const auto& name : before) EXPECT_TRUE(copied.contains(name)) << name << " is missing";
  if (encrypted) {
    // Reading the copy without a key must fail, which shows that the backup did not write the data
    // out in plain form.
    EXPECT_THAT(Sql(copy, "", "SELECT count(*) FROM floating_users;").out,
                HasSubstr("file is not a database"))
        << "the copy is not encrypted";
  }
  // A second backup never overwrites the first; a folder gets a dated name.
  Ran again = RunCommand(dir, {"backup", "--config", "c.yaml", "copy.db"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("copy.db already exists"));
  std::filesystem::create_directory(dir.path() / "backups");
  Ran into_folder = RunCommand(dir, {"backup", "--config", "c.yaml", "backups"});
  EXPECT_EQ(into_folder.status, 0) << into_folder.err;
  EXPECT_THAT(into_folder.out, ::testing::ContainsRegex("backups/quorvel-[0-9]{8}T[0-9]{6}Z\\.db"));

  // A second server on the same file refuses to start: its synchronisation passes would not be
  // serialised with the first one's.
  {
    ServerProcess second(dir.path(), {"c.yaml"});
    EXPECT_EQ(second.Wait(20s), 1);
    // Both streams are joined, so it does not matter on which of them the refusal is printed.
    EXPECT_THAT(second.Stderr() + second.Stdout(),
                HasSubstr("q.db is in use by another server process or being restored"));
  }

  // Restore: refused while the server runs.
  Ran running = RunCommand(dir, {"restore", "--config", "c.yaml", "copy.db"});
  EXPECT_EQ(running.status, 1);
  EXPECT_THAT(running.err, HasSubstr("a server is running on data/q.db: stop it first"));
  server->Signal(SIGTERM);
  // The restore below is refused as long as the server runs, so its end has to be certain before
  // going on.
  ASSERT_EQ(server->Wait(10s), 0);
  server.reset();

  const auto live = dir.path() / "data" / "q.db";
  // Kept to prove two things later: that refused restores leave the live file alone, and that the
  // successful one saves exactly this file.
  const std::string live_bytes = FileBytes(live);
  // A damaged copy and a file of something else are refused; nothing changes.
  std::string damaged = FileBytes(copy);
  // Changes one byte in each further block of 4096 bytes; XOR with a value other than zero always
  // alters it. The first block stays whole, so the file still begins like a real copy and the
  // damage lies deeper inside.
  for (std::size_t at = 4096; at < damaged.size(); at += 4096) damaged[at] ^= 0x5a;
  dir.Write("damaged.db", damaged);
  Ran refused = RunCommand(dir, {"restore", "--config", "c.yaml", "damaged.db"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("nothing was changed"));
  // Makes a sound database that has a table of its own but none of the server's.
  ASSERT_EQ(Shell(std::string(QUORVEL_SQLCIPHER_SHELL) + " " + Quoted(dir.path() / "plain.db") +
                  " 'CREATE TABLE t(x);'")
                .status,
            0);
  // This file has no key, so only the unencrypted run can open it and get as far as looking for
  // the licenses table.
  if (!encrypted) {
    Ran foreign = RunCommand(dir, {"restore", "--config", "c.yaml", "plain.db"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_THAT(foreign.err, HasSubstr("plain.db is not a database of this server: it has no "
                                       "table licenses"));
  }
  EXPECT_EQ(FileBytes(live), live_bytes);
  // The refused attempts must not even have set the live file aside.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "q.db.before-restore"));

  Ran restored = RunCommand(dir, {"restore", "--config", "c.yaml", "copy.db"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_THAT(restored.out, HasSubstr("the replaced file is data/q.db.before-restore"));
  EXPECT_EQ(FileBytes(dir.path() / "data" / "q.db.before-restore"), live_bytes);
  // Compared with the copy and not with the replaced file, which also holds later registrations.
  // The set's size equals the row count because each client number and counter make a distinct
  // name.
  EXPECT_EQ(LastLine(Sql(live, passphrase, "SELECT count(*) FROM floating_users;").out),
            std::to_string(copied.size()));
  struct stat info{};
  ASSERT_EQ(::stat(live.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits: the restored database is for its
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The server starts on the restored file and serves what the copy held.
  server = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{"c.yaml"});
  port = server->WaitForPort();
  ASSERT_TRUE(port) << server->Stderr();
  httplib::Client client("127.0.0.1", *port);
  auto licence = client.Get("/api/v5/license/5");
  ASSERT_TRUE(licence);
  EXPECT_EQ(licence->status, 200) << licence->body;
}

// Runs the whole sequence twice, once on a plain SQLite file and once on an encrypted one.
INSTANTIATE_TEST_SUITE_P(Files, BackupRestore,
                         ::testing::Values(quorvel::testing::Backend::kSqlite,
                                           quorvel::testing::Backend::kSqlcipher),
                         quorvel::testing::BackendParamName);

// PostgreSQL and SQL Server databases are copied with their own tools: the commands say which.
TEST(AdminCommands, ServerDatabasesNameTheirOwnTools) {
  TempDir dir("server-databases");
  // The configuration names little more than the type, and that must be enough to choose the tool
  // to recommend. The arguments are in order, so the status is 1 and not the 2 of a wrong call.
  for (const auto& [type, tool] :
       {std::pair{"postgres", "pg_dump"}, std::pair{"sqlserver", "BACKUP DATABASE"}}) {
    SCOPED_TRACE(type);
    dir.Write("c.yaml", std::string("database:\n  Type: ") + type + "\n  Host: h\n");
    for (const char* command : {"backup", "restore"}) {
      Ran ran = RunCommand(dir, {command, "--config", "c.yaml", "x.db"});
      EXPECT_EQ(ran.status, 1);
      EXPECT_THAT(ran.err, HasSubstr(tool));
      EXPECT_THAT(ran.err, HasSubstr("README"));
    }
  }
}

}  // namespace
}  // namespace quorvel
