/*
 * Turns YAML text or a YAML file into a Config record. ReadConfigFile hands the file's content to
 * ParseConfig, which parses it, fills the four section records through their field tables, then
 * normalises the base path and may replace two cloud keys. A value usually passes through Resolve,
 * which picks the type its text denotes, and the Converter method named in the field table then
 * fits that type to the member. Failures travel up as Result values, and the first one ends the
 * reading. LoadConfig keeps one Config for the whole process; apart from the constant field
 * tables, nothing else outlives a call.
 */
#include "base/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/credentials.h"
#include "base/duration.h"
#include "base/int64.h"
#include "base/log.h"
#include "base/text.h"

namespace quorvel {
namespace {

// A YAML scalar resolved to the type its text denotes.
struct Null {};
using Scalar = std::variant<Null, bool, std::int64_t, double, std::string>;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An integer with an optional sign and the prefixes 0x, 0o, 0b or a leading 0 (octal).
std::optional<std::int64_t> ParseInteger(std::string_view text, bool allow_underscores) {
  std::string digits;
  for (char c : text) {
    if (c == '_' && allow_underscores) continue;
    digits += c;
  }
  std::string_view s = digits;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefixes need at least one character after them. A bare "0x" therefore falls to the octal
  // branch, where the remaining "x" is no digit and the text is refused. A lone "0" matches no
  // branch and stays decimal, while "010" gives 8 and "-0x10" gives -16.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Reached with nothing left for an empty text or a sign alone.
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  for (char c : s) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Letters are read as digits 10 to 15 for every base, so this is what refuses "1e3" in decimal
    // (e is 14) and "09" in octal.
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
    // base 10 with magnitude 1844674407370955161, a next digit 5 reaches exactly the maximum
    // 18446744073709551615 and passes; a 6 lowers the bound to ...160 and is refused.
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - d) / base) {
      return std::nullopt;
    }
    magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  // Negative numbers leave before the kMax test, because their range reaches one further:
  // 9223372036854775808 is too large as a positive value but is the magnitude of the smallest one.
  if (negative) return NegativeOfMagnitude(magnitude);
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> ParseFloat(std::string_view text) {
  std::string s(text);
  std::string lower = Lower(s);
  if (lower == ".inf" || lower == "+.inf") return std::numeric_limits<double>::infinity();
  if (lower == "-.inf") return -std::numeric_limits<double>::infinity();
  if (lower == ".nan") return std::numeric_limits<double>::quiet_NaN();
  // Limits the text to decimal notation, as strtod itself would also take "inf", "nan" and
  // hexadecimal floats, which would then turn plain words into numbers.
  if (s.empty() || s.find_first_not_of("0123456789+-.eE_") != std::string::npos) {
    return std::nullopt;
  }
  std::erase(s, '_');
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(s.c_str(), &end);
  // The whole text has to be used up: "1.2.3" stops strtod at ".3" and is refused, so Resolve
  // keeps it as text. ERANGE refuses values a double cannot hold, such as 1e400.
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return value;
}

// For values that arrive as text, such as quoted ones. Only these spellings count: "yes", "on" and
// "tRUE" give no value.
std::optional<bool> ParseBoolText(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
  return std::nullopt;
}

// Plain scalars follow the YAML 1.2 core schema; quoted ones are always text.
Scalar Resolve(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  std::string kind;
  // yaml-cpp gives a plain scalar without a tag the tag "?" and a quoted one "!", so quoted text
  // lands in the last branch, as does a tag outside the core schema.
  if (tag == "?") {
    kind = "auto";
  } else if (tag.starts_with(kCore)) {
    kind = tag.substr(kCore.size());
  } else {
    kind = "str";
  }
  if (kind == "str") return text;
  if (kind == "auto" || kind == "null") {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
      return Null{};
    }
  }
  if (kind == "auto" || kind == "bool") {
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
  }
  // Integers are tried before floats, since ParseFloat would take "42" as well. A number too large
  // for 64 bits, such as 9223372036854775808, fails here and becomes a double below.
  if (kind == "auto" || kind == "int") {
    if (auto v = ParseInteger(text, true)) return *v;
  }
  if (kind == "auto" || kind == "float") {
    if (auto v = ParseFloat(text)) return *v;
  }
  // Also reached when an explicit tag does not fit its text, such as !!int on "abc": the text is
  // passed on and the Converter decides whether to refuse it.
  return text;
}

