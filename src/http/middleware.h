#pragma once

#include "http/router.h"

namespace quorvel::http {

// A failure escaping a handler is written with the call stack to standard error and answered with
// 500 and an empty body if nothing was answered yet.
void Recovery(Context& ctx, const std::function<void()>& next);

// After the handlers, writes every error they recorded to the application log with the request tag.
void ErrorLoggerMiddleware(Context& ctx, const std::function<void()>& next);

// Cross-origin policy: same-origin and origin-less requests pass untouched; an origin listed in the
// settings' `cors_origins` gets the CORS headers (its preflight is answered 204); any other origin
// is refused with 403. No origin is listed unless the configuration names it.
void Cors(Context& ctx, const std::function<void()>& next);

}  // namespace quorvel::http
