/*
 * Parses a request body once and checks the types of the named keys, so that handlers can then
 * read single values without handling JSON exceptions. ReadBody rejects the whole body on the
 * first mismatch; Text, Integer and Boolean repeat the type test and so also work on keys that
 * were not listed.
 */
#include "http/request_body.h"

#include <limits>

#include "base/json_fields.h"
#include "base/time.h"

namespace quorvel::http {
namespace {

// Treats null like an absent key. The pointer leads into `body` and is valid only while that lives
// unchanged.
const nlohmann::json* Present(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && !it->is_null() ? &*it : nullptr;
}

bool FitsInt64(const nlohmann::json& value) {
  // The parser stores non-negative integers as unsigned, so the upper bound needs its own test:
  // 9223372036854775807 passes and 9223372036854775808 does not. Fractions, and integers too large
  // for 64 bits, are held as floating point and fail below.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

}  // namespace

std::optional<nlohmann::json> ReadBody(const Context& ctx, const BodyKeys& keys) {
  nlohmann::json body = json_fields::ParseUntrustedJson(ctx.request().body);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  for (const char* key : keys.texts) {
    if (auto* value = Present(body, key); value != nullptr && !value->is_string()) {
      return std::nullopt;
    }
  }
  for (const char* key : keys.integers) {
    if (auto* value = Present(body, key); value != nullptr && !FitsInt64(*value)) {
      return std::nullopt;
    }
  }
  for (const char* key : keys.times) {
    if (auto* value = Present(body, key);
        value != nullptr && (!value->is_string() || !ParseRFC3339(value->get<std::string>()))) {
      return std::nullopt;
    }
  }
  for (const char* key : keys.booleans) {
    if (auto* value = Present(body, key); value != nullptr && !value->is_boolean()) {
      return std::nullopt;
    }
  }
  return body;
}

// A value of another type also gives "", so a caller cannot tell it from an absent key.
std::string Text(const nlohmann::json& body, const char* key) {
  auto* value = Present(body, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::int64_t> Integer(const nlohmann::json& body, const char* key) {
  auto* value = Present(body, key);
  if (value == nullptr || !FitsInt64(*value)) return std::nullopt;
  return value->get<std::int64_t>();
}

std::optional<bool> Boolean(const nlohmann::json& body, const char* key) {
  auto* value = Present(body, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace quorvel::http
