/*
 * Turns licence and bundle requests into calls on services.Licensing, and their results into JSON
 * answers. Handlers that take input check it before calling the service. A failure from the
 * service goes through Refuse, which records it for the request's log entry and answers the
 * client.
 */
#include "http/licensing.h"

#include "base/log.h"
#include "http/request_body.h"

namespace quorvel::http {
namespace {

void AnswerInvalidJson(Context& ctx) {
  ctx.response().Json(400, nlohmann::json{{"status", "error"}, {"message", "invalid JSON input"}});
}

}  // namespace

void AddLicense(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"product", "license_key"}});
  if (!body) return AnswerInvalidJson(ctx);
  const std::string product = Text(*body, "product");
  const std::string key = Text(*body, "license_key");
  // A missing product is answered directly and is not recorded in the context's errors, whereas a
  // missing license_key goes through Refuse and is. The two answers are therefore built
  // differently, although both are 400.
  if (product.empty())
    return ctx.response().Json(
        400, nlohmann::json{{"status", "missing_parameter"}, {"message", "product is required"}});
  if (key.empty())
    return Refuse(ctx, Error(400, codes::kMissingParameter, "license_key is required"));
  auto id = services.Licensing.ActivateLicense(product, key);
  if (!id) return Refuse(ctx, id.error());
  // The log entry names the product and the new id, but not the licence key.
  log::Info(ctx.Tag(), "license for product %s with id %d was added", product, *id);
  ctx.response().Json(200, nlohmann::json{{"license_id", *id},
                                          {"message", "license added"},
                                          {"product", product},
                                          {"status", "ok"}});
}

void RemoveLicense(Context& ctx, const Services& services) {
  auto id = GetIDParam(ctx);
  // GetIDParam has already answered with 400, so the response must be left as it is.
  if (!id) return;
  if (auto done = services.Licensing.DeactivateLicense(*id); !done)
    return Refuse(ctx, done.error());
  log::Info(ctx.Tag(), "license with id %d was deactivated", *id);
  // The body is a bare JSON string, quotes included, not an object like the one AddLicense sends.
  ctx.response().Json(200, nlohmann::json("license_deactivated"));
}

void AddBundle(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"bundle", "license_key"}});
  // An unreadable body becomes two empty strings, so it gets the same 400 as an empty field.
  const std::string bundle = body ? Text(*body, "bundle") : "";
  const std::string key = body ? Text(*body, "license_key") : "";
  if (bundle.empty() || key.empty()) return AnswerInvalidJson(ctx);
  auto added = services.Licensing.ActivateBundle(bundle, key);
  if (!added) return Refuse(ctx, added.error());
  log::Info(ctx.Tag(), "bundle with code %s was added", bundle);
  ctx.response().Json(200, nlohmann::json{{"bundle_license_id", added->BundleLicenseID},
                                          {"license_ids", added->LicenseIDs},
                                          {"message", "bundle added"},
                                          {"status", "ok"}});
}

void RemoveBundle(Context& ctx, const Services& services) {
  auto id = GetIDParam(ctx);
  if (!id) return;
  if (auto done = services.Licensing.DeactivateBundle(*id); !done) return Refuse(ctx, done.error());
  log::Info(ctx.Tag(), "bundle with code %d was deactivated and removed", *id);
  ctx.response().Json(200, nlohmann::json{{"status", "ok"}, {"message", "bundle deactivated"}});
}

void TriggerSync(Context& ctx, const Services& services) {
  // The answer waits for CheckAllLicenses to return, so the request lasts as long as that call.
  if (auto done = services.Licensing.CheckAllLicenses(); !done) return Refuse(ctx, done.error());
  ctx.response().Json(200, nlohmann::json("sync was succesful"));
}

}  // namespace quorvel::http
