#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace quorvel::log {
namespace {

// The two logs' process-wide state, behind one function (made on first use, so no order of static
// initialisation matters).
struct LogState {
  std::mutex std_mutex;
  std::mutex app_mutex;
  std::string level{kNormal};
  // No application-log entry is written before Setup. Replaced by Reopen under app_mutex, so a
  // file writer is used under that lock only.
  std::atomic<FILE*> writer = nullptr;
  std::string path;  // the file Setup opened ("" for standard output or error)
};

LogState& State() {
  static LogState state;
  return state;
}

void WriteLocked(std::mutex& mutex, FILE* stream, const std::string& line) {
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// An entry of the application log, to whichever writer it has when the entry is written.
void WriteApp(const std::string& line) {
  LogState& state = State();
  if (state.writer.load() == stderr) {
    WriteLocked(state.std_mutex, stderr, line);
    return;
  }
  std::lock_guard lock(state.app_mutex);
  FILE* writer = state.writer.load();
  if (writer == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), writer);
  std::fflush(writer);
}

Result<FILE*> OpenAppending(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (file == nullptr) {
    int saved = errno;
    if (fd >= 0) ::close(fd);
    ::quorvel::Error cause =
        ::quorvel::Error::Plain(Sprintf("open %s: %s", path, SystemErrorText(saved)));
    return Fail(::quorvel::Error::Wrap(cause, "logger setup: open log file %q: %w", path));
  }
  return file;
}

// A log entry is one line: control characters of a message (which may carry a client's user name
// or path) are written escaped, so no text can forge an entry of its own, and a message is cut at
// kMaxMessageBytes.
constexpr std::size_t kMaxMessageBytes = 8192;

void AppendEscaped(std::string& line, std::string_view text) {
  std::size_t kept = std::min(text.size(), kMaxMessageBytes);
  for (std::size_t i = 0; i < kept; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          line += "\\x";
          AppendHex(line, c);
        } else {
          line += static_cast<char>(c);
        }
    }
  }
  if (kept < text.size()) line += Sprintf("... (%d more bytes)", text.size() - kept);
}

std::string Location(const std::source_location& location) {
  std::string_view file = location.file_name();
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(location.line());
}

}  // namespace

std::string TimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return buffer;
}

Result<void> Setup(std::string_view level, std::string_view mode, std::string_view destination) {
  LogState& state = State();
  state.level = std::string(level);
  if (mode == "stderr") {
    state.writer = stderr;
    return {};
  }
  if (mode == "stdout") {
    state.writer = stdout;
    return {};
  }
  std::string path(TrimSpace(destination));
  if (path.empty()) path = "sdk.log";
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") {
    if (auto made = MakeDirectories(dir); !made) {
      state.writer = stderr;
      return Fail(
          ::quorvel::Error::Wrap(made.error(), "logger setup: create log directory %q: %w", dir));
    }
  }
  auto file = OpenAppending(path);
  if (!file) {
    state.writer = stderr;
    return Fail(file.error());
  }
  state.writer = *file;
  state.path = path;
  return {};
}

Result<void> Reopen() {
  LogState& state = State();
  if (state.path.empty()) return {};
  auto file = OpenAppending(state.path);
  if (!file) return Fail(file.error());
  std::lock_guard lock(state.app_mutex);
  FILE* old = state.writer.exchange(*file);
  // The file Setup or an earlier Reopen opened, owned by the log alone.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  if (old != nullptr && old != stderr && old != stdout) std::fclose(old);
  return {};
}

void Write(std::string_view level, std::string_view tag, std::string_view message,
           const std::source_location& location) {
  LogState& state = State();
  if (state.writer == nullptr || (state.level != kNormal && state.level != kVerbose)) return;
  std::string where = Location(location);
  std::string line = TimePrefix();
  line += where + ": " + where + ": [" + std::string(level) + "]";
  if (!tag.empty()) {
    line += " [";
    AppendEscaped(line, tag);
    line += "]";
  }
  line += ' ';
  AppendEscaped(line, message);
  line += '\n';
  WriteApp(line);
}

std::string ErrorForm(const ::quorvel::Error& error) {
  if (!error.IsStructured()) return error.Text();
  if (error.Inner() == nullptr) {
    return Sprintf("%s (code: %s, status: %d)", error.Text(), error.Code(), error.Status());
  }
  return Sprintf("%s (code: %s, status: %d, inner error: %s)", error.Text(), error.Code(),
                 error.Status(), error.Inner()->Text());
}

void Error(const ::quorvel::Error& error, std::string_view tag, std::source_location location) {
  Write("ERROR", tag, ErrorForm(error), location);
  LogState& state = State();
  if (state.writer == nullptr || state.level != kVerbose || !error.IsStructured()) return;
  std::string stack = error.StackTraceText();
  if (stack.empty()) return;
  std::string line = TimePrefix() + Location(location) + ": [STACK TRACE] " + stack + "\n";
  WriteApp(line);
}

void Std(std::string_view text) {
  std::string line = TimePrefix();
  AppendEscaped(line, text);
  line += '\n';
  WriteLocked(State().std_mutex, stderr, line);
}

void Fatal(std::string_view text) {
  Std(text);
  if (FILE* writer = State().writer.load(); writer != nullptr) std::fflush(writer);
  std::_Exit(1);
}

}  // namespace quorvel::log
