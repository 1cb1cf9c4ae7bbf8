// The database error of the storage layer; like every structured error of storage it records the
// call stack where it was made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvel::storage {

// `database_error`, status 500.
inline Error DbError(std::string message, std::optional<Error> inner = std::nullopt) {
  return TracedError(500, codes::kDatabaseError, std::move(message), std::move(inner));
}

}  // namespace quorvel::storage
