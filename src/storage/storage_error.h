// The structured errors of the storage layer: each records the call stack where it was made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvel::storage {

inline Error StorageError(int status, std::string_view code, std::string message,
                          std::optional<Error> inner = std::nullopt) {
  Error error(status, code, std::move(message), nullptr, std::move(inner));
  error.WithStack();
  return error;
}

// `database_error`, status 500.
inline Error DbError(std::string message, std::optional<Error> inner = std::nullopt) {
  return StorageError(500, codes::kDatabaseError, std::move(message), std::move(inner));
}

}  // namespace quorvel::storage
