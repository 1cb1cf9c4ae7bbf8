// Negation of 64-bit whole numbers without overflow: the minimum has no positive counterpart.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quorvel {

// -value, held to the range: the negation of the minimum, which does not fit, is the maximum.
constexpr std::int64_t SaturatingNegate(std::int64_t value) {
  return value == std::numeric_limits<std::int64_t>::min()
             ? std::numeric_limits<std::int64_t>::max()
             : -value;
}

// The negative number whose magnitude is `magnitude` (as read after a minus sign), which may be
// one more than the maximum: that of the minimum. None when the magnitude is larger still.
constexpr std::optional<std::int64_t> NegativeOfMagnitude(std::uint64_t magnitude) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace quorvel
