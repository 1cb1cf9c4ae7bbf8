// Query strings of the requests sent to the licensing service: parameters by key, sent in form
// encoding with the keys in ascending order.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvel::cloud {

// How a list becomes parameters: one parameter per element under the key (kRepeat), one parameter
// joined by a delimiter (kComma, kSpace, kSemicolon, kDelimited), one per element under "key[]"
// (kBrackets), or one per element under the key followed by its index (kNumbered).
enum class ListStyle { kRepeat, kComma, kSpace, kSemicolon, kDelimited, kBrackets, kNumbered };

// How a time becomes a parameter: RFC 3339 (kRfc3339), or whole seconds, milliseconds or
// nanoseconds since 1970-01-01 UTC.
enum class TimeStyle { kRfc3339, kUnix, kUnixMilli, kUnixNano };

class QueryValues {
 public:
  void Add(const std::string& key, std::string value);
  void AddList(const std::string& key, const std::vector<std::string>& values,
               ListStyle style = ListStyle::kRepeat, std::string_view delimiter = {});
  void AddTime(const std::string& key, const Time& value, TimeStyle style = TimeStyle::kRfc3339);

  // Form encoding, keys ascending, the values of one key in the order they were added.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& Params() const { return params_; }
  bool Empty() const { return params_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>> params_;
};

// The parameters of a record written as a JSON object (members left out when empty are already
// absent): texts as they are, numbers in decimal, booleans as "true"/"false", null as "", a list
// as one parameter per element under its key, a nested object under "scope[key]". Anything but an
// object fails with "query: Values() expects struct input. Got <kind>".
Result<QueryValues> Values(const nlohmann::ordered_json& record);

// Form encoding of one text: letters, digits and "-_.~" kept, a blank as "+", every other byte as
// %XX (upper-case hex).
std::string QueryEscape(std::string_view text);

}  // namespace quorvel::cloud
