// The multipart/form-data bodies of the offline uploads: the input's first line is the request's
// Content-Type header, the rest its body, and the file is looked up by the name the upload
// handlers use ("file").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/form_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t line_end = input.find('\n');
  quorvel::http::Request request;
  request.method = "POST";
  request.headers.emplace("Content-Type", std::string(input.substr(0, line_end)));
  if (line_end != std::string_view::npos) request.body = std::string(input.substr(line_end + 1));
  (void)quorvel::http::FormFile(request, "file");
  return 0;
}
