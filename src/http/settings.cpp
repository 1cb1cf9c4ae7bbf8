/*
 * Answers HTTP requests that read or change the licensing-service settings and the synchronisation
 * schedule. Each handler turns the request into one core operation and writes a single answer:
 * JSON on success, or the operation's error through Refuse. The handlers keep no state of their
 * own; what they reach comes through `services`. Settings and the schedule's stored values are
 * read from Storage, while switching synchronisation on or off goes to the running scheduler.
 */
#include "http/settings.h"

#include "base/log.h"
#include "core/service_settings.h"
#include "http/request_body.h"

namespace quorvel::http {
namespace {

// An absent key and an explicit null both give nullopt, while "" stays a present, empty text. The
// contains test must come first, because operator[] on a const JSON object needs the key to exist.
// A value of another type makes get throw, so each key asked for here belongs in the `texts` list
// given to ReadBody.
std::optional<std::string> TextIfPresent(const nlohmann::json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  return body[key].get<std::string>();
}

}  // namespace

// The credential keys stay in the answer with empty texts, so its shape is the same whether or not
// they are set. These key names differ from the ones UpdateConfig reads: BaseURL here is base_url
// there.
void GetConfig(Context& ctx, const Services& services) {
  auto settings = services.Storage.LoadCloudConfig();
  if (!settings) return Refuse(ctx, settings.error());
  // Credentials can be written but are never read back.
  ctx.response().Json(200, nlohmann::ordered_json{
                               {"ID", settings->ID},
                               {"BaseURL", settings->BaseURL},
                               {"APIKey", ""},
                               {"SharedKey", ""},
                               {"ClientId", settings->ClientId},
                               {"ClientSecret", ""},
                               {"UseOAuth", settings->UseOAuth},
                               {"APIPrefix", settings->APIPrefix},
                               {"SyncIntervalMinutes", settings->SyncIntervalMinutes},
                               {"SyncIntervalHours", settings->SyncIntervalHours},
                               {"DisableSync", settings->DisableSync},
                               {"ManagementAPIKey", ""},
                               {"ManagementURL", settings->ManagementURL},
                           });
}

void UpdateConfig(Context& ctx, const Services& services) {
  auto body =
      ReadBody(ctx, {.texts = {"base_url", "api_key", "shared_key", "client_id", "client_secret",
                               "api_prefix", "management_api_key", "management_url"},
                     .booleans = {"use_oauth"}});
  if (!body) {
    return Refuse(ctx, Error::Plain("the settings body is not a JSON object with texts and "
                                    "use_oauth a boolean"));
  }
  // Fields the client left out travel as nullopt, which keeps them distinct from fields sent as
  // empty text.
  core::CloudConfigUpdate update{
      .BaseURL = TextIfPresent(*body, "base_url"),
      .APIKey = TextIfPresent(*body, "api_key"),
      .SharedKey = TextIfPresent(*body, "shared_key"),
      .ClientId = TextIfPresent(*body, "client_id"),
      .ClientSecret = TextIfPresent(*body, "client_secret"),
      .UseOAuth = Boolean(*body, "use_oauth"),
      .APIPrefix = TextIfPresent(*body, "api_prefix"),
      .ManagementAPIKey = TextIfPresent(*body, "management_api_key"),
      .ManagementURL = TextIfPresent(*body, "management_url"),
  };
  if (auto updated = core::UpdateConfig(services.Storage, update,
                                        services.Licensing.Environment().ConfigPassphrase);
      !updated)
    return Refuse(ctx, updated.error());
  // Reached only once the update has succeeded; the line names no values, since the body may carry
  // credentials.
  log::Info("update config", "The licensing service settings were updated.");
  ctx.response().Json(200, nlohmann::json{{"status", "config updated"}});
}

void GetSync(Context& ctx, const Services& services) {
  auto sync = core::LoadSyncConfig(services.Storage);
  if (!sync) return Refuse(ctx, sync.error());
  ctx.response().Json(200, nlohmann::ordered_json{
                               {"enabled", sync->Enabled},
                               {"minutes", sync->Minutes},
                               {"hours", sync->Hours},
                           });
}

void SetSync(Context& ctx, const Services& services) {
  auto body = ReadBody(ctx, {.integers = {"minutes", "hours"}, .booleans = {"enabled"}});
  // An unreadable body and a body without `enabled` both end as nullopt here, so they share one
  // 400 answer.
  std::optional<bool> enabled = body ? Boolean(*body, "enabled") : std::nullopt;
  if (!enabled) {
    return ctx.response().Json(
        400, nlohmann::json{{"status", "error"}, {"message", "enabeled field is required"}});
  }
  auto schedule = services.Schedule->Get();
  if (!schedule) return Refuse(ctx, Error::Plain("the scheduler is not running"));
  // Switching off ignores any minutes or hours sent along.
  if (!*enabled) {
    schedule->DisableSync();
    return ctx.response().Json(200, nlohmann::json("sync disabled"));
  }
  std::int64_t minutes = Integer(*body, "minutes").value_or(0);
  std::int64_t hours = Integer(*body, "hours").value_or(0);
  // With neither interval given, synchronisation runs hourly: {"enabled": true} becomes
  // EnableSync(1, 0), while adding "minutes": 30 gives EnableSync(0, 30). Hours come first in that
  // call, and both are plain integers, so swapped arguments would still compile.
  if (minutes == 0 && hours == 0) hours = 1;
  if (auto done = schedule->EnableSync(hours, minutes); !done) return Refuse(ctx, done.error());
  ctx.response().Json(200, nlohmann::json("sync enabled"));
}

}  // namespace quorvel::http
