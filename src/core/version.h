#pragma once

#include <string_view>

namespace quorvel {

// The program's version: printed at start-up, answered by ping and health, and reported to the
// licensing service.
inline constexpr std::string_view kVersion = "v2.5.1";

}  // namespace quorvel
