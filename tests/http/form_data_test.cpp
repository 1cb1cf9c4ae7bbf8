// Reading the uploaded file out of multipart/form-data bodies, which come from anyone.
#include "http/form_data.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::http {
namespace {

// Checks FormFile against a table of hand-written requests, asking each time for the part named
// "file". Each row supplies a Content-Type and a raw body, which Make turns into a POST request in
// memory, so no server or socket is involved. The rows cover bodies whose content must come back
// byte for byte, and ones that are malformed, cut short or lack such a part, which must yield no
// value.
Request Make(const std::string& content_type, const std::string& body) {
  Request request;
  request.method = "POST";
  request.path = "/upload";
  // An empty string leaves the header out altogether, so the "no content type" row tests a missing
  // header, not one with an empty value.
  if (!content_type.empty()) request.headers.emplace("Content-Type", content_type);
  request.body = body;
  return request;
}

// In the body each delimiter is this boundary with two dashes in front, "--XyZ", and the last one
// has two more behind it, "--XyZ--".
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

TEST(FormFileTest, FindsThePartByItsNameAndKeepsItsBytes) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    // An empty string and nullopt are different results: a part with no content was found, whereas
    // nullopt means there was no usable part.
    std::optional<std::string> expected;
  };
  // The line break before a delimiter belongs to the delimiter, not to the content:
  // "QUJD\r\nREVG\r\n--XyZ--" gives "QUJD\r\nREVG", with the inner break kept. The row with 71
  // letters is one past the 70 characters that multipart allows for a boundary.
  const Case cases[] = {
      {"one part", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nQUJD\r\nREVG\r\n--XyZ--\r\n",
       "QUJD\r\nREVG"},
      {"after another part, boundary quoted, type in capitals",
       "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"XyZ\"",
       "--XyZ\r\ncontent-disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=file\r\n\r\ndata\r\n--XyZ--",
       "data"},
      {"after a preamble", kType,
       "ignored preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n"
       "x\r\n--XyZ--\r\n",
       "x"},
      {"a file name holding quotes and semicolons", kType,
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a;name=\\\"x\\\".txt\"; "
       "name=\"file\"\r\n\r\nbody\r\n--XyZ--\r\n",
       "body"},
      {"a boundary inside the content without a line break before it", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\na--XyZb\r\n--XyZ--\r\n",
       "a--XyZb"},
      {"an empty file", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n\r\n--XyZ--\r\n", ""},
      {"no part named file", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\nx\r\n--XyZ--\r\n",
       std::nullopt},
      {"a part without headers", kType, "--XyZ\r\n\r\nx\r\n--XyZ--\r\n", std::nullopt},
      {"not multipart", "application/json", R"({"file":"x"})", std::nullopt},
      {"no content type", "",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--XyZ--\r\n",
       std::nullopt},
      {"no boundary", "multipart/form-data",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--XyZ--\r\n",
       std::nullopt},
      {"a boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'),
       "--" + std::string(71, 'b') +
           "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--" +
           std::string(71, 'b') + "--\r\n",
       std::nullopt},
      {"a quote left open", "multipart/form-data; boundary=\"XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--XyZ--\r\n",
       std::nullopt},
      {"the content never ends", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx", std::nullopt},
      {"the headers never end", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"",
       std::nullopt},
      {"only the closing boundary", kType, "--XyZ--\r\n", std::nullopt},
      {"an empty body", kType, "", std::nullopt},
      {"not form data", kType,
       "--XyZ\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nx\r\n--XyZ--\r\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A failed expectation does not stop the loop, so the remaining rows still run, and the row's
    // name in the message tells which one failed.
    EXPECT_EQ(FormFile(Make(c.content_type, c.body), "file"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::http
