// Records written to and read from JSON through one list of their fields.
//
// A record type is made readable and writable by a `Describe` function found by argument-dependent
// lookup (declare it in the record's namespace), which names each field in JSON order:
//
//   void Describe(json_fields::RecordOf<Point> auto& r, auto& field) {
//     field("x", r.X);
//     field("label", r.Label, json_fields::kOmitEmpty);
//   }
//
// The same description drives writing (a const record and a writer) and reading (a mutable record
// and a reader). Field types: std::string, std::int64_t, bool, Time, nlohmann::json, described
// records, and std::optional, std::shared_ptr, std::vector and std::map<std::string, T> of those.
//
// Rules: keys are written in field order; a field marked kOmitEmpty is left out when it holds its
// empty value (an absent optional, 0, false, an empty text, list or map; a present optional is
// written even when what it holds is empty); an absent optional or null pointer is otherwise
// written as null. Lists and maps held in std::optional tell "never set" (written null) from "set
// but empty" (written [] or {}). Maps and nlohmann::json objects are written with sorted keys.
// On reading, unknown keys are dropped, missing keys and nulls leave the empty value, a null list
// element that is a std::shared_ptr is left out (a null element held by value reads as an empty
// one), and a value of the wrong JSON type (a text where an integer belongs, a fraction where an
// integer belongs, ...) makes the whole input unreadable, with a plain error naming where.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvel::json_fields {

// Outside JSON (request bodies, token segments) nests no deeper than this; the deepest document
// the server reads itself nests about six levels.
inline constexpr int kMaxJsonDepth = 32;

// Values allowed in one piece of outside JSON by default (every object, array, text, number,
// boolean and null counts one; keys do not). A value takes tens of bytes in memory for the few
// bytes of text that make it (`{}` is two), so a body's tree can otherwise cost a hundred times
// its size; request bodies hold a few dozen values.
inline constexpr std::size_t kMaxJsonValues = 10'000;
// For inputs whose size is bounded some other way and that may hold many values (the licensing
// service's answers, offline licence files).
inline constexpr std::size_t kUnboundedJsonValues = std::numeric_limits<std::size_t>::max();

// Parses text that comes from outside: a discarded value (is_discarded()) when it is not JSON,
// when its arrays and objects nest deeper than `max_depth`, or when it holds more than
// `max_values` values (the parse stops at the first one over).
nlohmann::json ParseUntrustedJson(std::string_view text, int max_depth = kMaxJsonDepth,
                                  std::size_t max_values = kMaxJsonValues);

// Marks a field that is left out of the JSON when it holds its empty value.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty;

// Nesting allowed in one input (records, lists and nlohmann::json values together). Inputs come
// from peers and uploaded files; a bound keeps a hostile one from exhausting the stack of the
// recursive reader and writer.
inline constexpr int kMaxDepth = 1000;

// Constrains a Describe function to one record type, const (writing) or not (reading).
template <typename Record, typename T>
concept RecordOf = std::same_as<std::remove_const_t<Record>, T>;

template <typename T>
concept Described =
    requires(T& record, void (*field)(std::string_view, int&)) { Describe(record, field); };

// Writing.

bool IsEmpty(const std::string& value);
bool IsEmpty(std::int64_t value);
bool IsEmpty(bool value);
template <typename T>
bool IsEmpty(const std::optional<T>& value) {
  return !value.has_value();
}
template <typename T>
bool IsEmpty(const std::vector<T>& value) {
  return value.empty();
}
template <typename K, typename V>
bool IsEmpty(const std::map<K, V>& value) {
  return value.empty();
}

nlohmann::ordered_json Encode(const std::string& value);
nlohmann::ordered_json Encode(std::int64_t value);
nlohmann::ordered_json Encode(bool value);
nlohmann::ordered_json Encode(const Time& value);  // RFC 3339
nlohmann::ordered_json Encode(const nlohmann::json& value);
template <typename T>
nlohmann::ordered_json Encode(const std::optional<T>& value);
template <typename T>
nlohmann::ordered_json Encode(const std::shared_ptr<T>& value);
template <typename T>
nlohmann::ordered_json Encode(const std::vector<T>& value);
template <typename T>
nlohmann::ordered_json Encode(const std::map<std::string, T>& value);
template <Described T>
nlohmann::ordered_json Encode(const T& record);

// Compact JSON text. Texts set by code may hold invalid UTF-8: it is written as U+FFFD rather
// than failing.
std::string Dump(const nlohmann::ordered_json& value);

class Writer {
 public:
  template <typename T>
  void operator()(std::string_view key, const T& value) {
    // Keys are unique by construction, so append instead of ordered_json's linear key lookup.
    object_.emplace_back(std::string(key), Encode(value));
  }
  template <typename T>
  void operator()(std::string_view key, const T& value, OmitEmpty) {
    if (!IsEmpty(value)) (*this)(key, value);
  }
  nlohmann::ordered_json Take() { return nlohmann::ordered_json(std::move(object_)); }

 private:
  nlohmann::ordered_json::object_t object_;
};

template <typename T>
nlohmann::ordered_json Encode(const std::optional<T>& value) {
  return value ? Encode(*value) : nlohmann::ordered_json(nullptr);
}

template <typename T>
nlohmann::ordered_json Encode(const std::shared_ptr<T>& value) {
  return value ? Encode(*value) : nlohmann::ordered_json(nullptr);
}

template <typename T>
nlohmann::ordered_json Encode(const std::vector<T>& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& element : value) out.push_back(Encode(element));
  return out;
}

