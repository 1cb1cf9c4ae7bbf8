#pragma once

#include <string>
#include <vector>

namespace quorvel {

// The call stack at the point where it was captured. Capturing only records return addresses;
// the text is produced when it is asked for, since it is read only by verbose logs.
class StackTrace {
 public:
  StackTrace() = default;
  static StackTrace Capture(int skip_frames = 1);

  bool Empty() const { return frames_.empty(); }
  std::string ToString() const;

 private:
  std::vector<void*> frames_;
};

}  // namespace quorvel
