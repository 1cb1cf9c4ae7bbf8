/*
 * Creates a directory path from the top down by testing each longer prefix in turn: for "/a/b" it
 * skips the empty prefix, then handles "/a" and "/a/b". An empty path succeeds without touching
 * the disk.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/text.h"

namespace quorvel {

Result<void> MakeDirectories(const std::string& dir) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    auto next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    struct stat info{};
    if (::stat(partial.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode))
        return Fail(Error::Plain(Sprintf("mkdir %s: %s", partial, SystemErrorText(ENOTDIR))));
      continue;
    }
    // EEXIST counts as success because another process may create the directory after the stat
    // above.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Error::Plain(Sprintf("mkdir %s: %s", partial, SystemErrorText(errno))));
  }
  return {};
}

}  // namespace quorvel