// Finds the fewest digits that read back as the same double, so 0.1 gives "0.1" where 17 digits
// would give "0.10000000000000001". NaN equals nothing, itself included, so it runs through the
// loop and takes the 17-digit form.
std::string FloatText(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  std::string shortest = out.str();
  for (int precision = 1; precision <= 17; ++precision) {
    std::ostringstream candidate;
    candidate.precision(precision);
    candidate << value;
    if (std::strtod(candidate.str().c_str(), nullptr) == value) return candidate.str();
  }
  return shortest;
}

std::string KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    default:
      return "a scalar";
  }
}

// Converts one node to the type of a record member; the section name serves the error messages.
// The conversions write `out` only on success, so a failed one leaves the member as it was.
class Converter {
 public:
  explicit Converter(std::string section) : section_(std::move(section)) {}

  // Unquoted values are resolved first and written back in normal form, so the file's spelling can
  // be lost: true becomes "1", 0x10 becomes "16" and 0123 becomes "83". Quotes keep the text
  // exactly.
  Result<void> Text(const YAML::Node& node, std::string_view key, std::string& out) const {
    if (!node.IsScalar()) return Unconvertible(node, key, "text");
    Scalar value = Resolve(node);
    if (auto* s = std::get_if<std::string>(&value)) {
      out = *s;
    } else if (auto* b = std::get_if<bool>(&value)) {
      out = *b ? "1" : "0";
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
      out = std::to_string(*i);
    } else if (auto* d = std::get_if<double>(&value)) {
      out = FloatText(*d);
    } else {
      out.clear();
    }
    return {};
  }

  Result<void> Integer(const YAML::Node& node, std::string_view key, std::int64_t& out) const {
    if (!node.IsScalar()) return Unconvertible(node, key, "integer");
    Scalar value = Resolve(node);
    if (auto* i = std::get_if<std::int64_t>(&value)) {
      out = *i;
    } else if (auto* b = std::get_if<bool>(&value)) {
      out = *b ? 1 : 0;
    } else if (auto* d = std::get_if<double>(&value)) {
      // 2^63 is the first double beyond the range of a signed 64-bit integer.
      constexpr double kLimit = 9223372036854775808.0;
      // Casting a double outside the target's range is undefined, so everything that is not a
      // whole number in range is refused first. 1e3 passes as 1000; 1.5, NaN and
      // 9223372036854775808 do not.
      if (!std::isfinite(*d) || std::trunc(*d) != *d || *d >= kLimit || *d < -kLimit) {
        return Bad(key, "integer", node.Scalar());
      }
      out = static_cast<std::int64_t>(*d);
    } else if (auto* s = std::get_if<std::string>(&value)) {
      // Quoted numbers are read more strictly than plain ones: underscores are not allowed here,
      // so "1_000" in quotes is refused while plain 1_000 has already been resolved to 1000.
      if (s->empty()) {
        out = 0;
      } else if (auto parsed = ParseInteger(*s, false)) {
        out = *parsed;
      } else {
        return Bad(key, "integer", *s);
      }
    } else {
      out = 0;
    }
    return {};
  }

  Result<void> Boolean(const YAML::Node& node, std::string_view key, bool& out) const {
    if (!node.IsScalar()) return Unconvertible(node, key, "boolean");
    Scalar value = Resolve(node);
    if (auto* b = std::get_if<bool>(&value)) {
      out = *b;
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
      out = *i != 0;
    } else if (auto* d = std::get_if<double>(&value)) {
      out = *d != 0;
    } else if (auto* s = std::get_if<std::string>(&value)) {
      if (s->empty()) {
        out = false;
      } else if (auto parsed = ParseBoolText(*s)) {
        out = *parsed;
      } else {
        return Bad(key, "boolean", *s);
      }
    } else {
      out = false;
    }
    return {};
  }

  Result<void> Duration(const YAML::Node& node, std::string_view key,
                        std::chrono::nanoseconds& out) const {
    if (!node.IsScalar()) return Unconvertible(node, key, "duration");
    Scalar value = Resolve(node);
    if (auto* i = std::get_if<std::int64_t>(&value)) {
      // A bare number counts nanoseconds, so 30 is not thirty seconds; other units have to be
      // written out in the text.
      out = std::chrono::nanoseconds(*i);
    } else if (auto* s = std::get_if<std::string>(&value)) {
      auto parsed = ParseDuration(*s);
      if (!parsed) return Bad(key, "duration", *s);
      out = *parsed;
    } else if (std::holds_alternative<Null>(value)) {
      out = std::chrono::nanoseconds(0);
    } else {
      return Bad(key, "duration", node.Scalar());
    }
    return {};
  }

