/*
 * Turns HTTP requests on licences, leases and consumption into calls on the core layer, and its
 * results into JSON answers. Handlers that take a body read and check its fields before they look
 * at the licence id, so a request wrong in both ways is told about its body. The core call
 * follows; its error goes to Refuse, and only a success is logged and answered. Handlers keep no
 * state between requests: what lasts is reached through services.Storage. Each early return ends
 * the request, so nothing may be written after one.
 */
#include "http/seats.h"

#include "base/log.h"
#include "core/seat_pool.h"
#include "http/request_body.h"
#include "license/license_data.h"
#include "storage/models.h"

namespace quorvel::http {
namespace {

// The code field and a numeric status set this shape apart from AnswerStatusError, whose status is
// the string "error". Clients may read either, so a handler should keep the shape it has.
void AnswerMissing(Context& ctx, std::string_view message) {
  ctx.response().Json(
      400,
      nlohmann::json{{"code", codes::kMissingParameters}, {"status", 400}, {"message", message}});
}

void AnswerStatusError(Context& ctx, std::string_view message) {
  ctx.response().Json(400, nlohmann::json{{"status", "error"}, {"message", message}});
}

// Takes text that is already serialized. Passing it to Json instead would encode it a second time,
// as one quoted string.
void AnswerDocument(Context& ctx, const std::string& json) {
  ctx.response().Content(200, json, "application/json; charset=utf-8");
}

// Counts UTF-8 characters rather than bytes, so that names in any script get the same limit.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped; every other byte starts a
  // character. "né" is the bytes 6E C3 A9: 6E and C3 count, A9 masks to 0x80 and does not, which
  // gives 2.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Lease tables hold user names of at most 512 characters; a longer one stored by SQLite (which
// does not enforce the width) would stop the next start-up in the column migration.
bool RefuseLongUsername(Context& ctx, const std::string& username) {
  // A name exactly at the limit passes.
  if (CharacterCount(username) <= core::kMaxLeaseUsernameLength) return false;
  ctx.response().Json(400, nlohmann::json{{"code", codes::kUsernameTooLong},
                                          {"message", "username must be at most 512 characters"},
                                          {"status", 400}});
  // True means the answer has been written, so the caller must return at once.
  return true;
}

}  // namespace

void GetLicense(Context& ctx, const Services& services) {
  auto id = GetIDParam(ctx);
  if (!id) return;
  auto answer = core::LicenseAnswer(services.Storage, *id);
  if (!answer) return Refuse(ctx, answer.error());
  AnswerDocument(ctx, *answer);
}

void ListLicenses(Context& ctx, const Services& services) {
  std::string product = ctx.request().QueryValue("product");
  // An empty product selects the licences of all products.
  auto licenses = product.empty() ? core::FetchAllLicenses(services.Storage)
                                  : core::FetchLicensesByProduct(services.Storage, product);
  if (!licenses) return Refuse(ctx, licenses.error());
  // An empty result is the JSON literal null, not an empty array.
  if (licenses->empty()) return AnswerDocument(ctx, "null");
  // Each licence is marshalled to text of its own, so the array is joined by hand. The comma goes
  // before every element but the first: two licences give [a,b], with no trailing comma.
  std::string json = "[";
  for (std::size_t i = 0; i < licenses->size(); ++i) {
    if (i > 0) json += ',';
    json += license::MarshalLicenseData((*licenses)[i]);
  }
  json += ']';
  AnswerDocument(ctx, json);
}

void RegisterUser(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"username", "email"}});
  // Without a body the name stays empty, so the body is never dereferenced when reading failed.
  std::string username = body ? Text(*body, "username") : "";
  // An unreadable body and an absent or empty username get the same answer. Past this line the
  // body is known to exist, which the email lookup below relies on.
  if (!body || username.empty()) return AnswerMissing(ctx, "username is required");
  // Checked before the core call, so an overlong name never reaches the lease tables from here.
  if (RefuseLongUsername(ctx, username)) return;
  auto id = GetIDParam(ctx);
  if (!id) return;
  auto data =
      core::RegisterOrRenewFloatingUser(services.Storage, *id, username, Text(*body, "email"));
  if (!data) return Refuse(ctx, data.error());
  log::Info(ctx.Tag(), "user %s registered to license %d", username, *id);
  AnswerDocument(ctx, license::MarshalLicenseData(*data));
}

