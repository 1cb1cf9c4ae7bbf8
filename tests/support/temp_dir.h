// A temporary folder that is removed with everything in it when the object goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("quorvel-" + name + "-XXXXXX")).string();
    // mkdtemp fills in the six X's in place, so the pattern must be a writable string; path_
    // copies the finished name before the pattern goes.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

  void Write(const std::string& relative, const std::string& content) const {
    auto file = path_ / relative;
    // Lets `relative` name a nested file such as "a/b.txt"; folders already there are left alone.
    std::filesystem::create_directories(file.parent_path());
    // The unnamed stream closes at the end of this statement, so a Read that follows sees the
    // content.
    std::ofstream(file) << content;
  }
  // A file that cannot be opened reads as an empty string, just like an empty one.
  std::string Read(const std::string& relative) const {
    std::ifstream in(path_ / relative);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::testing
