/*
 * Parses a signed duration by summing number-and-unit pairs in nanoseconds, with the sign held
 * back until the end. Each pass of the loop strips one number and its unit from the front of the
 * text, and one bad pair rejects the whole text. The sum stays in floating point until a single
 * final rounding, so fractions of a unit carry through.
 */
#include "base/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorvel {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1.0}, {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9},
  };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" pass too. Other numbers without a unit fail at the
  // table lookup.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  long double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += scale * (text[i] - '0');
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Digits on one side of the dot are enough: ".5s" and "5.s" parse, ".s" does not.
    if (!digits) return std::nullopt;
    text.remove_prefix(i);
    std::size_t unit_length = 0;
    // The unit runs up to the next digit or dot, so "1m30s" splits into 1 m and 30 s: 60e9 + 30e9
    // = 90e9 ns.
    while (unit_length < text.size() && text[unit_length] != '.' &&
           (text[unit_length] < '0' || text[unit_length] > '9')) {
      ++unit_length;
    }
    std::string_view unit = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    bool known = false;
    for (const auto& [name, factor] : kUnits) {
      if (unit == name) {
        total += value * factor;
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  auto ns = static_cast<std::int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace quorvel
