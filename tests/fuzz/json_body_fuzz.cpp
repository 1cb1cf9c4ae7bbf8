// The JSON request bodies of every route that takes one, read as its handler reads them: the first
// byte picks the route, the rest is the body. Each body goes through ReadBody with the keys and
// types the handler declares, then every key is taken out with the accessor the handler uses
// (Text, Integer, Boolean, and ParseRFC3339 on a time ReadBody accepted).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.h"
#include "http/context.h"
#include "http/request_body.h"

namespace {

using quorvel::http::BodyKeys;
using quorvel::http::Context;

// Reads the body as a handler declaring `keys` does, then every key as that handler takes it.
void ReadAs(const Context& ctx, const BodyKeys& keys) {
  auto body = quorvel::http::ReadBody(ctx, keys);
  if (!body) return;
  for (const char* key : keys.texts) (void)quorvel::http::Text(*body, key);
  for (const char* key : keys.integers) (void)quorvel::http::Integer(*body, key);
  for (const char* key : keys.booleans) (void)quorvel::http::Boolean(*body, key);
  for (const char* key : keys.times) {
    // What ReadBody accepted as a time must read as one: the borrowing handler relies on it.
    std::string text = quorvel::http::Text(*body, key);
    if (!text.empty() && !quorvel::ParseRFC3339(text)) {
      std::fprintf(stderr, "ReadBody accepted %s = %s, which does not read as a time\n", key,
                   text.c_str());
      std::abort();
    }
  }
}

// The bodies by route, with the keys their handlers declare.
constexpr int kRoutes = 14;
void ReadRouteBody(const Context& ctx, int route) {
  switch (route) {
    case 0:  // POST auth/login and auth/users (the account's shape)
      return ReadAs(ctx, {.texts = {"username", "role", "password"},
                          .integers = {"id"},
                          .times = {"created_at", "updated_at"}});
    case 1:  // POST auth/initial-password
      return ReadAs(ctx, {.texts = {"password"}});
    case 2:  // POST auth/change-password
      return ReadAs(ctx, {.texts = {"username", "old_password", "new_password"}});
    case 3:  // POST license, and the offline request generators
      return ReadAs(ctx, {.texts = {"product", "license_key"}});
    case 4:  // POST bundle
      return ReadAs(ctx, {.texts = {"bundle", "license_key"}});
    case 5:  // POST license/:id/user/register
      return ReadAs(ctx, {.texts = {"username", "email"}});
    case 6:  // POST license/:id/user/unregister
      return ReadAs(ctx, {.texts = {"username"}});
    case 7:  // POST license/:id/user/borrow
      return ReadAs(ctx, {.texts = {"username"}, .times = {"borrowed_until"}});
    case 8:  // POST license/:id/feature/register
      return ReadAs(ctx, {.texts = {"username", "email", "feature"}});
    case 9:  // POST license/:id/feature/release
      return ReadAs(ctx, {.texts = {"username", "feature"}});
    case 10:  // POST license/:id/feature/release_all
      return ReadAs(ctx, {.texts = {"feature"}});
    case 11:  // POST license/:id/consumption/add
      return ReadAs(ctx,
                    {.integers = {"consumptions", "max_overages"}, .booleans = {"allow_overages"}});
    case 12:  // POST license/:id/consumption/feature/add
      return ReadAs(ctx, {.texts = {"feature"}, .integers = {"consumptions"}});
    default:  // PATCH config, then POST sync
      ReadAs(ctx, {.texts = {"base_url", "api_key", "shared_key", "client_id", "client_secret",
                             "api_prefix", "management_api_key", "management_url"},
                   .booleans = {"use_oauth"}});
      return ReadAs(ctx, {.integers = {"minutes", "hours"}, .booleans = {"enabled"}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const quorvel::http::ServerSettings settings;
  quorvel::http::Request request;
  request.method = "POST";
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  quorvel::http::Response response;
  Context ctx(request, response, settings);
  ReadRouteBody(ctx, data[0] % kRoutes);
  return 0;
}
