// Reading JSON request bodies from clients: every body is untrusted text.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/context.h"

namespace quorvel::http {

// The keys a body may carry, by type. A key that is absent or null is always accepted.
struct BodyKeys {
  std::initializer_list<const char*> texts = {};
  std::initializer_list<const char*> integers = {};  // within the signed 64-bit range
  std::initializer_list<const char*> times = {};     // RFC 3339 texts
  std::initializer_list<const char*> booleans = {};
};

// The body as a JSON object whose keys have the types `keys` gives them (other keys are ignored),
// or nothing when it is not such an object (not JSON, nested too deep, a key of the wrong type, a
// number out of range).
std::optional<nlohmann::json> ReadBody(const Context& ctx, const BodyKeys& keys);

// The text at `key`, or "" when it is absent or null.
std::string Text(const nlohmann::json& body, const char* key);
// The integer at `key`, absent when it is absent or null.
std::optional<std::int64_t> Integer(const nlohmann::json& body, const char* key);
// The boolean at `key`, absent when it is absent or null.
std::optional<bool> Boolean(const nlohmann::json& body, const char* key);

}  // namespace quorvel::http
