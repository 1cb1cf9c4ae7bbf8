/*
 * Turns stored licences into signed request texts and applies the service's answer files to the
 * store. The request methods get a validated client configuration from Configuration and hand it
 * to BuildRequest; the deactivation methods also mark the stored documents inactive. The methods
 * that take an answer file decode it, read all its entries, use Configuration as a check that the
 * installation is set up, and only then write, under licence locks. The object keeps no changing
 * state between calls: settings are loaded again whenever a configuration is needed, and the
 * database holds the results. Failures travel as Result errors, with unreadable uploads turned
 * into client errors (400).
 */
#include "core/offline.h"

#include <uuid/uuid.h>

#include <ctime>
#include <exception>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "cloud/client.h"
#include "core/licensing.h"
#include "core/seat_pool.h"
#include "license/service_records.h"

namespace quorvel::core {
namespace {

// Written as the `request` member of a request text, which is how the two kinds are told apart
// there.
constexpr std::string_view kActivation = "activation";
constexpr std::string_view kDeactivation = "deactivation";

Error Unexpected() { return TracedError(500, codes::kInternalError, "Unexpected server error."); }

// The inner error keeps the decoding detail, while callers see one code for a file that fails at
// base64, at JSON or at a single member.
Error InvalidLicenseData(const Error& inner) {
  return TracedError(400, codes::kInvalidLicenseData,
                     "License file is not valid or could not be decoded", inner);
}

Error InvalidBundle(std::string message, std::optional<Error> inner = std::nullopt) {
  return TracedError(400, codes::kInvalidBundle, std::move(message), std::move(inner));
}

// A random UUID in lower case, fresh for each request text. The buffer holds its 36 characters and
// the terminating zero that uuid_unparse_lower writes.
std::string NewRequestId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// What a licence's deactivation request reports: its unreported consumption and its variables.
struct Report {
  std::int64_t Consumptions = 0;
  nlohmann::ordered_json ProductFeatures = nlohmann::ordered_json::array();
  std::vector<license::DeviceVariable> Variables;
};

// Copies the counts without clearing them, so the document saved afterwards still holds what was
// reported. Empty feature pointers, features of another type and features with a zero count are
// skipped: local counts of 0 and 4 on two consumption features give one entry, with 4.
Report ReportOf(const license::LicenseData& data) {
  Report report;
  report.Consumptions = data.LocalConsumptions;
  if (data.LicenseFeatures) {
    for (const auto& feature : *data.LicenseFeatures) {
      if (!feature || feature->FeatureType != "consumption" || feature->LocalConsumptions == 0)
        continue;
      report.ProductFeatures.push_back(nlohmann::ordered_json{
          {"feature", feature->Code},
          {"consumptions", feature->LocalConsumptions},
          {"event", nullptr},
      });
    }
  }
  report.Variables = data.Variables;
  return report;
}

// The request text: the activation request's members, the caller's credential, the signed date,
// the kind and a new request id, then what a licence's deactivation reports; as base64.
Result<std::string> BuildRequest(const cloud::LicenseClientConfiguration& config,
                                 const std::string& product, const std::string& key,
                                 std::string_view kind, const Time& now,
                                 const Report* report = nullptr) {
  // One credential pair is chosen here and used throughout: the public half goes into the request
  // and under the signature, the secret half only keys the signature. An empty client ID or API
  // key is refused at this point, before anything is signed.
  std::string credential;
  std::string signing_key;
  if (config.IsOauth) {
    if (config.OauthClientID.empty())
      return Fail(TracedError(400, codes::kEmptyOauthClientId,
                              "in OAuth mode, client ID cannot be empty. Please reconfigure"));
    credential = config.OauthClientID;
    signing_key = config.OauthClientSecret;
  } else {
    if (config.ApiKey.empty())
      return Fail(
          TracedError(400, codes::kEmptyApiKey, "API Key cannot be empty. Please reconfigure"));
    credential = config.ApiKey;
    signing_key = config.SharedKey;
  }

  // The same string is signed and written as `date`. Formatting the time a second time could give
  // another second, and the signature would no longer match the date beside it.
  const std::string date = cloud::FormatDateHeader(now, cloud::DateZone::kUtc);
  auto mac = cloud::SignRequest(signing_key, date, {key, config.HardwareId, credential});
  if (!mac) return Fail(mac.error());

  // The base members come from the same ToJson as the activation request, for deactivations too;
  // the kind is told by the `request` member added below.
  license::ActivationRequest base;
  base.HardwareId = config.HardwareId;
  base.Product = product;
  base.LicenseKey = key;
  base.AppVer = config.AppVersion;
  // An ordered object keeps members in the order they are added, so the text follows the order of
  // these statements.
  nlohmann::ordered_json request = license::ToJson(base);
  request[config.IsOauth ? "client_id" : "api_key"] = credential;
  request["date"] = date;
  request["request"] = std::string(kind);
  request["signature"] = crypto::Base64Encode(*mac);
  request["request_id"] = NewRequestId();
  if (report != nullptr) {
    // Zero counts and empty lists are left out rather than written as 0 or []. A licence with 5
    // unreported consumptions, no counted features and no variables adds just `consumptions: 5`.
    if (report->Consumptions != 0) request["consumptions"] = report->Consumptions;
    if (!report->ProductFeatures.empty()) request["product_features"] = report->ProductFeatures;
    if (!report->Variables.empty()) {
      nlohmann::ordered_json variables = nlohmann::ordered_json::array();
      for (const auto& variable : report->Variables) variables.push_back(license::ToJson(variable));
      request["variables"] = std::move(variables);
    }
  }
  // An exception thrown while the JSON is written becomes an error result here; callers expect a
  // Result, and one of them runs this inside a licence lock.
  try {
    return crypto::Base64Encode(json_fields::Dump(request));
  } catch (const std::exception& e) {
    return Fail(TracedError(500, codes::kOfflineRequestMarshalFailed,
                            "failed to marshal offline license request", Error::Plain(e.what())));
  }
}

// An uploaded file: base64 (line breaks ignored) of JSON text, nested no deeper than the service's
// own answers may be.
Result<nlohmann::json> DecodeUpload(std::string_view text) {
  auto bytes = crypto::Base64Decode(text);
  if (!bytes) return Fail(Error::Plain("the file is not base64 text"));
  return cloud::ParseAnswer(*bytes);
}

// The members an activation file adds to the service's activation answer. They are not used, but
// one of the wrong type makes the file unreadable like any other member.
struct FileMembers {
  std::string UserName;
  std::string RequestId;
  std::string Request;
};

// The field list that ReadRecord<FileMembers> goes by; a member added to FileMembers is checked
// only once it is also named here.
void Describe(json_fields::RecordOf<FileMembers> auto& r, auto& field) {
  field("user_name", r.UserName);
  field("request_id", r.RequestId);
  field("request", r.Request);
}

// One licence of an activation file: the activation answer, its own `license_key` the credential.
Result<license::ActivationResponse> ReadLicenseEntry(const nlohmann::json& value) {
  // The same JSON value is read twice: first as the activation answer that is returned, then as
  // FileMembers purely for the type check, whose result is dropped.
  license::ActivationResponse entry;
  if (auto read = license::FromJson(value, entry); !read) return Fail(read.error());
  if (auto members = json_fields::ReadRecord<FileMembers>(value); !members)
    return Fail(members.error());
  return entry;
}

// The `licenses` list of a bundle activation file; empty when the file has none.
Result<std::vector<license::ActivationResponse>> ReadBundleEntries(const nlohmann::json& value) {
  // A missing or null list is not an error here: it gives an empty result, which
  // ActivateBundleOffline refuses with its own code. A list of another type is an error.
  std::vector<license::ActivationResponse> entries;
  if (!value.is_object()) return Fail(json_fields::Mismatch("a JSON object", value).ToError());
  auto list = value.find("licenses");
  if (list == value.end() || list->is_null()) return entries;
  if (!list->is_array())
    return Fail(Error::Wrap(json_fields::Mismatch("an array", *list).ToError(),
                            "cannot read \"licenses\": %w"));
  // One unreadable entry fails the whole list, so a bundle is never taken in part. The error names
  // the position counted from zero: the second entry is reported as licenses[1].
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto entry = ReadLicenseEntry((*list)[i]);
    if (!entry) return Fail(Error::Wrap(entry.error(), "cannot read \"licenses[%d]\": %w", i));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Copies an update file's entry into a stored document and marks the licence in force again. The
// copy clears a consumption licence's local count, which has never reached the service: it is
// applied again, within the licence's new limits.
Result<void> ApplyUpdate(license::LicenseData& data, const license::CheckResponse& entry,
                         const Time& now) {
  // Must be read before the copy, which can clear it. With 7 pending and a count of 0 after the
  // copy, UpdateConsumption(7) brings it back; if the new limits do not admit 7, the error goes to
  // the caller, which then saves nothing.
  const std::int64_t pending = data.LocalConsumptions;
  data.UpdateDataFromCheckResponse(entry, now);
  // The type tested is the one after the copy. Requiring a count of 0 keeps the pending amount
  // from being added twice when the copy left it in place.
  if (data.LicenseType == "consumption" && data.LocalConsumptions == 0 && pending != 0) {
    if (auto kept = data.UpdateConsumption(pending); !kept) return kept;
  }
  // Set after the copy, so these values win over whatever the entry brought for the same fields.
  data.IsActive = true;
  data.IsEnabled = true;
  data.IsLicensed = true;
  data.IsValid = true;
  data.IsExpired = false;
  data.IsUnlicensedCopy = false;
  data.IsOfflineActivated = true;
  // Members are rows of their own; the document never carries them when saved.
  data.BundleLicenses.clear();
  return {};
}

// The client configuration of a new manager, once the manager finds it complete.
template <typename Manager>
Result<cloud::LicenseClientConfiguration> CheckedConfiguration(Result<Manager> manager) {
  // Takes the manager by value because just its configuration is wanted: the manager is made,
  // validated and dropped, and no exchange with the service is started here.
  if (!manager) return Fail(manager.error());
  if (auto valid = manager->Validate(); !valid) return Fail(valid.error());
  return manager->LicenseClient->Configuration();
}

}  // namespace

OfflineLicensing::OfflineLicensing(storage::DBStorage storage, ClockPtr clock,
                                   cloud::ServiceEnvironment env)
    : storage_(std::move(storage)), clock_(std::move(clock)), env_(std::move(env)) {}

// Settings are read from storage on each call, so a change to them applies to the next file
// without a restart. The answer-file methods call this too and discard the configuration, using it
// to refuse a file while the installation is not fully configured.
Result<cloud::LicenseClientConfiguration> OfflineLicensing::Configuration(
    Subject subject, const std::string& code, const std::string& key) const {
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  if (subject == Subject::kBundle)
    return CheckedConfiguration(cloud::NewBundleManager(env_, *settings, code, key, "", ""));
  return CheckedConfiguration(cloud::NewLicenseManager(env_, *settings, code, key, "", ""));
}

// Needs no stored licence and passes no report, so the text depends on the arguments, the settings
// and the clock alone.
Result<std::string> OfflineLicensing::CreateOfflineActivationFile(const std::string& product,
                                                                  const std::string& key) const {
  auto config = Configuration(Subject::kLicense, product, key);
  if (!config) return Fail(config.error());
  return BuildRequest(*config, product, key, kActivation, clock_->Now());
}

// The first load by key serves to find the id to lock; the document itself is loaded again under
// the lock, since it may have changed in between. The configuration is obtained before locking, so
// a setup error is returned with the licence untouched.
Result<std::string> OfflineLicensing::CreateOfflineDeactivationFile(const std::string& product,
                                                                    const std::string& key) const {
  auto stored = storage_.LoadLicenseByLicenseKey(key);
  if (!stored) return Fail(stored.error());
  auto config = Configuration(Subject::kLicense, product, key);
  if (!config) return Fail(config.error());

  // The request reports the document as it stands under the lock, and the document is marked
  // inactive in the same step, so no consumption recorded meanwhile is left out of either.
  std::string text;
  const std::int64_t id = stored->ID;
  auto saved = storage_.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto current = tx.LoadLicenseByID(id);
    if (!current) return Fail(current.error());
    // The guard makes a repeated request harmless to the activation count: the first call marks
    // the licence inactive and decrements, a second one finds it inactive and just builds a new
    // text.
    if (current->IsActive) {
      current->IsActive = false;
      current->DecrementTimesActivated();
    }
    const Report report = ReportOf(*current);
    // Built before the save, so a signing or encoding failure returns from the lock with the
    // stored licence still as it was. The key is the stored document's own, not the caller's
    // argument.
    auto request =
        BuildRequest(*config, product, current->Key, kDeactivation, clock_->Now(), &report);
    if (!request) return Fail(request.error());
    // Handed out through the captured variable, but returned to the caller only when the save
    // succeeded.
    text = std::move(*request);
    current->BundleLicenses.clear();
    return tx.SaveLicense(*current);
  });
  if (!saved) return Fail(saved.error());
  return text;
}

