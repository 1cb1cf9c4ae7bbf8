// The server binary seen from outside: configuration discovery, fatal lines and exit status,
// signals and the shutdown sequence.
#include "support/process.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_service.h"

namespace quorvel {
namespace {

using ::quorvel::testing::ServerProcess;
using ::quorvel::testing::StripTimes;
using ::quorvel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The scheduler needs stored service settings: the configurations here carry a service section.
constexpr const char* kDatabase =
    "database:\n  Type: sqlite\n  Path: data/quorvel.db\ncloud:\n  DisableSync: true\n";
// The server section comes last on purpose: a test can append an indented line, such as the
// JWTSigningKey below, and it still lands in that section. The port stays empty, so the tests
// learn the bound one from the server's output instead of fixing a number that might be taken.
const std::string kFreePortConfig = std::string(kDatabase) + "server:\n  Port: \"\"\n";

// Without an argument the server looks for config/default.yaml, then default.yaml; either signal
// ends it in order.
TEST(ProcessStart, FindsItsConfigurationWithoutAnArgument) {
  // The first case also puts a malformed default.yaml beside the good config/default.yaml, so a
  // server that read the wrong one would stop at start-up instead of opening its port.
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, std::string>> files;
    const char* loaded;
    // One case ends with SIGINT and the other with SIGTERM, so the table covers both signals
    // without doubling its rows.
    int signal;
  } cases[] = {
      {"config/default.yaml comes first",
       {{"config/default.yaml", kFreePortConfig}, {"default.yaml", "server: [broken\n"}},
       "Loading config from ./config/default.yaml\n",
       SIGINT},
      {"default.yaml in the working directory otherwise",
       {{"default.yaml", kFreePortConfig}},
       "Loading config from default.yaml\n",
       SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir("discovery");
    for (const auto& [name, content] : c.files) dir.Write(name, content);
    ServerProcess server(dir.path(), {});
    // The port is awaited before standard error is read: by then the configuration line has been
    // written. An assertion that fails here leaves the whole test, not just this case.
    ASSERT_TRUE(server.WaitForPort()) << server.Stderr();
    EXPECT_THAT(server.Stderr(), HasSubstr(c.loaded));
    server.Signal(c.signal);
    EXPECT_EQ(server.Wait(10s), 0);
  }
}

// Starts one server per key around the 32-byte limit: 31 bytes must warn and 32 must not. A weak
// key is reported but does not stop the start, so each case still waits for the port and ends with
// status 0.
TEST(ProcessStart, WeakSigningKeysAreReportedAtStartUp) {
  const std::string empty = "Warning: server.JWTSigningKey is empty";
  const std::string short_key = "Warning: server.JWTSigningKey is shorter than 32 bytes";
  struct Case {
    std::string key;
    std::string warning;  // empty: neither warning
  } cases[] = {
      {"", empty},
      {"a key", short_key},
      {std::string(31, 'k'), short_key},
      {std::string(32, 'k'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key \"" + c.key + "\"");
    TempDir dir("signing-key");
    // The key is quoted so that the empty case reaches the server as an empty string and not as a
    // YAML null.
    dir.Write("config.yaml", kFreePortConfig + "  JWTSigningKey: \"" + c.key + "\"\n");
    ServerProcess server(dir.path(), {"config.yaml"});
    ASSERT_TRUE(server.WaitForPort()) << server.Stderr();
    // Both texts are checked for each key, the absent one too. An empty key is also shorter than
    // 32 bytes, yet must give the first warning alone; for 32 bytes the expected text is "", which
    // equals neither, so both must be missing.
    for (const auto& warning : {empty, short_key}) {
      if (warning == c.warning) {
        EXPECT_THAT(server.Stderr(), HasSubstr(warning));
      } else {
        EXPECT_THAT(server.Stderr(), ::testing::Not(HasSubstr(warning)));
      }
    }
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(10s), 0);
  }
}

// Compares the whole of standard error with the table, so the rows also fix how far start-up gets
// before each failure: a bad logger stops it before the database is opened, a bad port after the
// storage is ready. A new line printed during start-up has to be added to the rows that reach it.
TEST(ProcessStart, FatalLinesEndTheProcessWithStatusOne) {
  // The logger row makes "blocker" a regular file, so the directory blocker/sub cannot be created
  // beneath it. The row without service settings leaves out the cloud section that kDatabase
  // carries, and the scheduler then refuses to start.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::vector<std::string> stderr_lines;  // without the time prefix; "*" matches any ending
  } cases[] = {
      {"no-config",
       {},
       {},
       {"Version: v2.5.1",
        "default.yaml was not found; run quorvel with a path to the config, eg. quorvel "
        "config.yaml"}},
      {"missing-file",
       {"nowhere.yaml"},
       {},
       {"Version: v2.5.1", "Loading config from nowhere.yaml", "Error reading config file: *"}},
      {"malformed",
       {"bad.yaml"},
       {{"bad.yaml", "server: [unclosed\n"}},
       {"Version: v2.5.1", "Loading config from bad.yaml", "Error reading config file: *"}},
      {"wrong-type",
       {"bad.yaml"},
       {{"bad.yaml", "database:\n  Port: \"abc\"\n"}},
       {"Version: v2.5.1", "Loading config from bad.yaml", "Error unmarshalling config: *"}},
      {"logger",
       {"c.yaml"},
       {{"c.yaml", "server:\n  LogDestination: blocker/sub/app.log\n"}, {"blocker", "a file"}},
       {"Version: v2.5.1", "Loading config from c.yaml",
        "logger setup: create log directory \"blocker/sub\": *", "Failed to start logger"}},
      {"bad-port",
       {"c.yaml"},
       {{"c.yaml", std::string(kDatabase) + "server:\n  Port: no-such-service\n  JWTSigningKey: " +
                       std::string(40, 'k') + "\n"}},
       {"Version: v2.5.1", "Loading config from c.yaml",
        "Database connection established successfully",
        "InitStorage: database type=sqlite, useOAuth=false",
        "InitStorage: using shared key for crypto provider", "Starting server on :no-such-service",
        "Server error: *"}},
      {"no-service-settings",
       {"c.yaml"},
       {{"c.yaml", "database:\n  Type: sqlite\n  Path: q.db\nserver:\n  JWTSigningKey: " +
                       std::string(40, 'k') + "\n"}},
       {"Version: v2.5.1", "Loading config from c.yaml",
        "Database connection established successfully",
        "InitStorage: database type=sqlite, useOAuth=false",
        "InitStorage: using shared key for crypto provider",
        "Failed to schedule job: cloud config is not stored in database"}},
      {"example-key",
       {"c.yaml"},
       {{"c.yaml",
         std::string(kDatabase) + "server:\n  JWTSigningKey: __GENERATED_AT_FIRST_RUN__\n"}},
       {"Version: v2.5.1", "Loading config from c.yaml",
        "Database connection established successfully",
        "InitStorage: database type=sqlite, useOAuth=false",
        "InitStorage: using shared key for crypto provider",
        "server.JWTSigningKey is the placeholder of the example configuration: set a long random "
        "key of your own (scripts/run.sh writes one into config/default.yaml on its first run)"}},
  };
  // Each row gets a fresh folder, so a database or log file left by one row cannot change the
  // lines of the next.
  for (const auto& c : cases) {
    TempDir dir(c.name);
    for (const auto& [name, content] : c.files) dir.Write(name, content);
    // The logger case must reach the file set-up, so no LOG_OUTPUT there.
    ServerProcess server(dir.path(), c.args, std::nullopt);
    // Waiting for the exit comes first because the standard error read below is compared line by
    // line and must be complete.
    EXPECT_EQ(server.Wait(10s), 1) << c.name;
    std::vector<std::string> lines = StripTimes(server.Stderr());
    // The count has to stop the test when it differs: the loop below indexes both vectors with the
    // same i and would run past the end of the shorter one.
    ASSERT_EQ(lines.size(), c.stderr_lines.size()) << c.name << "\n" << server.Stderr();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = c.stderr_lines[i];
      // Just a final asterisk is special. "Server error: *" loses its last character and the line
      // must start with "Server error: ", which leaves the system's own wording free; without one
      // the line must match exactly.
      if (want.ends_with('*')) {
        EXPECT_THAT(lines[i], ::testing::StartsWith(want.substr(0, want.size() - 1))) << c.name;
      } else {
        EXPECT_EQ(lines[i], want) << c.name;
      }
    }
  }
}

