// A PostgreSQL cluster of the test's own, for tests that stop and start the database server: the
// shared test server (scripts/pg-test-server.sh) must keep serving the other tests meanwhile.
// Made the way that script makes its cluster: initdb and pg_ctl of the newest installed release, a
// free loopback port, trust authentication for the superuser, fsync off, and the postgres user
// running the server when the test runs as root (initdb refuses root).
//
//   auto cluster = PrivatePostgres::Start();
//   if (!cluster) return;  // skipped (no binaries) or failed (with the reason)
//   cluster->Stop(); ... cluster->Restart();
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

class PrivatePostgres {
 public:
  // A running cluster, or null: with the test skipped when the PostgreSQL binaries (or, as root,
  // the postgres user) are missing, and failed when the cluster does not start.
  static std::unique_ptr<PrivatePostgres> Start() {
    auto bindir = FindBinaries();
    if (!bindir) {
      [] {
        GTEST_SKIP()
            << "no PostgreSQL server binaries (initdb, pg_ctl) under "
               "/usr/lib/postgresql/*/bin: this test stops and starts a cluster of its own";
      }();
      return nullptr;
    }
    std::unique_ptr<PrivatePostgres> made(new PrivatePostgres(*bindir));
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("postgres");
      if (user == nullptr) {
        [] {
          GTEST_SKIP() << "running as root, but there is no user postgres to run PostgreSQL";
        }();
        return nullptr;
      }
      made->user_ = "postgres";
      made->as_user_ = "runuser -u postgres -- ";
      std::filesystem::permissions(made->dir_.path(), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_exec |
                                                          std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec);
      if (::chown(made->dir_.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
        ADD_FAILURE() << "chown " << made->dir_.path();
        return nullptr;
      }
    } else {
      const passwd* user = ::getpwuid(::geteuid());
      made->user_ = user != nullptr ? user->pw_name : "postgres";
    }
    auto init =
        made->Run(made->as_user_ + Quote(made->bindir_ + "/initdb") + " -D " + Quote(made->data()) +
                  " -U " + made->user_ + " -A trust --no-sync -E UTF8 --locale=C");
    if (!init.first) {
      ADD_FAILURE() << "initdb failed:\n" << init.second;
      return nullptr;
    }
    // Another process may take the chosen port before the server binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
      made->port_ = FreePort();
      if (made->port_ != 0 && made->port_ != 5432 && made->Restart()) return made;
    }
    ADD_FAILURE() << "pg_ctl start failed:\n" << made->dir_.Read("server.log");
    return nullptr;
  }

  ~PrivatePostgres() {
    if (running_) {
      (void)Run(as_user_ + Quote(bindir_ + "/pg_ctl") + " -D " + Quote(data()) +
                " -m immediate -w stop");
    }
  }

  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // Stops the server at once (sessions are ended), as an outage would.
  bool Stop() {
    auto stopped =
        Run(as_user_ + Quote(bindir_ + "/pg_ctl") + " -D " + Quote(data()) + " -m fast -w stop");
    EXPECT_TRUE(stopped.first) << stopped.second;
    if (stopped.first) running_ = false;
    return stopped.first;
  }

  // Starts the server (again) on its port; true once it accepts connections.
  bool Restart() {
    auto started = Run(as_user_ + Quote(bindir_ + "/pg_ctl") + " -D " + Quote(data()) + " -l " +
                       Quote((dir_.path() / "server.log").string()) + " -w -t 60 -o \"-p " +
                       std::to_string(port_) + " -k " + dir_.path().string() +
                       " -c listen_addresses=127.0.0.1 -c fsync=off\" start");
    running_ = started.first;
    return started.first;
  }

  // The settings of its maintenance database `postgres`, for the superuser without a password.
  DatabaseConfig config() const {
    DatabaseConfig config;
    config.Type = "postgres";
    config.Host = "127.0.0.1";
    config.Port = port_;
    config.User = user_;
    config.Name = "postgres";
    config.SSLMode = "disable";
    return config;
  }

 private:
  explicit PrivatePostgres(std::string bindir) : bindir_(std::move(bindir)), dir_("pg-private") {}

  std::string data() const { return (dir_.path() / "data").string(); }

  static std::string Quote(const std::string& text) { return "'" + text + "'"; }

  // The newest /usr/lib/postgresql/<release>/bin that holds initdb and pg_ctl.
  static std::optional<std::string> FindBinaries() {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
      auto bin = entry.path() / "bin";
      if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl"))
        found.push_back(bin);
    }
    if (found.empty()) return std::nullopt;
    std::ranges::sort(found, [](const auto& a, const auto& b) {
      return std::stoi(a.parent_path().filename().string()) <
             std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
  }

  // A port the kernel reports free on the loopback address.
  static int FreePort() {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    socklen_t length = sizeof address;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    ::close(sock);
    return port;
  }

  // Runs a shell command in the cluster's folder; whether it ended with status 0, and its output.
  std::pair<bool, std::string> Run(const std::string& command) const {
    std::string output;
    FILE* pipe =
        ::popen(("cd " + Quote(dir_.path().string()) + " && " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {false, "popen failed"};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, output};
  }

  std::string bindir_;
  TempDir dir_;
  std::string user_;
  std::string as_user_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace quorvel::testing