Result<std::string> OfflineLicensing::CreateOfflineBundleActivationFile(
    const std::string& bundle_code, const std::string& key) const {
  auto config = Configuration(Subject::kBundle, bundle_code, key);
  if (!config) return Fail(config.error());
  return BuildRequest(*config, bundle_code, key, kActivation, clock_->Now());
}

Result<std::string> OfflineLicensing::CreateBundleOfflineDeactivationFile(
    const std::string& bundle_code, const std::string& key) const {
  auto stored = storage_.LoadLicenseByLicenseKey(key);
  if (!stored) return Fail(stored.error());
  // Members carry the bundle's key too; the lowest id with the key may be a member's.
  if (!stored->IsBundle && stored->BundleLicenseId != 0) {
    stored = storage_.LoadLicenseByID(stored->BundleLicenseId);
    if (!stored) return Fail(stored.error());
  }
  auto config = Configuration(Subject::kBundle, bundle_code, key);
  if (!config) return Fail(config.error());
  // Built before the bundle is marked, so that a failure here leaves the bundle and its members
  // active. No report is passed, unlike for a single licence.
  auto request = BuildRequest(*config, bundle_code, key, kDeactivation, clock_->Now());
  if (!request) return Fail(request.error());

  if (auto saved = MarkBundleInactive(storage_, *stored); !saved) return Fail(saved.error());
  return request;
}

