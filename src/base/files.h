// File-system helpers shared by the log set-up and the database start-up.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvel {

// Like `mkdir -p`: creates `dir` and each missing ancestor with permission bits 0755 (less the
// umask). A path part that exists but is not a directory fails with "mkdir PART: Not a directory".
Result<void> MakeDirectories(const std::string& dir);

}  // namespace quorvel
