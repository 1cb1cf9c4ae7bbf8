/*
 * Turns a JSON record into the query string of a request. Values walks the members, AddMember
 * flattens nested objects into bracketed keys, and ScalarText makes text of the leaves. Everything
 * gathers unescaped in params_, whether it comes through Add, AddList or AddTime. Escaping happens
 * only in Encode, so callers add raw keys and values; text escaped beforehand would be encoded
 * twice.
 */
#include "cloud/query.h"

#include <chrono>

#include "base/format.h"
#include "base/text.h"

namespace quorvel::cloud {

void QueryValues::Add(const std::string& key, std::string value) {
  params_[key].push_back(std::move(value));
}

void QueryValues::AddList(const std::string& key, const std::vector<std::string>& values,
                          ListStyle style, std::string_view delimiter) {
  // An empty list adds no parameter; without this return the joined styles would add the key with
  // an empty value.
  if (values.empty()) return;
  std::string_view joiner;
  switch (style) {
    case ListStyle::kComma:
      joiner = ",";
      break;
    case ListStyle::kSpace:
      joiner = " ";
      break;
    case ListStyle::kSemicolon:
      joiner = ";";
      break;
    case ListStyle::kDelimited:
      joiner = delimiter;
      break;
    case ListStyle::kBrackets:
      for (const auto& value : values) Add(key + "[]", value);
      return;
    case ListStyle::kNumbered:
      // Numbering starts at 0: key "id" with the values a and b gives id0=a and id1=b.
      for (std::size_t i = 0; i < values.size(); ++i) Add(key + std::to_string(i), values[i]);
      return;
    case ListStyle::kRepeat:
      for (const auto& value : values) Add(key, value);
      return;
  }
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += joiner;
    joined += values[i];
  }
  Add(key, std::move(joined));
}

void QueryValues::AddTime(const std::string& key, const Time& value, TimeStyle style) {
  using namespace std::chrono;
  const auto since_epoch = value.ToSys().time_since_epoch();
  switch (style) {
    case TimeStyle::kUnix:
      // duration_cast cuts towards zero, so 1.9 seconds after the epoch is sent as 1.
      Add(key, std::to_string(duration_cast<seconds>(since_epoch).count()));
      return;
    case TimeStyle::kUnixMilli:
      Add(key, std::to_string(duration_cast<milliseconds>(since_epoch).count()));
      return;
    case TimeStyle::kUnixNano:
      Add(key, std::to_string(duration_cast<nanoseconds>(since_epoch).count()));
      return;
    case TimeStyle::kRfc3339:
      Add(key, FormatRFC3339(value));
      return;
  }
}

std::string QueryEscape(std::string_view text) { return PercentEncode(text, {}, BlankAs::kPlus); }

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [key, values] : params_) {
    for (const auto& value : values) {
      // A written pair holds at least "=", so a non-empty out means a pair precedes this one. With
      // b=[2] and a=[1, "x y"] the result is a=1&a=x+y&b=2.
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

namespace {

std::string ScalarText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "";
  return value.dump();  // numbers in decimal
}

void AddMember(QueryValues& out, const std::string& key, const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      // The key grows with each level: {"a":{"b":{"c":1}}} recurses with a[b], then a[b][c], and
      // adds a[b][c]=1. An empty object adds nothing.
      std::string nested = key;
      nested.append("[").append(name).append("]");
      AddMember(out, nested, member);
    }
  } else if (value.is_array()) {
    std::vector<std::string> texts;
    // Lists are not flattened further: an object or list inside one is sent as its JSON text.
    for (const auto& element : value) texts.push_back(ScalarText(element));
    out.AddList(key, texts);
  } else {
    out.Add(key, ScalarText(value));
  }
}

}  // namespace

Result<QueryValues> Values(const nlohmann::ordered_json& record) {
  QueryValues out;
  // A null record is a valid request without parameters, not a failure.
  if (record.is_null()) return out;
  if (!record.is_object())
    return Fail(
        Error::Plain(Sprintf("query: Values() expects struct input. Got %s", record.type_name())));
  for (const auto& [key, value] : record.items()) AddMember(out, key, value);
  return out;
}

}  // namespace quorvel::cloud