// Takes a port with a listening socket of the test's own, then starts a server configured for that
// port and expects it to end with the bind error.
TEST(ProcessStart, PortAlreadyInUseIsFatal) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The zeroed address asks for port 0, so the kernel picks a free one and the test cannot collide
  // with other programs.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  // getsockname reads this length as the size of the buffer and writes back the size used, so it
  // must be set before the call.
  socklen_t length = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &length);
  // The kernel gives the port in network byte order; without ntohs the configuration would name a
  // different port on a little-endian machine.
  std::string port = std::to_string(ntohs(addr.sin_port));

  TempDir dir("port-in-use");
  dir.Write("c.yaml", std::string(kDatabase) + "server:\n  JWTSigningKey: " + std::string(40, 'k') +
                          "\n  Port: \"" + port + "\"\n");
  ServerProcess server(dir.path(), {"c.yaml"});
  // The blocking socket is closed after the server has ended, so the port stays taken during the
  // whole start-up.
  EXPECT_EQ(server.Wait(10s), 1);
  ::close(blocker);
  std::vector<std::string> lines = StripTimes(server.Stderr());
  // Five start-up lines come first, the same as in the bad-port row above, then the two checked by
  // index here. The count must hold before lines[5] and lines[6] are read.
  ASSERT_EQ(lines.size(), 7u) << server.Stderr();
  EXPECT_EQ(lines[5], "Starting server on :" + port);
  EXPECT_THAT(lines[6], ::testing::StartsWith("Server error: "));
  EXPECT_THAT(lines[6], HasSubstr("address already in use"));
}