  // A retention: whole days ("30d") or a duration ("720h"); more than zero.
  Result<void> Retention(const YAML::Node& node, std::string_view key,
                         std::chrono::seconds& out) const {
    if (!node.IsScalar()) return Unconvertible(node, key, "retention");
    // Takes the raw text without Resolve, because the suffix decides the form. A text ending in
    // "d" is never tried as a duration, so "1h30d" is refused.
    const std::string& text = node.Scalar();
    std::optional<std::chrono::seconds> parsed;
    if (!text.empty() && text.back() == 'd') {
      const std::string days = text.substr(0, text.size() - 1);
      // Six digits at most keep std::stoll from throwing and the product in range. "30d" gives 720
      // hours, stored as 2,592,000 seconds.
      if (!days.empty() && days.size() <= 6 &&
          days.find_first_not_of("0123456789") == std::string::npos) {
        parsed = std::chrono::hours(24 * std::stoll(days));
      }
    } else if (auto duration = ParseDuration(text)) {
      // Fractions of a second are cut off, so 1500ms becomes one second and 500ms becomes zero,
      // which the next test refuses.
      parsed = std::chrono::duration_cast<std::chrono::seconds>(*duration);
    }
    if (!parsed || parsed->count() <= 0) return Bad(key, "retention", text);
    out = *parsed;
    return {};
  }

  // One text of origins separated by commas, or a sequence of texts with one origin each; every
  // origin in the exact form a browser sends in its Origin header, checked here so that a value
  // that could never match (or a wildcard) stops start-up instead of silently refusing the console.
  Result<void> Origins(const YAML::Node& node, std::string_view key,
                       std::vector<std::string>& out) const {
    std::vector<std::string> items;
    if (node.IsSequence()) {
      for (const YAML::Node& item : node) {
        std::string text;
        if (!item.IsScalar()) return Unconvertible(item, key, "origin text");
        if (auto read = Text(item, key, text); !read) return read;
        items.push_back(std::string(TrimSpace(text)));
      }
    } else if (node.IsScalar()) {
      std::string text;
      if (auto read = Text(node, key, text); !read) return read;
      // A blank text means no origins. Once there is some text, every piece between commas counts,
      // so a doubled or trailing comma yields an empty origin and is refused below.
      if (!TrimSpace(text).empty()) {
        std::string_view rest = text;
        while (true) {
          auto comma = rest.find(',');
          items.push_back(std::string(TrimSpace(rest.substr(0, comma))));
          // Has to leave before remove_prefix: npos + 1 wraps to 0, and the loop would read the
          // last piece for ever.
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    } else if (!node.IsNull()) {
      return Unconvertible(node, key, "a text or a list of origins");
    }
    // All entries are checked before `out` is replaced, so one bad origin leaves the earlier list
    // whole.
    for (const std::string& origin : items) {
      if (auto problem = OriginProblem(origin)) {
        return Fail(Error::Plain(Sprintf("cannot parse '%s.%s': %q is not allowed: %s", section_,
                                         key, origin, *problem)));
      }
    }
    out = std::move(items);
    return {};
  }

 private:
  // Why `origin` is not an origin a browser could send, or nothing when it is one.
  static std::optional<std::string> OriginProblem(std::string_view origin) {
    constexpr std::string_view kForm = "write scheme://host[:port] (http or https, lower case)";
    if (origin.empty()) return std::string("an origin is empty");
    // Tested ahead of the form, so that a lone "*" gets the advice about wildcards instead of the
    // general message.
    if (origin.find('*') != std::string_view::npos) {
      return "wildcards are not accepted; list each origin: " + std::string(kForm);
    }
    std::string_view rest;
    if (origin.starts_with("http://")) {
      rest = origin.substr(7);
    } else if (origin.starts_with("https://")) {
      rest = origin.substr(8);
    } else {
      return std::string(kForm);
    }
    // Even a bare trailing slash is refused, since a browser's Origin header has none and the
    // comparison would fail.
    if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos) {
      return "an origin has no path, query or trailing \"/\": " + std::string(kForm);
    }
    std::string_view host = rest;
    std::string_view port;
    // An IPv6 address holds colons itself, so the port is looked for only after the closing
    // bracket: "[::1]:8080" gives host "[::1]" and port "8080".
    if (rest.starts_with('[')) {
      auto close = rest.find(']');
      if (close == std::string_view::npos) return std::string(kForm);
      host = rest.substr(0, close + 1);
      std::string_view after = rest.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::string(kForm);
        port = after.substr(1);
        if (port.empty()) return std::string(kForm);
      }
      // Fewer than three characters means empty brackets. Capital hex digits are refused because
      // browsers send the address in lower case.
      if (host.size() < 3 ||
          host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdef:.") !=
              std::string_view::npos) {
        return std::string(kForm);
      }
    } else {
      // Splits at the first colon; with a second one, as in "a:1:2", the port becomes "1:2" and
      // fails the digit test below.
      if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) return std::string(kForm);
      }
      if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") !=
                              std::string_view::npos) {
        return std::string(kForm);
      }
    }
    if (!port.empty()) {
      // The order matters: length and digits are checked before std::stoi, which could otherwise
      // throw. The leading-zero test refuses both port 0 and spellings such as "080".
      if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
          port[0] == '0' || std::stoi(std::string(port)) > 65535) {
        return "the port is not a number from 1 to 65535: " + std::string(kForm);
      }
      bool https = origin.starts_with("https://");
      // Only the scheme's own default is refused; http with port 443 is a distinct origin and
      // passes.
      if ((!https && port == "80") || (https && port == "443")) {
        return std::string("browsers send the scheme's default port as no port: leave it out");
      }
    }
    return std::nullopt;
  }

  // For a scalar whose content does not fit. The message repeats the value; Text fails only
  // through Unconvertible, which names the node's kind, so its values are not repeated.
  Result<void> Bad(std::string_view key, std::string_view type, std::string_view text) const {
    return Fail(Error::Plain(Sprintf("cannot parse '%s.%s' as %s: %q is not a valid %s", section_,
                                     key, type, text, type)));
  }
  Result<void> Unconvertible(const YAML::Node& node, std::string_view key,
                             std::string_view type) const {
    return Fail(
        Error::Plain(Sprintf("'%s.%s' expected %s, got %s", section_, key, type, KindName(node))));
  }

  std::string section_;
};

