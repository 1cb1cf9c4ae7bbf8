#pragma once

#include "http/router.h"

namespace quorvel::http {

// A failure escaping a handler is written with the call stack to standard error and answered with
// 500 and an empty body if nothing was answered yet.
void Recovery(Context& ctx, const std::function<void()>& next);

// After the handlers, writes every error they recorded to the application log with the request tag.
void ErrorLoggerMiddleware(Context& ctx, const std::function<void()>& next);

// The console's development origin is the one foreign origin allowed.
inline constexpr std::string_view kAllowedOrigin = "http://localhost:5173";

// Cross-origin policy: same-origin and origin-less requests pass untouched; the allowed origin
// gets the CORS headers (its preflight is answered 204); any other origin is refused with 403.
void Cors(Context& ctx, const std::function<void()>& next);

}  // namespace quorvel::http