// Runs the server with different log settings and looks for the listening entry where it should
// appear. The mixed case of "STDOUT" and "stderr" is deliberate, and "file", an empty value and no
// value at all must lead to the same sdk.log.
TEST(ProcessLog, LogOutputChoosesTheStream) {
  struct Case {
    // An empty optional stands for a variable that is not set, which is a different case from one
    // set to "".
    std::optional<std::string> log_output;
    const char* where;  // "stdout", "stderr" or a file name
  } cases[] = {
      {"STDOUT", "stdout"}, {"stderr", "stderr"},      {"file", "sdk.log"},
      {"", "sdk.log"},      {std::nullopt, "sdk.log"},
  };
  for (const auto& c : cases) {
    TempDir dir("log-output");
    dir.Write("c.yaml", kFreePortConfig);
    ServerProcess server(dir.path(), {"c.yaml"}, c.log_output);
    // The bound port is only visible on standard output; elsewhere wait for the entry itself.
    bool started = false;
    // Polls at most 500 times with 20 ms between tries, about 10 seconds in all, and stops at the
    // first sight of the entry.
    for (int i = 0; i < 500 && !started; ++i) {
      std::string where = c.where;
      std::string text = where == "stdout"   ? server.Stdout()
                         : where == "stderr" ? server.Stderr()
                                             : dir.Read(c.where);
      // The search text ends at the colon because the port that follows differs from run to run.
      started = text.find("[setup] Listening on :") != std::string::npos;
      if (!started) std::this_thread::sleep_for(20ms);
    }
    // This check does not end the test, so the server is still signalled and waited for when the
    // entry did not show up.
    EXPECT_TRUE(started) << c.where;
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(10s), 0);
    // Read after the exit, so the shutdown entries count too: with the log sent elsewhere,
    // standard output must stay empty for the whole run.
    if (std::string(c.where) != "stdout") {
      EXPECT_EQ(server.Stdout(), "") << c.where;
    }
  }
}

