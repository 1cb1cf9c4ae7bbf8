// A scope in which this thread must not wait on the database: a request is tried first on the
// transport's I/O thread, where it may be answered from the read caches. A statement or
// transaction asked for inside the scope fails at once (and marks the scope) instead of taking a
// pooled connection, and the request is then run again where it may wait.
#pragma once

#include <optional>

#include "base/error.h"

namespace quorvel::storage {

class MemoryOnlyScope {
 public:
  MemoryOnlyScope();
  ~MemoryOnlyScope();
  MemoryOnlyScope(const MemoryOnlyScope&) = delete;
  MemoryOnlyScope& operator=(const MemoryOnlyScope&) = delete;

  // Whether anything inside the scope asked for the database.
  bool NeededTheDatabase() const;

  // Asked where a statement or a transaction would begin: inside a scope it marks the scope and
  // gives the error to fail with at once; outside one, nothing.
  static std::optional<Error> Refuse();
  // Whether this thread is inside a scope that refused the database (what failed then is not
  // worth a log line: the request runs again).
  static bool Refused();
};

}  // namespace quorvel::storage
