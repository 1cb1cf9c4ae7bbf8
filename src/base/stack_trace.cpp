#include "base/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quorvel {
namespace {

constexpr int kMaxFrames = 48;

std::string Hex(std::uintptr_t value) {
  char digits[2 * sizeof value];
  // Sixteen hex digits hold any 64-bit value, so the conversion cannot run out of room.
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value, 16);
  return "0x" + std::string(std::begin(digits), written.ptr);
}

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : name;
}

// "function+0x1f (module+0x2a3f)": offsets from the function and from the module's load address,
// never an absolute address, which would undo the address-space randomisation of the process.
std::string Describe(void* frame) {
  Dl_info info{};
  if (dladdr(frame, &info) == 0 || info.dli_fname == nullptr) return "?";
  auto address = reinterpret_cast<std::uintptr_t>(frame);
  std::string module = info.dli_fname;
  if (auto slash = module.rfind('/'); slash != std::string::npos) module.erase(0, slash + 1);
  std::string where =
      module + "+" + Hex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  if (info.dli_sname == nullptr) return "? (" + where + ")";
  return Demangled(info.dli_sname) + "+" +
         Hex(address - reinterpret_cast<std::uintptr_t>(info.dli_saddr)) + " (" + where + ")";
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
  std::string out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (i != 0) out += '\n';
    out += "\t#" + std::to_string(i) + " " + Describe(frames_[i]);
  }
  return out;
}

}  // namespace quorvel