TEST(ProcessShutdown, InterruptGivesTheTwoEntriesAndStatusZero) {
  TempDir dir("interrupt");
  dir.Write("c.yaml", kFreePortConfig);
  ServerProcess server(dir.path(), {"c.yaml"});
  auto port = server.WaitForPort();
  ASSERT_TRUE(port) << server.Stderr();
  httplib::Client client("127.0.0.1", *port);
  // An answered request proves that the server is serving before the signal, so the entries below
  // describe the end of a working server.
  auto ping = client.Get("/api/v5/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);

  server.Signal(SIGINT);
  ASSERT_EQ(server.Wait(10s), 0);
  std::vector<std::string> entries;
  // A log entry carries two "name:number: " prefixes before its text: "a:12: b:34: [INFO] x"
  // yields "[INFO] x". Lines of another shape are skipped, so the exact list below concerns log
  // entries alone.
  std::regex entry(R"(^\S+:\d+: \S+:\d+: (.*)$)");
  for (const std::string& line : StripTimes(server.Stdout())) {
    std::smatch match;
    if (std::regex_match(line, match, entry)) entries.push_back(match[1]);
  }
  EXPECT_THAT(entries, ElementsAre("[INFO] [setup] Cron scheduler started",
                                   ::testing::StartsWith("[INFO] [setup] Listening on :"),
                                   "[INFO] [shutdown] signal received",
                                   "[INFO] [shutdown] shutdown complete"));
}

// A request still running 5 seconds after the interrupt ends the wait with an error entry; the
// process still exits with status 0.
TEST(ProcessShutdown, RequestOutlastingTheDeadline) {
  // Holds one request open past the shutdown deadline: the signal comes at about 0.5 s, the
  // deadline at about 5.5 s, and the body would need 10 s to arrive.
  TempDir dir("slow-request");
  dir.Write("c.yaml", kFreePortConfig);
  ServerProcess server(dir.path(), {"c.yaml"});
  auto port = server.WaitForPort();
  ASSERT_TRUE(port) << server.Stderr();

  // A raw socket is used because the test has to control when each byte of the body leaves.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The head promises 40 bytes of body and sends none of them, so the request stays unfinished
  // until the thread below has delivered them.
  std::string head = "POST /api/v5/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n";
  ASSERT_EQ(::send(sock, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  // The body arrives one byte every 250 ms, so the request lasts about 10 seconds.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      std::this_thread::sleep_for(250ms);
      // The server may close the connection while bytes are still being sent. MSG_NOSIGNAL turns
      // that into an error that ends the loop; otherwise SIGPIPE would kill the test program.
      if (::send(sock, "x", 1, MSG_NOSIGNAL) != 1) break;
    }
  });
  // Gives the server time to accept the connection and start on the request; a signal sent too
  // early would find nothing to wait for.
  std::this_thread::sleep_for(500ms);
  // The clock is read before the signal is sent, so the measured wait cannot come out shorter than
  // the real one.
  auto signalled = std::chrono::steady_clock::now();
  server.Signal(SIGINT);
  auto status = server.Wait(20s);
  auto waited = std::chrono::steady_clock::now() - signalled;
  // The thread is stopped and joined before the socket is closed, since it still sends on it, and
  // before the assertion below, since leaving the function with a joinable thread would terminate
  // the test program.
  stop = true;
  trickle.join();
  ::close(sock);
  ASSERT_EQ(status, 0) << server.Stderr();
  // One second less than the deadline, as a margin for timing.
  EXPECT_GE(waited, 4s);  // it did wait for the request
  std::string out = server.Stdout();
  auto received = out.find("[INFO] [shutdown] signal received");
  auto failed = out.find("[ERROR] [Shutdown] Server shutdown error: ");
  auto complete = out.find("[INFO] [shutdown] shutdown complete");
  // find gives npos, the largest value, for a missing text. With failed known to be found,
  // received < failed also proves that the signal entry exists; failed < complete would hold for a
  // missing last entry, hence the separate check of complete.
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(received, failed);
  EXPECT_LT(failed, complete);
  EXPECT_NE(complete, std::string::npos);
}

