// The date and time of the licensing service's licence answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace quorvel::license {

// The `date` of the service's licence answers, sent as "Tue Mar 05 2024 14:07:09 GMT+0100" (the day
// of the month with two digits, or with one); written back as RFC 3339 like every other time.
struct CustomTime : Time {};

// Reads the raw JSON value (quotes included, as it stands in the answer). Anything that is not
// such a string, JSON null included, fails with "failed to parse time: ..." (a plain error).
Result<CustomTime> UnmarshalCustomTime(std::string_view raw_json);
Result<CustomTime> CustomTimeFromJson(const nlohmann::json& value);
std::string MarshalCustomTime(const CustomTime& time);  // the JSON text, quotes included
nlohmann::json CustomTimeToJson(const CustomTime& time);

}  // namespace quorvel::license
