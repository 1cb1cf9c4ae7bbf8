#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quorvel {

// Parses a duration text such as "300ms", "-1.5h" or "1m30s" (units ns, us, µs, ms, s, m, h; "0"
// alone is allowed). Empty, malformed or out-of-range texts give nothing.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quorvel