// A request waiting on the licensing service when the signal comes keeps its exchange until
// shutdown's deadline: an activation the service has counted is stored and answered.
TEST(ProcessShutdown, RequestWaitingOnTheServiceEndsWithinTheDeadline) {
  quorvel::testing::FakeLicensingService service;
  service.Answer("activate_license", "K-1", 200,
                 quorvel::testing::ActivationAnswer(21, "prod", "K-1").dump());
  // The service holds its answer for 2 s and the signal comes after about 0.5 s, which leaves some
  // 1.5 s of waiting, well inside the 5-second deadline.
  service.OnRequest("activate_license", [](const auto&) { std::this_thread::sleep_for(2s); });
  TempDir dir("service-shutdown");
  // kDatabase ends inside its cloud section, so the service settings must follow it directly,
  // before the server section begins.
  dir.Write("c.yaml", std::string(kDatabase) + "  BaseURL: " + service.base_url() +
                          "\n  APIKey: test-api-key\n  SharedKey: test-shared-key\n"
                          "server:\n  Port: \"\"\n  JWTSigningKey: " +
                          std::string(40, 'k') + "\n");
  ServerProcess server(dir.path(), {"c.yaml"});
  auto port = server.WaitForPort();
  ASSERT_TRUE(port) << server.Stderr();
  httplib::Client client("127.0.0.1", *port);
  client.set_read_timeout(20s);
  // A fresh database has no password for the administrator: it is set first, then used to log in
  // for the token that adding a licence requires.
  auto set = client.Post("/api/v5/auth/initial-password", R"({"password":"admin secret"})",
                         "application/json");
  ASSERT_TRUE(set && set->status == 200);
  auto login = client.Post("/api/v5/auth/login",
                           R"({"username":"admin","password":"admin secret"})", "application/json");
  ASSERT_TRUE(login && login->status == 200);
  httplib::Headers admin{
      {"Authorization",
       "Bearer " + nlohmann::json::parse(login->body)["token"].get<std::string>()}};

  // The signal needs a thread of its own because the main one is blocked in the request that has
  // to be under way when it arrives.
  std::thread signal([&] {
    std::this_thread::sleep_for(500ms);
    server.Signal(SIGTERM);
  });
  auto added = client.Post("/api/v5/license", admin, R"({"product":"prod","license_key":"K-1"})",
                           "application/json");
  // Joined before the assertion that follows: leaving the test with a joinable thread would
  // terminate the program.
  signal.join();
  ASSERT_TRUE(added) << "no answer";
  EXPECT_EQ(added->status, 200) << added->body;
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
  std::string out = server.Stdout();
  // The licence was stored after the signal, and the missing error entry below shows that the wait
  // ended because the request finished, not because time ran out.
  EXPECT_THAT(out, HasSubstr("license for product prod with id 21 was added"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Server shutdown error")));
  EXPECT_LT(out.find("signal received"), out.find("shutdown complete"));
  // One activation reached the service: the shutdown neither cut the exchange off nor made the
  // server repeat it.
  EXPECT_EQ(service.requests("activate_license").size(), 1u);
}

}  // namespace
}  // namespace quorvel
