/*
 * Turns HTTP requests into calls on `services.Offline` and its results into JSON answers. The
 * generate handlers share GenerateRequest, which reads a product code and a key from a JSON body;
 * the upload handlers take a file from a form and pass its text on. The reading helpers answer a
 * bad request themselves and return an empty optional, so a caller that gets one must return
 * without writing to the response again. Errors from the licensing calls go through Refuse.
 */
#include "http/offline.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "http/form_data.h"
#include "http/request_body.h"
#include "license/license_data.h"

namespace quorvel::http {
namespace {

// Both fields are non-empty whenever ReadRequestInput returns a value.
struct RequestInput {
  std::string product;
  std::string key;
};

// The product (or bundle) code and licence key of a generate request; nothing when the request
// has been answered.
std::optional<RequestInput> ReadRequestInput(Context& ctx) {
  // A `product` or `license_key` of another type, such as the number 5, fails here and gets the
  // same "invalid JSON" answer as a body that does not parse.
  auto body = ReadBody(ctx, {.texts = {"product", "license_key"}});
  if (!body) {
    ctx.response().Json(400, nlohmann::json{{"status", "error"}, {"message", "invalid JSON"}});
    return std::nullopt;
  }
  RequestInput input{Text(*body, "product"), Text(*body, "license_key")};
  // Text gives "" for an absent or null key, so this one test covers absent, null and empty.
  if (input.product.empty()) {
    ctx.response().Json(400,
                        nlohmann::json{{"status", "error"}, {"message", "product is required"}});
    return std::nullopt;
  }
  if (input.key.empty()) {
    Refuse(ctx, Error(400, codes::kMissingParameter, "license_key is required"));
    return std::nullopt;
  }
  return input;
}

using MakeRequest = Result<std::string> (core::OfflineLicensing::*)(const std::string&,
                                                                    const std::string&) const;

// Reads the code and the key, makes the request text and answers with it; `done` is the log
// entry's format, given the code.
void GenerateRequest(Context& ctx, const Services& services, MakeRequest make, const char* done) {
  auto input = ReadRequestInput(ctx);
  if (!input) return;
  // `make` points to a const member function of OfflineLicensing; the public generate handlers
  // differ only in that function and in the log format they pass.
  auto text = (services.Offline.*make)(input->product, input->key);
  if (!text) return Refuse(ctx, text.error());
  // `done` must hold a single conversion, a `%s` for the product. The licence key is not passed to
  // the log.
  log::Info(ctx.Tag(), done, input->product);
  ctx.response().Json(200, nlohmann::json{{"request_data", *text}, {"status", "ok"}});
}

// The uploaded file of the form's part `file`; nothing when the request has been answered.
std::optional<std::string> ReadUpload(Context& ctx) {
  auto file = FormFile(ctx.request(), "file");
  if (!file) ctx.response().Json(400, nlohmann::json{{"error", "file required"}});
  return file;
}

// Formats ids for the log, separated by spaces: {3, 4} gives "[3 4]" and an empty list gives "[]".
std::string IdList(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// The common end of both activation uploads, so a bundle gets the same log entry and answer
// whichever of the two routes it came by.
void StoreBundle(Context& ctx, const Services& services, const std::string& file) {
  auto added = services.Offline.ActivateBundleOffline(file);
  if (!added) return Refuse(ctx, added.error());
  log::Info(ctx.Tag(), "offline license %s added", IdList(added->LicenseIDs));
  ctx.response().Json(200, nlohmann::json{{"bundle_license_id", added->BundleLicenseID},
                                          {"license_ids", added->LicenseIDs},
                                          {"message", "bundle added"},
                                          {"status", "ok"}});
}

}  // namespace

void GenerateOfflineActivation(Context& ctx, const Services& services) {
  GenerateRequest(ctx, services, &core::OfflineLicensing::CreateOfflineActivationFile,
                  "offline activation request for product %s was generated ");
}

void GenerateOfflineDeactivation(Context& ctx, const Services& services) {
  GenerateRequest(ctx, services, &core::OfflineLicensing::CreateOfflineDeactivationFile,
                  "offline deactivation request for product %s was generated");
}

void GenerateOfflineBundleActivation(Context& ctx, const Services& services) {
  GenerateRequest(ctx, services, &core::OfflineLicensing::CreateOfflineBundleActivationFile,
                  "offline activation request for product %s was generated");
}

void GenerateOfflineBundleDeactivation(Context& ctx, const Services& services) {
  GenerateRequest(ctx, services, &core::OfflineLicensing::CreateBundleOfflineDeactivationFile,
                  "offline deactivation request for product %s was generated");
}

void UploadOfflineActivation(Context& ctx, const Services& services) {
  auto file = ReadUpload(ctx);
  if (!file) return;
  // Tested before the licence call because this route takes both kinds of file. A bundle's answer
  // carries `bundle_license_id` and `license_ids` where a single licence's has `license ID`.
  if (core::OfflineLicensing::IsBundleFile(*file)) return StoreBundle(ctx, services, *file);
  auto id = services.Offline.ActivateLicenseOffline(*file);
  if (!id) return Refuse(ctx, id.error());
  log::Info(ctx.Tag(), "offline license %d added", *id);
  ctx.response().Json(
      200, nlohmann::json{{"license ID", *id}, {"message", "license added"}, {"status", "ok"}});
}

void UploadOfflineBundleActivation(Context& ctx, const Services& services) {
  auto file = ReadUpload(ctx);
  if (!file) return;
  // There is no IsBundleFile test here: whatever was uploaded goes to ActivateBundleOffline, and
  // its error becomes the answer.
  StoreBundle(ctx, services, *file);
}

void UploadOfflineUpdate(Context& ctx, const Services& services) {
  auto file = ReadUpload(ctx);
  if (!file) return;
  auto id = services.Offline.OfflineUpdate(*file);
  if (!id) return Refuse(ctx, id.error());
  log::Info(ctx.Tag(), "offline license %d updated", *id);
  ctx.response().Json(
      200, nlohmann::json{{"license ID", *id}, {"message", "license updated"}, {"status", "ok"}});
}

void UploadOfflineBundleUpdate(Context& ctx, const Services& services) {
  auto file = ReadUpload(ctx);
  if (!file) return;
  auto updated = services.Offline.OfflineBundleUpdate(*file);
  if (!updated) return Refuse(ctx, updated.error());
  // A plain nlohmann::json would sort the keys inside each member, so the array and the object
  // around it both use the ordered type. Starting from array() makes a bundle without licences
  // give [] and not null.
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const auto& member : updated->Licenses)
    members.push_back(license::LicenseDataToJson(member));
  // The object's keys in alphabetical order; the licence documents in it keep their field order.
  ctx.response().Json(200,
                      nlohmann::ordered_json{
                          {"bundle_license", license::LicenseDataToJson(updated->BundleLicense)},
                          {"licenses", std::move(members)},
                          {"message", "bundle added"},
                          {"status", "ok"},
                      });
}

}  // namespace quorvel::http