// One key of a section: its name and how it is stored into the record.
template <typename Record>
struct Field {
  // Taken from the member's own name by QUORVEL_FIELD, so renaming a member also renames the key
  // the file must use.
  std::string_view name;
  std::function<Result<void>(const Converter&, const YAML::Node&, Record&)> read;
};

// Kind is the Converter method of the member's type: Text, Integer, Boolean, Duration or Origins.
// Record names a type, which parentheses would not leave one.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QUORVEL_FIELD(Record, Member, Kind)                           \
  Field<Record> {                                                     \
    #Member, [](const Converter& c, const YAML::Node& n, Record& r) { \
      return c.Kind(n, #Member, r.Member);                            \
    }                                                                 \
  }
// NOLINTEND(bugprone-macro-parentheses)

const std::vector<Field<DatabaseConfig>>& DatabaseFields() {
  // Built on the first call and kept. A member without an entry here keeps its default whatever
  // the file says, so a new setting needs a line in its table.
  static const std::vector<Field<DatabaseConfig>> fields = {
      QUORVEL_FIELD(DatabaseConfig, Type, Text),
      QUORVEL_FIELD(DatabaseConfig, Path, Text),
      QUORVEL_FIELD(DatabaseConfig, Host, Text),
      QUORVEL_FIELD(DatabaseConfig, Port, Integer),
      QUORVEL_FIELD(DatabaseConfig, User, Text),
      QUORVEL_FIELD(DatabaseConfig, Password, Text),
      QUORVEL_FIELD(DatabaseConfig, Name, Text),
      QUORVEL_FIELD(DatabaseConfig, SSLMode, Text),
      QUORVEL_FIELD(DatabaseConfig, SSLRootCert, Text),
      QUORVEL_FIELD(DatabaseConfig, CryptoProviderKey, Text),
      QUORVEL_FIELD(DatabaseConfig, CacheEntries, Integer),
      QUORVEL_FIELD(DatabaseConfig, DisableGroupCommit, Boolean),
  };
  return fields;
}

