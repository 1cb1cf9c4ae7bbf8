// printf-style formatting with the verbs the server's message texts use: %s and %v (the value's
// text), %d (an integer), %q (a double-quoted, escaped text), %w (an error's text) and %%.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quorvel {

class Error;

using FormatArg = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

// Quoting: double quotes, with backslash, quote and control characters escaped.
std::string Quote(std::string_view text);

namespace detail {
std::string_view ErrorText(const Error& error);

template <typename T>
FormatArg ToFormatArg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_enum_v<T> || std::signed_integral<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::unsigned_integral<T>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::floating_point<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_base_of_v<Error, T>) {
    return ErrorText(value);
  } else {
    return std::string_view(value);
  }
}
}  // namespace detail

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg converted[] = {detail::ToFormatArg(args)..., FormatArg(false)};
  return FormatArgs(format, std::span<const FormatArg>(converted, sizeof...(Args)));
}

}  // namespace quorvel
