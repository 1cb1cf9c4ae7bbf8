// The files of the built web console, embedded in the program at build time (a source generated
// from web/dist by cmake/EmbedFiles.cmake).
#pragma once

#include <span>
#include <string_view>

namespace quorvel::http {

struct EmbeddedFile {
  std::string_view name;  // relative to the console's build folder: "index.html", "assets/x.js"
  std::string_view content;
};

// Sorted by name; empty when the program was built without the console.
std::span<const EmbeddedFile> ConsoleFiles();

}  // namespace quorvel::http