// False also covers text that cannot be read at all, so it does not show that the text is a valid
// licence file; the activation methods decode the text again and give the actual error. Text that
// is not base64 gives false silently, while a JSON failure is logged.
bool OfflineLicensing::IsBundleFile(std::string_view text) {
  auto bytes = crypto::Base64Decode(text);
  if (!bytes) return false;
  auto parsed = cloud::ParseAnswer(*bytes);
  if (!parsed) {
    log::Std("offline activation file: " + parsed.error().Text());
    return false;
  }
  // Recognised by its list alone, so that a bundle file with an unreadable entry is refused as
  // such instead of being read as a licence file.
  if (!parsed->is_object()) return false;
  auto list = parsed->find("licenses");
  return list != parsed->end() && list->is_array() && !list->empty();
}

Result<std::int64_t> OfflineLicensing::ActivateLicenseOffline(std::string_view text) const {
  auto decoded = DecodeUpload(text);
  if (!decoded) return Fail(InvalidLicenseData(decoded.error()));
  auto entry = ReadLicenseEntry(*decoded);
  if (!entry) return Fail(InvalidLicenseData(entry.error()));

  // The configuration itself is not used; the call refuses the file when settings, product code or
  // device identifier are not in order, before anything is stored.
  auto config =
      Configuration(Subject::kLicense, entry->ProductDetails.ShortCode, entry->LicenseKey);
  if (!config) return Fail(config.error());
  // The file's key becomes the stored licence's credentials.
  license::LicenseData data;
  data.Key = entry->LicenseKey;
  data.UpdateDataFromActivationResponse(*entry, clock_->Now());
  data.IsOfflineActivated = true;
  // The id names both the row and the lock, so an answer that left it at 0 is refused before
  // locking.
  if (data.ID == 0) return Fail(Unexpected());
  auto saved = storage_.WithLicenseLock(data.ID, [&](storage::DBStorage& tx) -> Result<void> {
    // Called inside the lock, as SaveKeepingLocalCounts requires, so that counts recorded up to
    // this moment are carried into the replacing document.
    return SaveKeepingLocalCounts(tx, data);
  });
  if (!saved) return Fail(saved.error());
  return data.ID;
}