void UnregisterUser(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"username"}});
  std::string username = body ? Text(*body, "username") : "";
  if (!body || username.empty()) return AnswerMissing(ctx, "username is required");
  auto id = GetIDParam(ctx);
  if (!id) return;
  if (auto removed = core::RemoveFloatingUser(services.Storage, *id, username); !removed) {
    return Refuse(ctx, removed.error());
  }
  log::Info(ctx.Tag(), "user %s unregistered from license %d", username, *id);
  // Success is the status alone, while UnregisterAllUsers confirms with a JSON object.
  ctx.response().Empty(200);
}

void UnregisterAllUsers(Context& ctx, const Services& services) {
  auto id = GetIDParam(ctx);
  if (!id) return;
  if (auto released = core::ReleaseAllFloatingUsers(services.Storage, *id); !released) {
    return Refuse(ctx, released.error());
  }
  log::Info(ctx.Tag(), "all users of license %d were released", *id);
  ctx.response().Json(
      200,
      nlohmann::json{{"license_id", *id}, {"message", "all users unregistered"}, {"status", "ok"}});
}

void ListUsersOfLicense(Context& ctx, const Services& services) {
  auto id = GetIDParam(ctx);
  if (!id) return;
  auto users = core::GetAllUsersByLicenseID(services.Storage, *id);
  if (!users) return Refuse(ctx, users.error());
  // No users is answered as null, as in ListLicenses.
  if (users->empty()) return AnswerDocument(ctx, "null");
  // ordered_json keeps keys in insertion order, where plain json would sort them by name.
  auto list = nlohmann::ordered_json::array();
  for (const auto& user : *users) list.push_back(storage::ToJson(user));
  ctx.response().Json(200, list);
}

void BorrowUser(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"username"}, .times = {"borrowed_until"}});
  std::string username = body ? Text(*body, "username") : "";
  if (!body || username.empty()) return AnswerMissing(ctx, "username is required");
  auto id = GetIDParam(ctx);
  if (!id) return;
  // Stays unset when the request names no end date, and leaves that case to BorrowFloating.
  std::optional<Time> until;
  // The dereference below is sound only while borrowed_until stays in the times list given to
  // ReadBody; taken out of it, a malformed date would get this far.
  if (std::string text = Text(*body, "borrowed_until"); !text.empty()) {
    until = *ParseRFC3339(text);  // ReadBody checked it
  }
  auto borrowed = core::BorrowFloating(services.Storage, *id, username, until);
  if (!borrowed) return Refuse(ctx, borrowed.error());
  log::Info(ctx.Tag(), "user %s borrowed license %d", username, *id);
  ctx.response().Json(200, core::ToJson(*borrowed));
}

void RegisterFeature(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"username", "email", "feature"}});
  std::string username = body ? Text(*body, "username") : "";
  std::string feature = body ? Text(*body, "feature") : "";
  if (!body || username.empty() || feature.empty()) {
    return AnswerMissing(ctx, "license_id, user_info, and feature are required");
  }
  if (RefuseLongUsername(ctx, username)) return;
  auto id = GetIDParam(ctx);
  if (!id) return;
  auto registered = core::RegisterFloatingFeatureUser(services.Storage, *id, feature, username,
                                                      Text(*body, "email"));
  if (!registered) return Refuse(ctx, registered.error());
  log::Info(ctx.Tag(), "user %s registered to license %d and feature %s", username, *id, feature);
  auto answer = license::ToJson(*registered);
  // The id from the path is added to what core returned, so the client sees which licence the
  // registration belongs to.
  answer["license_id"] = *id;
  ctx.response().Json(200, answer);
}