// Port is Text here but Integer in the database section: a plain 8080 is stored as "8080".
const std::vector<Field<ServerConfig>>& ServerFields() {
  static const std::vector<Field<ServerConfig>> fields = {
      QUORVEL_FIELD(ServerConfig, Port, Text),
      QUORVEL_FIELD(ServerConfig, BasePath, Text),
      QUORVEL_FIELD(ServerConfig, ReadTimeout, Duration),
      QUORVEL_FIELD(ServerConfig, WriteTimeout, Duration),
      QUORVEL_FIELD(ServerConfig, Verbose, Boolean),
      QUORVEL_FIELD(ServerConfig, DisableUserAuth, Boolean),
      QUORVEL_FIELD(ServerConfig, LogDestination, Text),
      QUORVEL_FIELD(ServerConfig, JWTSigningKey, Text),
      QUORVEL_FIELD(ServerConfig, ConfigPassphrase, Text),
      QUORVEL_FIELD(ServerConfig, MaxRequestBodyBytes, Integer),
      QUORVEL_FIELD(ServerConfig, MaxConnections, Integer),
      QUORVEL_FIELD(ServerConfig, IdleTimeout, Duration),
      QUORVEL_FIELD(ServerConfig, CORSOrigins, Origins),
      QUORVEL_FIELD(ServerConfig, MaxConnectionsPerAddress, Integer),
      QUORVEL_FIELD(ServerConfig, MetricsToken, Text),
      QUORVEL_FIELD(ServerConfig, TLSCertFile, Text),
      QUORVEL_FIELD(ServerConfig, TLSKeyFile, Text),
  };
  return fields;
}

// APIKey and SharedKey are stored as written at this stage; Convert may replace them afterwards.
const std::vector<Field<CloudConfig>>& CloudFields() {
  static const std::vector<Field<CloudConfig>> fields = {
      QUORVEL_FIELD(CloudConfig, BaseURL, Text),
      QUORVEL_FIELD(CloudConfig, APIKey, Text),
      QUORVEL_FIELD(CloudConfig, SharedKey, Text),
      QUORVEL_FIELD(CloudConfig, ClientId, Text),
      QUORVEL_FIELD(CloudConfig, ClientSecret, Text),
      QUORVEL_FIELD(CloudConfig, UseOAuth, Boolean),
      QUORVEL_FIELD(CloudConfig, APIPrefix, Text),
      QUORVEL_FIELD(CloudConfig, SyncIntervalMinutes, Integer),
      QUORVEL_FIELD(CloudConfig, SyncIntervalHours, Integer),
      QUORVEL_FIELD(CloudConfig, DisableSync, Boolean),
      QUORVEL_FIELD(CloudConfig, ManagementAPIKey, Text),
      QUORVEL_FIELD(CloudConfig, ManagementURL, Text),
      QUORVEL_FIELD(CloudConfig, CAFile, Text),
  };
  return fields;
}

// Both retentions refuse zero, so neither can be switched off with 0.
const std::vector<Field<UsageConfig>>& UsageFields() {
  static const std::vector<Field<UsageConfig>> fields = {
      QUORVEL_FIELD(UsageConfig, EventRetention, Retention),
      QUORVEL_FIELD(UsageConfig, HourlyRetention, Retention),
      QUORVEL_FIELD(UsageConfig, HideUserNames, Boolean),
  };
  return fields;
}

#undef QUORVEL_FIELD

// Entries of a mapping whose key matches `name` without regard to letter case, in file order.
std::vector<YAML::Node> Lookup(const YAML::Node& map, std::string_view name) {
  std::vector<YAML::Node> found;
  std::string wanted = Lower(name);
  // Returns every match because keys may differ only in case. With "Port: 1" followed by "port: 2"
  // both are converted in turn, so both must be valid and the later one wins.
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && Lower(entry.first.Scalar()) == wanted) {
      found.push_back(entry.second);
    }
  }
  return found;
}

template <typename Record>
Result<void> ReadSection(const YAML::Node& root, std::string_view section,
                         const std::vector<Field<Record>>& fields, Record& record) {
  // Sections whose names differ only in case are merged: a later one overrides just the keys it
  // holds. A null section is skipped and leaves the defaults.
  for (const YAML::Node& node : Lookup(root, section)) {
    if (node.IsNull()) continue;
    if (!node.IsMap()) {
      return Fail(
          Error::Plain(Sprintf("'%s' expected a mapping, got %s", section, KindName(node))));
    }
    Converter converter{std::string(section)};
    // Goes by the table and not by the file's keys, so a key that no field names is ignored
    // without an error.
    for (const auto& field : fields) {
      for (const YAML::Node& value : Lookup(node, field.name)) {
        if (auto read = field.read(converter, value, record); !read) return read;
      }
    }
  }
  return {};
}

