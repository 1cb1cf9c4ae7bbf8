// Small text helpers shared by the layers.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The text without white space at either end.
std::string_view TrimSpace(std::string_view text);

// The system's description of an error number, starting in lower case ("address already in use")
// so that it reads well inside a longer message.
std::string SystemErrorText(int error_number);

}  // namespace quorvel