void ReleaseFeature(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"username", "feature"}});
  std::string username = body ? Text(*body, "username") : "";
  std::string feature = body ? Text(*body, "feature") : "";
  // A failed body read leaves both strings empty, so this test covers it as well.
  if (username.empty() || feature.empty()) {
    return AnswerStatusError(ctx, "license_id, user_info, and feature are required");
  }
  auto id = GetIDParam(ctx);
  if (!id) return;
  if (auto released = core::RemoveFloatingFeatureUser(services.Storage, *id, feature, username);
      !released) {
    return Refuse(ctx, released.error());
  }
  log::Info(ctx.Tag(), "user %s unregistered from license %d and feature %s", username, *id,
            feature);
  ctx.response().Empty(200);
}

void ReleaseAllFeature(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"feature"}});
  std::string feature = body ? Text(*body, "feature") : "";
  // A missing body also ends here, since it leaves the feature empty.
  if (feature.empty()) return AnswerStatusError(ctx, "license_id and feature are required");
  auto id = GetIDParam(ctx);
  if (!id) return;
  if (auto released = core::ReleaseAllFloatingFeatureUsers(services.Storage, *id, feature);
      !released) {
    return Refuse(ctx, released.error());
  }
  log::Info(ctx.Tag(), "all users released from license %d and feature %s", *id, feature);
  ctx.response().Json(200, nlohmann::json{{"feature", feature},
                                          {"license_id", *id},
                                          {"message", "all features released"},
                                          {"status", "ok"}});
}

void ListFeatureUsers(Context& ctx, const Services& services) {
  auto id = GetIDParam(ctx);
  if (!id) return;
  auto groups = core::GetAllFeatureUsersByLicenseID(services.Storage, *id);
  if (!groups) return Refuse(ctx, groups.error());
  // With no groups this stays an empty array and is answered as [], unlike the null of
  // ListUsersOfLicense.
  auto list = nlohmann::ordered_json::array();
  for (const auto& group : *groups) list.push_back(storage::ToJson(group));
  ctx.response().Json(200, list);
}

void AddConsumption(Context& ctx, const Services& services) {
  auto body =
      ReadBody(ctx, {.integers = {"consumptions", "max_overages"}, .booleans = {"allow_overages"}});
  // An absent count and an explicit 0 both become 0 and are refused alike.
  std::int64_t amount = body ? Integer(*body, "consumptions").value_or(0) : 0;
  if (!body || amount == 0) return AnswerStatusError(ctx, "consumptions is required");
  auto id = GetIDParam(ctx);
  if (!id) return;
  // Unlike the amount, max_overages gets no default here, so an omitted value is not turned into a
  // limit of 0.
  core::ConsumptionRequest request{amount, Integer(*body, "max_overages"),
                                   Boolean(*body, "allow_overages")};
  auto answer = core::UpdateConsumption(services.Storage, *id, request);
  if (!answer) return Refuse(ctx, answer.error());
  log::Info(ctx.Tag(), "consumption of %d was added to license %d", amount, *id);
  ctx.response().Json(200, *answer);
}

void AddFeatureConsumption(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.texts = {"feature"}, .integers = {"consumptions"}});
  std::int64_t amount = body ? Integer(*body, "consumptions").value_or(0) : 0;
  std::string feature = body ? Text(*body, "feature") : "";
  // A failed body read gives amount 0 and an empty feature, so it is refused here too.
  if (amount == 0 || feature.empty()) {
    return AnswerStatusError(ctx, "consumptions and feature are required");
  }
  auto id = GetIDParam(ctx);
  if (!id) return;
  auto answer = core::UpdateFeatureConsumption(services.Storage, *id, feature, amount);
  if (!answer) return Refuse(ctx, answer.error());
  log::Info(ctx.Tag(), "consumption of %d was added to license %d and feature %s", amount, *id,
            feature);
  ctx.response().Json(200, *answer);
}

}  // namespace quorvel::http