Result<BundleAdded> OfflineLicensing::ActivateBundleOffline(std::string_view text) const {
  auto decoded = DecodeUpload(text);
  if (!decoded) return Fail(InvalidLicenseData(decoded.error()));
  auto entries = ReadBundleEntries(*decoded);
  if (!entries) return Fail(InvalidLicenseData(entries.error()));
  if (entries->empty())
    return Fail(TracedError(400, codes::kEmptyBundle, "No licenses found in provided bundle file"));

  // The first entry decides the bundle's code and key, so the order of entries in the file
  // matters.
  const std::string bundle_code = entries->front().ProductDetails.ShortCode;
  const std::string key = entries->front().LicenseKey;
  if (auto config = Configuration(Subject::kBundle, bundle_code, key); !config)
    return Fail(config.error());

  const Time now = clock_->Now();
  license::LicenseData bundle;
  std::vector<license::LicenseData> members;
  // Entries are sorted by product code: with codes A, B and C in that order, A becomes the bundle
  // and B and C its members. All get the first entry's key as their credential, whatever key their
  // own entry carries.
  for (const auto& entry : *entries) {
    license::LicenseData data;
    data.Key = key;
    data.UpdateDataFromActivationResponse(entry, now);
    data.IsBundleActivated = true;
    if (entry.ProductDetails.ShortCode == bundle_code) {
      bundle = std::move(data);
    } else {
      members.push_back(std::move(data));
    }
  }
  bundle.IsOfflineActivated = true;
  for (auto& member : members) member.IsOfflineActivated = true;
  // Ids are not checked here: StoreBundle refuses an id of 0 before it stores anything, and it
  // also links the members to the bundle.
  return StoreBundle(storage_, bundle, members);
}

