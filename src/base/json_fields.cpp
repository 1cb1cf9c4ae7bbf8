/*
 * Converts between JSON text, JSON trees and typed values. Outside text goes through
 * ParseUntrustedJson, which bounds nesting and value count before handing back a tree, while Parse
 * sets no such bounds but reports the parser's message. The Decode overloads then fill one field
 * each, returning nothing on success or a ReadError whose path the callers extend from the inside
 * out. In the other direction the Encode overloads make ordered trees, which Dump turns into text.
 */
#include "base/json_fields.h"

#include <limits>

#include "base/format.h"

namespace quorvel::json_fields {

namespace {

// nlohmann's own tree builder, stopped at the first value over the bound: a SAX handler that
// returns false ends the parse at once, before the rest of the text is turned into values.
class BoundedTreeBuilder {
 public:
  using Json = nlohmann::json;

  // The builder writes into `root` by reference, so `root` must outlive it. With exceptions off, a
  // syntax error comes back as false from the parse instead of being thrown.
  BoundedTreeBuilder(Json& root, std::size_t max_values)
      : builder_(root, /*allow_exceptions=*/false), left_(max_values) {}

  bool null() { return Take() && builder_.null(); }
  bool boolean(bool value) { return Take() && builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) {
    return Take() && builder_.number_integer(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return Take() && builder_.number_unsigned(value);
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return Take() && builder_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return Take() && builder_.string(value); }
  bool binary(Json::binary_t& value) { return Take() && builder_.binary(value); }
  bool start_object(std::size_t size) { return Take() && builder_.start_object(size); }
  // A key spends nothing, but the value after it does: `{"a":1}` costs two, the object and the
  // number.
  bool key(Json::string_t& value) { return builder_.key(value); }
  bool end_object() { return builder_.end_object(); }
  bool start_array(std::size_t size) { return Take() && builder_.start_array(size); }
  bool end_array() { return builder_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  // Runs before the wrapped builder, so a refused value is never stored. Exactly `max_values`
  // values pass: with a bound of 2, `[1,2]` spends both on the array and the 1, and the 2 ends the
  // parse.
  bool Take() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t left_;
};

}  // namespace

nlohmann::json ParseUntrustedJson(std::string_view text, int max_depth, std::size_t max_values) {
  // The depth is counted on the text first, outside strings, so that an absurdly nested input
  // never reaches the parser or the value's recursive destructor and writer.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escape covers one character only. In `"\"["` the escaped quote does not close the text,
      // so the bracket is not counted; in `"\\"` the second backslash is used up and the last
      // quote does close it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return nlohmann::json(nlohmann::json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      // Surplus closers can take the count below zero, but such text is not JSON and the parser
      // stops there.
      --depth;
    }
  }
  nlohmann::json value;
  BoundedTreeBuilder builder(value, max_values);
  if (!nlohmann::json::sax_parse(text, &builder)) {
    // `value` may hold a half-built tree at this point, so a fresh discarded value is returned in
    // its place.
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return value;
}
namespace {

using Json = nlohmann::json;

std::string_view KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number with a fraction or exponent";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    default:
      return "an unsupported value";
  }
}

}  // namespace

bool IsEmpty(const std::string& value) { return value.empty(); }
bool IsEmpty(std::int64_t value) { return value == 0; }
bool IsEmpty(bool value) { return !value; }

nlohmann::ordered_json Encode(const std::string& value) { return value; }
nlohmann::ordered_json Encode(std::int64_t value) { return value; }
nlohmann::ordered_json Encode(bool value) { return value; }
nlohmann::ordered_json Encode(const Time& value) { return FormatRFC3339(value); }
// A std::map-backed value iterates its keys sorted, so nested objects come out sorted as well.
nlohmann::ordered_json Encode(const Json& value) { return nlohmann::ordered_json(value); }

std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Called once per level as an error travels outwards. "id" becomes "[2].id", then "accounts[2].id"
// with no dot before the bracket, then "customer.accounts[2].id".
void ReadError::Prepend(std::string_view segment) {
  std::string prefix(segment);
  if (!path.empty() && path.front() != '[') prefix += '.';
  path.insert(0, prefix);
}

Error ReadError::ToError() const {
  if (path.empty()) return Error::Plain(what);
  return Error::Plain(Sprintf("cannot read %q: %s", path, what));
}

ReadError Mismatch(std::string_view expected, const Json& found) {
  return ReadError{{}, Sprintf("expected %s, found %s", expected, KindOf(found))};
}

ReadError TooDeep() { return ReadError{{}, Sprintf("nested more than %d levels deep", kMaxDepth)}; }

// Each array or object uses one level, even an empty one, and scalars use none: `[[1]]` fits in 2
// but not in 1.
bool NestedWithin(const Json& value, int remaining) {
  if (!value.is_structured()) return true;
  if (remaining <= 0) return false;
  for (const auto& element : value) {
    if (!NestedWithin(element, remaining - 1)) return false;
  }
  return true;
}

// A null leaves every kind of field at its empty value.
ReadResult Decode(const Json& value, std::string& out, int) {
  // Success without assigning: `out` ends up empty only because callers such as ReadRecord start
  // from a fresh value.
  if (value.is_null()) return {};
  if (!value.is_string()) return Mismatch("a string", value);
  out = value.get_ref<const std::string&>();
  return {};
}

ReadResult Decode(const Json& value, std::int64_t& out, int) {
  if (value.is_null()) return {};
  // The library's is_number_integer() is also true for unsigned numbers, and its parser stores
  // non-negative integers as unsigned, so this branch takes the negative ones and signed values
  // set by code.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 is refused; without the check the cast
    // would turn it negative. Integers too large even for 64 unsigned bits are parsed as floating
    // point and end in the mismatch below.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return ReadError{{}, Sprintf("integer %d overflows a signed 64-bit integer", unsigned_value)};
    }
    out = static_cast<std::int64_t>(unsigned_value);
    return {};
  }
  return Mismatch("an integer", value);
}

ReadResult Decode(const Json& value, bool& out, int) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return Mismatch("a boolean", value);
  out = value.get<bool>();
  return {};
}

ReadResult Decode(const Json& value, Time& out, int) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Mismatch("an RFC 3339 time string", value);
  auto parsed = ParseRFC3339(value.get_ref<const std::string&>());
  if (!parsed) return ReadError{{}, parsed.error().Text()};
  out = *parsed;
  return {};
}

ReadResult Decode(const Json& value, Json& out, int depth) {
  // Only the levels not yet used by the enclosing records and lists remain: at depth 998 a value
  // may nest two more. The check comes before the copy, which itself recurses. A null is copied as
  // null here.
  if (!NestedWithin(value, kMaxDepth - depth)) return TooDeep();
  out = value;
  return {};
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Besides parse errors, a number too large for a double ("1e999") throws out_of_range.
    // The library prefixes its messages with its own exception id, which tells an operator
    // nothing.
    std::string_view message = e.what();
    // "[json.exception.parse_error.101] parse error ..." is cut to start at "parse error".
    // Requiring the prefix keeps a "] " elsewhere in a message from cutting it.
    if (auto end = message.find("] ");
        message.starts_with("[json.exception") && end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
    // `message` points into the exception's own text, so it is copied before the handler ends.
    return Fail(Error::Plain(std::string(message)));
  }
}

}  // namespace quorvel::json_fields
