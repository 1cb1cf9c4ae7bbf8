#include "base/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace quorvel {
namespace {

constexpr int kMaxFrames = 48;

// "module(mangled+0x1f) [0x...]" -> "demangled+0x1f (module)"
std::string Describe(const char* symbol) {
  std::string line(symbol);
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  auto close = line.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || close == std::string::npos ||
      plus <= open + 1) {
    return line;
  }
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  return name + line.substr(plus, close - plus) + " (" + line.substr(0, open) + ")";
}

}  // namespace

StackTrace StackTrace::Capture(int skip_frames) {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  StackTrace trace;
  for (int i = skip_frames; i < count; ++i) trace.frames_.push_back(frames[i]);
  return trace;
}

std::string StackTrace::ToString() const {
  if (frames_.empty()) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      backtrace_symbols(frames_.data(), static_cast<int>(frames_.size())), &std::free);
  std::string out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (i != 0) out += '\n';
    out += "\t#" + std::to_string(i) + " ";
    out += symbols ? Describe(symbols.get()[i]) : std::string("?");
  }
  return out;
}

}  // namespace quorvel