Result<std::int64_t> OfflineLicensing::OfflineUpdate(std::string_view text) const {
  auto decoded = DecodeUpload(text);
  if (!decoded) return Fail(InvalidLicenseData(decoded.error()));
  license::CheckResponse entry;
  if (auto read = license::FromJson(*decoded, entry); !read)
    return Fail(InvalidLicenseData(read.error()));

  const std::int64_t id = entry.Id;
  // An early look that refuses an unknown licence before the configuration is checked. Its
  // document is not kept; the one that gets changed is fetched again under the lock.
  if (auto stored = FetchLicense(storage_, id); !stored) return Fail(stored.error());
  if (auto config =
          Configuration(Subject::kLicense, entry.ProductDetails.ShortCode, entry.LicenseKey);
      !config)
    return Fail(config.error());

  // Load, copy and save under the licence's lock, so that no seat or consumption change made
  // meanwhile is overwritten.
  auto saved = storage_.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto current = FetchLicense(tx, id);
    if (!current) return Fail(current.error());
    // A failed update returns before the save, so the half-changed document in memory is dropped
    // and the stored one stays.
    if (auto applied = ApplyUpdate(*current, entry, clock_->Now()); !applied) return applied;
    return tx.SaveLicense(*current);
  });
  if (!saved) return Fail(saved.error());
  return id;
}

