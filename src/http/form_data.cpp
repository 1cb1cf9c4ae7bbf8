/*
 * Finds one uploaded file in a multipart/form-data body that is already fully in memory. FormFile
 * takes the boundary from the Content-Type header, then walks the body from boundary to boundary
 * and asks PartName for the name of each part until one matches. ParseHeaderValue serves both the
 * request's Content-Type and a part's Content-Disposition. Parts are cut out as views of the
 * request body, and only the content of the matching one is copied.
 */
#include "http/form_data.h"

#include <cctype>
#include <utility>
#include <vector>

namespace quorvel::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 2046: a boundary has 1 to 70 characters.
constexpr std::size_t kMaxBoundary = 70;

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so each byte goes through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of a header such as `form-data; name="file"; filename="a;b.txt"`: its first item and
// its parameters (names lower-cased, quoted values unquoted). Nothing when a quote is left open.
struct HeaderValue {
  std::string item;
  std::vector<std::pair<std::string, std::string>> params;
};

std::optional<HeaderValue> ParseHeaderValue(std::string_view text) {
  HeaderValue out;
  std::size_t pos = text.find(';');
  out.item = Lower(Trim(text.substr(0, pos)));
  while (pos != std::string_view::npos && pos < text.size()) {
    ++pos;  // past ';'
    const std::size_t equals = text.find('=', pos);
    const std::size_t next_semicolon = text.find(';', pos);
    // When no semicolon follows, next_semicolon is npos, the largest value, so the last parameter
    // passes this test. In `a; b; c=1` the scan at b finds the "=" beyond the next semicolon and
    // skips b.
    if (equals == std::string_view::npos || equals > next_semicolon) {
      // A parameter without a value: skipped.
      pos = next_semicolon;
      continue;
    }
    std::string name = Lower(Trim(text.substr(pos, equals - pos)));
    std::size_t value_start = equals + 1;
    while (value_start < text.size() && (text[value_start] == ' ' || text[value_start] == '\t'))
      ++value_start;
    std::string value;
    if (value_start < text.size() && text[value_start] == '"') {
      std::size_t i = value_start + 1;
      bool closed = false;
      for (; i < text.size(); ++i) {
        // A backslash takes the next character literally: `"a\"b"` gives a"b, and the inner quote
        // does not end the value.
        if (text[i] == '\\' && i + 1 < text.size()) {
          value += text[++i];
        } else if (text[i] == '"') {
          closed = true;
          break;
        } else {
          value += text[i];
        }
      }
      if (!closed) return std::nullopt;
      // The search starts after the closing quote, so a semicolon inside the quotes does not start
      // a new parameter.
      pos = text.find(';', i + 1);
    } else {
      pos = text.find(';', value_start);
      value = std::string(Trim(text.substr(value_start, pos - value_start)));
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// When a parameter is repeated, the first one wins.
std::optional<std::string> Param(const HeaderValue& value, std::string_view name) {
  for (const auto& [key, text] : value.params)
    if (key == name) return text;
  return std::nullopt;
}

// The part's name from its headers block (lines without the final empty one).
std::optional<std::string> PartName(std::string_view headers) {
  while (!headers.empty()) {
    const std::size_t end = headers.find(kCrlf);
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The first Content-Disposition line decides. Other headers are passed over, but a line
    // without a colon before it ends the search with no name.
    if (Lower(Trim(line.substr(0, colon))) != "content-disposition") continue;
    auto value = ParseHeaderValue(line.substr(colon + 1));
    if (!value || value->item != "form-data") return std::nullopt;
    return Param(*value, "name");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FormFile(const Request& request, std::string_view name) {
  auto content_type = ParseHeaderValue(request.Header("Content-Type"));
  if (!content_type || content_type->item != "multipart/form-data") return std::nullopt;
  auto boundary = Param(*content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;

  const std::string_view body = request.body;
  const std::string dash_boundary = "--" + *boundary;
  const std::string delimiter = std::string(kCrlf) + dash_boundary;
  // The first boundary opens the body, or ends a preamble.
  std::size_t pos = 0;
  if (!body.starts_with(dash_boundary)) {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    // The match begins at the line break. Stepping over it puts pos on the dashes, where each
    // round of the loop expects it.
    pos += kCrlf.size();
  }
  while (true) {
    pos += dash_boundary.size();
    if (body.substr(pos, 2) == "--") return std::nullopt;  // the closing boundary
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != kCrlf) return std::nullopt;
    pos += kCrlf.size();

    std::string_view headers;
    // Here the blank line follows the boundary at once. Searching for "\r\n\r\n" instead could run
    // on into a later part.
    if (body.substr(pos, 2) == kCrlf) {
      pos += kCrlf.size();  // a part without headers
    } else {
      const std::size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) return std::nullopt;
      headers = body.substr(pos, end - pos);
      pos = end + 4;
    }
    // The line break before a boundary belongs to the boundary, not to the file. A last part with
    // no boundary after it yields nothing.
    const std::size_t next = body.find(delimiter, pos);
    if (next == std::string_view::npos) return std::nullopt;
    if (auto part = PartName(headers); part && *part == name)
      return std::string(body.substr(pos, next - pos));
    pos = next + kCrlf.size();
  }
}

}  // namespace quorvel::http
