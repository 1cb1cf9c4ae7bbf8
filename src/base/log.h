// The two logs. The standard log (always standard error) carries the start-up lines and every fatal
// line. The application log carries entries with a level, a tag and the source location that made
// them; it goes to a file, or to standard output or standard error.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace quorvel::log {

inline constexpr std::string_view kNormal = "NORMAL";
inline constexpr std::string_view kVerbose = "VERBOSE";

// Sets the level ("NORMAL" or "VERBOSE") and the writer: `mode` "stdout" or "stderr" selects that
// stream; otherwise `destination` (trimmed; "sdk.log" when empty) is opened for appending, creating
// its directory. On failure the writer falls back to standard error and the error is returned.
Result<void> Setup(std::string_view level, std::string_view mode, std::string_view destination);

// Opens the log file again by its name (after logrotate moved it away), without losing or
// splitting an entry; nothing to do when the application log is not a file. On failure the old
// file stays in use.
Result<void> Reopen();

// A format text that remembers where it was written, so that entries name their caller.
struct Located {
  std::string_view format;
  std::source_location location;
  // NOLINTNEXTLINE(google-explicit-constructor): implicit so that callers write plain literals.
  Located(const char* text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  Located(std::string_view text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}
};

void Write(std::string_view level, std::string_view tag, std::string_view message,
           const std::source_location& location);

template <typename... Args>
void Info(std::string_view tag, Located format, const Args&... args) {
  Write("INFO", tag, Sprintf(format.format, args...), format.location);
}

template <typename... Args>
void Debug(std::string_view tag, Located format, const Args&... args) {
  Write("DEBUG", tag, Sprintf(format.format, args...), format.location);
}

// An "ERROR" entry in the error form, and at "VERBOSE" the stack trace of a structured error.
void Error(const ::quorvel::Error& error, std::string_view tag,
           std::source_location location = std::source_location::current());

// The message of an "ERROR" entry made from an error value.
std::string ErrorForm(const ::quorvel::Error& error);

// The standard log: one line with the date-and-time prefix.
void Std(std::string_view text);
// A fatal line: written, then the process ends with status 1 and no clean-up.
[[noreturn]] void Fatal(std::string_view text);

// "2006/01/02 15:04:05 " in local time.
std::string TimePrefix();

}  // namespace quorvel::log