// Expects a bare JSON list, the bundle first and its members after it, not the object with
// `licenses` that an activation file has. Text that is not base64 gives the invalid-licence error;
// later format failures give the invalid-bundle error.
Result<OfflineBundleUpdated> OfflineLicensing::OfflineBundleUpdate(std::string_view text) const {
  auto bytes = crypto::Base64Decode(text);
  if (!bytes) return Fail(InvalidLicenseData(Error::Plain("the file is not base64 text")));
  auto parsed = cloud::ParseAnswer(*bytes);
  std::vector<license::CheckResponse> entries;
  if (!parsed)
    return Fail(InvalidBundle("failed to unmarshal bundle refresh file", parsed.error()));
  if (!parsed->is_array())
    return Fail(InvalidBundle("failed to unmarshal bundle refresh file",
                              json_fields::Mismatch("a JSON list", *parsed).ToError()));
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    license::CheckResponse entry;
    if (auto read = license::FromJson((*parsed)[i], entry); !read)
      return Fail(InvalidBundle("failed to unmarshal bundle refresh file",
                                Error::Wrap(read.error(), "cannot read \"[%d]\": %w", i)));
    entries.push_back(std::move(entry));
  }
  // A bundle needs its own licence and at least one member, so lists of 0 or 1 entries are
  // refused.
  if (entries.size() < 2) return Fail(InvalidBundle("not enough licenses in a bundle"));

  // A reference into `entries`, still used inside the transaction, so the vector must not grow or
  // be moved from after this line.
  const license::CheckResponse& first = entries.front();
  if (auto config =
          Configuration(Subject::kBundle, first.ProductDetails.ShortCode, first.LicenseKey);
      !config)
    return Fail(config.error());

  // All ids are collected up front because the locks are taken together, before the first document
  // is loaded.
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  for (const auto& entry : entries) ids.push_back(entry.Id);
  OfflineBundleUpdated updated;
  // One transaction: a licence that is not stored, or an update that does not fit, leaves the
  // bundle and every member as they were.
  auto saved = storage_.WithLicenseLocks(ids, [&](storage::DBStorage& tx) -> Result<void> {
    // One time for the whole bundle, so the licence and its members are updated as of the same
    // moment.
    const Time now = clock_->Now();
    auto bundle = FetchLicense(tx, first.Id);
    if (!bundle) return Fail(bundle.error());
    if (auto applied = ApplyUpdate(*bundle, first, now); !applied) return applied;
    bundle->IsBundle = true;
    if (auto stored = tx.SaveLicense(*bundle); !stored) return stored;
    std::vector<license::LicenseData> members;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      auto member = FetchLicense(tx, entries[i].Id);
      if (!member) return Fail(member.error());
      if (auto applied = ApplyUpdate(*member, entries[i], now); !applied) return applied;
      member->IsBundleActivated = true;
      // The link is written again on each refresh, so a stored licence listed here belongs to this
      // bundle afterwards, even if it was linked elsewhere before.
      member->BundleLicenseId = bundle->ID;
      if (auto stored = tx.SaveLicense(*member); !stored) return stored;
      members.push_back(std::move(*member));
    }
    // Moved out last, because the loop above still reads bundle->ID. The caller sees `updated`
    // only if the locked transaction as a whole succeeded.
    updated.BundleLicense = std::move(*bundle);
    updated.Licenses = std::move(members);
    return {};
  });
  if (!saved) return Fail(saved.error());
  return updated;
}

}  // namespace quorvel::core
