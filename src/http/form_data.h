// Reading uploaded files from multipart/form-data request bodies (RFC 7578). Bodies are untrusted:
// anything malformed is simply no file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace quorvel::http {

// The content of the first part named `name`, or nothing when the request is not a well-formed
// multipart/form-data body or has no such part.
std::optional<std::string> FormFile(const Request& request, std::string_view name);

}  // namespace quorvel::http
