/*
 * Gives handlers their view of a request and their means of answering it. Lookups read headers,
 * cookies, query values and route parameters, returning copies and treating a missing name as an
 * ordinary result. Answers are built in the response held by the context: the JSON overloads go
 * through Content, which sets status, body and content type together. The error helpers sit on top
 * of these and turn an Error into a JSON answer, with Refuse and AnswerFailed recording it in the
 * context first.
 */
#include "http/context.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/log.h"
#include "base/text.h"

namespace quorvel::http {

// Names match when neither orders before the other, so "Host" and "host" are the same key. The
// casts matter because tolower is undefined for negative char values.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// An absent header and an empty one both come back as an empty string.
std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Searches every Cookie header in turn and returns the first match. The name is compared with
// case, and one pair of enclosing quotes is removed, so token="abc" gives abc.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto [first, last] = headers.equal_range(std::string("Cookie"));
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      // Advance before the checks below, since their continue would otherwise see the same pair
      // forever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

void Response::SetHeader(std::string name, std::string value) {
  // A CR, LF or NUL would end the header early and let the rest pose as headers of its own.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos) {
    log::Std(Sprintf("refused response header %q: its name or value holds CR, LF or NUL", name));
    return;
  }
  // A repeated name overwrites the earlier value instead of adding a second header.
  auto it = headers.find(name);
  if (it != headers.end()) {
    it->second = std::move(value);
  } else {
    headers.emplace(std::move(name), std::move(value));
  }
}

// Texts that are not valid UTF-8 (a path with %FF in it, say) are written with U+FFFD in place of
// the bad bytes rather than failing the answer.
void Response::Json(int code, const nlohmann::json& value) {
  Content(code, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          "application/json; charset=utf-8");
}

void Response::Json(int code, const nlohmann::ordered_json& value) {
  Content(code, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
          "application/json; charset=utf-8");
}

void Response::Content(int code, std::string content, std::string content_type) {
  status = code;
  body = std::move(content);
  SetHeader("Content-Type", std::move(content_type));
}

// Headers already set stay in place, so a 304 still carries its ETag.
void Response::Empty(int code) {
  status = code;
  body.clear();
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

// Splits on the raw '&' and '=' before decoding, so an encoded separator stays data: in
// "a=1%262&b=3", a is "1&2". The first match wins.
std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return {};
}

// Only a structured error shows its code and text to the client; for others the text goes to the
// log and the client gets a generic 500.
void RespondError(Context& ctx, const Error& error) {
  if (error.IsStructured()) {
    ctx.response().Json(
        400, nlohmann::json{{"code", error.Code()}, {"message", error.Text()}, {"status", 400}});
    return;
  }
  log::Std("internal server error: " + error.Text());
  ctx.response().Json(500, nlohmann::json{{"message", "internal server error"}, {"status", 500}});
}

void Refuse(Context& ctx, const Error& error) {
  ctx.RecordError(error);
  RespondError(ctx, error);
}

void AnswerFailed(Context& ctx, std::string_view title, const Error& error) {
  ctx.RecordError(error);
  ctx.response().Json(500, nlohmann::json{{"error", title}, {"message", error.Text()}});
}

// On failure the 400 is already written, so the caller should just return.
std::optional<std::int64_t> GetIDParam(Context& ctx) {
  std::string text = ctx.Param("id");
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars accepts no '+' and stops quietly at the first non-digit, hence the sign handling
  // and this check; "+-5" and "12a" fail here.
  bool valid =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  std::int64_t id = 0;
  if (valid) {
    // Parsing with the sign keeps the whole signed range, the minimum included.
    std::string signed_digits(negative ? 1 : 0, '-');
    signed_digits.append(digits);
    auto [end, ec] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), id);
    // Catches overflow: 9223372036854775808 is refused, while the same digits after '-' fit.
    valid = ec == std::errc() && end == signed_digits.data() + signed_digits.size();
  }
  if (!valid) {
    ctx.response().Json(
        400, nlohmann::json{{"message", "invalid product/bundle license ID"}, {"status", "error"}});
    return std::nullopt;
  }
  return id;
}

}  // namespace quorvel::http