// An empty file has a null root with no entries, so every section keeps its defaults.
Result<Config> Convert(const YAML::Node& root) {
  Config config;
  auto read = ReadSection(root, "database", DatabaseFields(), config.Database);
  if (read) read = ReadSection(root, "server", ServerFields(), config.Server);
  if (read) read = ReadSection(root, "cloud", CloudFields(), config.Cloud);
  if (read) read = ReadSection(root, "usage", UsageFields(), config.Usage);
  if (!read) return Fail(Error::Wrap(read.error(), "Error unmarshalling config: %w"));

  config.Server.BasePath = NormalizeConfigBasePath(config.Server.BasePath);
  CloudConfig& cloud = config.Cloud;
  // Runs after all sections are read, because the passphrase comes from the server section,
  // wherever that stands in the file. With only one of the two keys set, it stays as written.
  if (!cloud.APIKey.empty() && !cloud.SharedKey.empty()) {
    cloud.APIKey = StorableKey(cloud.APIKey, config.Server.ConfigPassphrase);
    cloud.SharedKey = StorableKey(cloud.SharedKey, config.Server.ConfigPassphrase);
  }
  return config;
}

Result<YAML::Node> ParseYaml(std::string_view text) {
  YAML::Node root;
  // yaml-cpp reports syntax errors by throwing; they become a Result here so that callers have one
  // way of failing.
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Error::Plain(e.what()));
  }
  if (!root.IsNull() && !root.IsMap()) {
    return Fail(Error::Plain("the file's top level is not a mapping of sections"));
  }
  return root;
}

// Takes the Result itself so that a syntax error gets the reading prefix, while Convert's errors
// keep their own.
Result<Config> ParseReading(Result<YAML::Node> root) {
  if (!root) return Fail(Error::Wrap(root.error(), "Error reading config file: %w"));
  return Convert(*root);
}

}  // namespace

// Splits at slashes and drops empty pieces, so the result starts and ends with exactly one slash:
// "api//v1/" gives "/api/v1/", and both "" and "///" give "/". Applying it twice changes nothing.
std::string NormalizeConfigBasePath(std::string_view base_path) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= base_path.size()) {
    auto next = base_path.find('/', pos);
    if (next == std::string_view::npos) next = base_path.size();
    if (next > pos) {
      out += '/';
      out += base_path.substr(pos, next - pos);
    }
    pos = next + 1;
  }
  return out + "/";
}

std::string RoutePrefix(std::string_view base_path) {
  std::string normal = NormalizeConfigBasePath(base_path);
  // There is always a last slash to remove. "/api/" gives "/api" and the root gives "", so a route
  // beginning with a slash can be appended directly.
  normal.pop_back();
  return normal;
}

Result<Config> ParseConfig(std::string_view yaml_text) {
  return ParseReading(ParseYaml(yaml_text));
}

Result<Config> ReadConfigFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno is read straight after the failed open, before another call can overwrite it.
    Error cause = Error::Plain(Sprintf("open %s: %s", path, SystemErrorText(errno)));
    return Fail(Error::Wrap(cause, "Error reading config file: %w"));
  }
  std::stringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    return Fail(Error::Wrap(Error::Plain(Sprintf("read %s: input/output error", path)),
                            "Error reading config file: %w"));
  }
  return ParseConfig(content.str());
}

// The first call decides: later calls return the same record and ignore their path. Threads that
// arrive during loading wait in call_once, and the reference stays valid until static objects are
// destroyed at exit.
const Config& LoadConfig(const std::string& path) {
  static std::once_flag once;
  static Config config;
  std::call_once(once, [&] {
    log::Std(Sprintf("Loading config from %s", path));
    auto loaded = ReadConfigFile(path);
    // The next line relies on log::Fatal not returning, as a failed Result holds no Config to move
    // from.
    if (!loaded) log::Fatal(loaded.error().Text());
    config = std::move(*loaded);
  });
  return config;
}

}  // namespace quorvel
