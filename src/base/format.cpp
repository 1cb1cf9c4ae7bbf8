/*
 * Fills message templates in one left-to-right pass. Sprintf turns its arguments into variants,
 * FormatArgs takes them in order as it meets verbs, and PlainText renders each by its stored type,
 * with Quote applied on top for %q.
 */
#include "base/format.h"

#include <charconv>

#include "base/error.h"
#include "base/text.h"

namespace quorvel {
namespace {

std::string PlainText(const FormatArg& arg) {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(double v) const {
      char buffer[64];
      // Gives the shortest digits that read back as the same double, so 0.1 prints as "0.1".
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
      return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
    }
  };
  return std::visit(Visitor{}, arg);
}

}  // namespace

namespace detail {
// Defined here because the header only forward-declares Error. The view points into the error's
// record, so the error must outlive its use.
std::string_view ErrorText(const Error& error) { return error.Text(); }
}  // namespace detail

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 and pass through
  // unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          AppendHex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb without an argument stays visible instead of failing: "%s %d" with only "a" gives "a
    // %!d(MISSING)". Surplus arguments are ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    out += verb == 'q' ? Quote(PlainText(arg)) : PlainText(arg);
  }
  return out;
}

}  // namespace quorvel
