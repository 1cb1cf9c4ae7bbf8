// Runs the built server binary in a directory of its own, with its output in files, for tests
// that look at the process from outside: exit status, signals, the logs it writes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quorvel::testing {

class ServerProcess {
 public:
  // Starts `binary` with `args` in `dir`; LOG_OUTPUT is set when `log_output` is given.
  ServerProcess(const std::filesystem::path& dir, const std::vector<std::string>& args,
                std::optional<std::string> log_output = "stdout")
      : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) std::_Exit(127);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (log_output) {
        ::setenv("LOG_OUTPUT", log_output->c_str(), 1);
      } else {
        ::unsetenv("LOG_OUTPUT");
      }
      std::vector<char*> argv;
      std::string binary = QUORVEL_BINARY;
      argv.push_back(binary.data());
      std::vector<std::string> copies = args;
      for (auto& arg : copies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      std::_Exit(127);
    }
  }

  ~ServerProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }

  // The exit status, or nothing if the process is still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  std::string Stdout() const { return ReadFile("stdout.txt"); }
  std::string Stderr() const { return ReadFile("stderr.txt"); }

  // Waits until the application log on standard output names the bound port.
  std::optional<int> WaitForPort(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::regex listening(R"(\[setup\] Listening on :(\d+))");
    while (std::chrono::steady_clock::now() < end) {
      std::smatch match;
      std::string out = Stdout();
      if (std::regex_search(out, match, listening)) return std::stoi(match[1]);
      if (Wait(std::chrono::milliseconds(0))) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  std::string ReadFile(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// The lines of a text without their "2006/01/02 15:04:05 " prefix.
inline std::vector<std::string> StripTimes(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  while (std::getline(in, line)) lines.push_back(std::regex_replace(line, prefix, ""));
  return lines;
}

}  // namespace quorvel::testing
