/*
 * Three wrappers around the rest of a request, which each of them receives as `next`. Recovery
 * turns an exception thrown further in into a report and a 500, ErrorLoggerMiddleware lets the
 * rest finish before it logs, and Cors decides first whether to go on at all. Recovery catches
 * only what runs inside its own `next`, so a middleware placed ahead of it in the chain is not
 * covered.
 */
#include "http/middleware.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/log.h"
#include "base/stack_trace.h"
#include "storage/memory_only.h"

namespace quorvel::http {
namespace {

void ReportEscaped(const Context& ctx, std::string_view what) {
  std::string text = log::TimePrefix() + "[Recovery] failure escaped the handler of " + ctx.Tag() +
                     ": " + std::string(what) + "\n" + StackTrace::Capture(2).ToString() + "\n";
  // One write of the finished text keeps a report in one piece when several threads fail at once.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Recovery(Context& ctx, const std::function<void()>& next) {
  try {
    next();
    return;
  } catch (const std::exception& e) {
    ReportEscaped(ctx, e.what());
  } catch (...) {
    ReportEscaped(ctx, "unknown exception");
  }
  // An answer given before the exception was thrown is kept as it is.
  if (!ctx.response().Written()) ctx.response().Empty(500);
}

void ErrorLoggerMiddleware(Context& ctx, const std::function<void()>& next) {
  // An exception from here skips the logging below and goes on to the caller.
  next();
  // A request tried on the transport's thread that needed the database runs again on a worker,
  // which logs what fails then.
  if (storage::MemoryOnlyScope::Refused()) return;
  std::string tag = ctx.Tag();
  for (const Error& error : ctx.errors()) log::Error(error, tag);
}

void Cors(Context& ctx, const std::function<void()>& next) {
  const Request& request = ctx.request();
  std::string origin = request.Header("Origin");
  std::string host = request.Header("Host");
  if (origin.empty() || origin == "http://" + host || origin == "https://" + host) {
    next();
    return;
  }
  Response& response = ctx.response();
  const std::vector<std::string>& allowed = ctx.settings().cors_origins;
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
    response.Empty(403);
    return;
  }
  // The origin itself is echoed because browsers reject `*` when credentials are allowed; `Vary:
  // Origin` below keeps a cache from reusing this answer for another origin.
  response.SetHeader("Access-Control-Allow-Origin", origin);
  response.SetHeader("Access-Control-Allow-Credentials", "true");
  if (request.method == "OPTIONS") {
    response.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS,PATCH");
    response.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization");
    response.headers.emplace("Vary", "Origin");
    response.headers.emplace("Vary", "Access-Control-Request-Method");
    response.headers.emplace("Vary", "Access-Control-Request-Headers");
    response.Empty(204);
    return;
  }
  response.SetHeader("Access-Control-Expose-Headers", "Content-Length");
  response.headers.emplace("Vary", "Origin");
  next();
}

}  // namespace quorvel::http