template <typename T>
nlohmann::ordered_json Encode(const std::map<std::string, T>& value) {
  nlohmann::ordered_json::object_t out;
  for (const auto& [key, element] : value) out.emplace_back(key, Encode(element));
  return nlohmann::ordered_json(std::move(out));
}

template <Described T>
nlohmann::ordered_json Encode(const T& record) {
  Writer writer;
  Describe(record, writer);
  return writer.Take();
}

// Reading. A failure names where in the input it happened and what was wrong there.

struct ReadError {
  std::string path;  // "customer.accounts[2].id"; empty at the top level
  std::string what;

  void Prepend(std::string_view segment);
  // Plain: `cannot read "path": what`, or `what` alone at the top level.
  Error ToError() const;
};

using ReadResult = std::optional<ReadError>;  // nothing on success

ReadError Mismatch(std::string_view expected, const nlohmann::json& found);
ReadError TooDeep();
// Looks at most `remaining` levels down, so the check itself cannot exhaust the stack.
bool NestedWithin(const nlohmann::json& value, int remaining);

ReadResult Decode(const nlohmann::json& value, std::string& out, int depth);
ReadResult Decode(const nlohmann::json& value, std::int64_t& out, int depth);
ReadResult Decode(const nlohmann::json& value, bool& out, int depth);
ReadResult Decode(const nlohmann::json& value, Time& out, int depth);
ReadResult Decode(const nlohmann::json& value, nlohmann::json& out, int depth);
template <typename T>
ReadResult Decode(const nlohmann::json& value, std::optional<T>& out, int depth);
template <typename T>
ReadResult Decode(const nlohmann::json& value, std::shared_ptr<T>& out, int depth);
template <typename T>
ReadResult Decode(const nlohmann::json& value, std::vector<T>& out, int depth);
template <typename T>
ReadResult Decode(const nlohmann::json& value, std::map<std::string, T>& out, int depth);
template <Described T>
ReadResult Decode(const nlohmann::json& value, T& record, int depth);

class Reader {
 public:
  Reader(const nlohmann::json& object, int depth) : object_(object), depth_(depth) {}

  template <typename T>
  void operator()(std::string_view key, T& value, OmitEmpty) {
    (*this)(key, value);
  }
  template <typename T>
  void operator()(std::string_view key, T& value) {
    if (error_) return;
    auto found = object_.find(key);
    if (found == object_.end()) return;  // a missing key leaves the empty value
    error_ = Decode(*found, value, depth_);
    if (error_) error_->Prepend(key);
  }
  ReadResult TakeError() { return std::move(error_); }

 private:
  const nlohmann::json& object_;
  int depth_;
  ReadResult error_;
};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
ReadResult Decode(const nlohmann::json& value, std::optional<T>& out, int depth) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T decoded{};
  if (auto error = Decode(value, decoded, depth)) return error;
  out = std::move(decoded);
  return {};
}

template <typename T>
ReadResult Decode(const nlohmann::json& value, std::shared_ptr<T>& out, int depth) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto decoded = std::make_shared<T>();
  if (auto error = Decode(value, *decoded, depth)) return error;
  out = std::move(decoded);
  return {};
}

template <typename T>
ReadResult Decode(const nlohmann::json& value, std::vector<T>& out, int depth) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Mismatch("an array", value);
  if (depth >= kMaxDepth) return TooDeep();
  std::vector<T> decoded;
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A null shared reference would fault the first caller that looks the elements up, and
    // carries nothing: leave it out.
    if constexpr (IsSharedPtr<T>::value) {
      if (value[i].is_null()) continue;
    }
    T element{};
    if (auto error = Decode(value[i], element, depth + 1)) {
      error->Prepend("[" + std::to_string(i) + "]");
      return error;
    }
    decoded.push_back(std::move(element));
  }
  out = std::move(decoded);
  return {};
}

template <typename T>
ReadResult Decode(const nlohmann::json& value, std::map<std::string, T>& out, int depth) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Mismatch("an object", value);
  if (depth >= kMaxDepth) return TooDeep();
  std::map<std::string, T> decoded;
  for (const auto& [key, element] : value.items()) {
    T decoded_element{};
    if (auto error = Decode(element, decoded_element, depth + 1)) {
      error->Prepend(key.empty() ? std::string("\"\"") : key);
      return error;
    }
    decoded.emplace(key, std::move(decoded_element));
  }
  out = std::move(decoded);
  return {};
}

template <Described T>
ReadResult Decode(const nlohmann::json& value, T& record, int depth) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Mismatch("an object", value);
  if (depth >= kMaxDepth) return TooDeep();
  Reader reader(value, depth + 1);
  Describe(record, reader);
  return reader.TakeError();
}

// A record read from a whole input, which must be an object: a bare null is no record either.
template <Described T>
Result<T> ReadRecord(const nlohmann::json& value) {
  if (!value.is_object()) return Fail(Mismatch("a JSON object", value).ToError());
  T record{};
  if (auto error = Decode(value, record, 0)) return Fail(error->ToError());
  return record;
}

// As ReadRecord; `out` is left as it was on failure.
template <Described T>
Result<void> ReadRecordInto(const nlohmann::json& value, T& out) {
  auto read = ReadRecord<T>(value);
  if (!read) return Fail(read.error());
  out = std::move(*read);
  return {};
}

// Parses JSON text; the error is plain and its text is the parser's message.
Result<nlohmann::json> Parse(std::string_view text);

// A record's compact JSON text, and a record read from JSON text.
template <Described T>
std::string Marshal(const T& record) {
  return Dump(Encode(record));
}
template <Described T>
Result<T> Unmarshal(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  return ReadRecord<T>(*parsed);
}

}  // namespace quorvel::json_fields
