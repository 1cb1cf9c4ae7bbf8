/*
 * Keeps local licence records in step with the licensing service. Sending and applying are
 * separate steps: the report methods only fill a SyncOutcome, and the apply functions later
 * subtract what was reported and copy in the service's answers. Consumption added between the two
 * steps therefore survives. Reports that succeeded before a failure stay in the outcome and are
 * still applied, so that they are not sent twice. The managers check their client before using it,
 * since one built without a factory has none. The bundle manager follows the same pattern of
 * request and answer, but returns fresh records instead of updating one it holds.
 */
#include "cloud/license_manager.h"

#include "base/credentials.h"
#include "base/format.h"
#include "base/int64.h"

namespace quorvel::cloud {
namespace {

Error ConfigurationError(std::string message) {
  return TracedError(501, codes::kLicenseManagerConfigurationError, std::move(message));
}

// The null test has to come first, because the configuration is read through the client. Only the
// hardware id and the product code are required here; an empty licence key or address passes.
Result<void> ValidateClient(const std::unique_ptr<cloud::LicenseService>& client) {
  if (!client) return Fail(ConfigurationError("license client is empty"));
  const auto& config = client->Configuration();
  if (config.HardwareId.empty() || config.ProductCode.empty())
    return Fail(ConfigurationError("license client configuration is incomplete"));
  return {};
}

// Hardware id and product are taken from the client's configuration, not from the licence record,
// so they match what the client is set up for. The application version is set here as well.
license::ActivationRequest ActivationFor(const std::string& key, const std::string& username,
                                         const std::string& password,
                                         const LicenseClientConfiguration& config) {
  license::ActivationRequest request;
  request.LicenseKey = key;
  request.Username = username;
  request.Password = password;
  request.HardwareId = config.HardwareId;
  request.Product = config.ProductCode;
  request.AppVer = config.AppVersion;
  return request;
}

// The event sent when the caller names none. Feature reports use it in every case.
const std::vector<std::string> kSyncEvents = {"consumption_add"};

// Subtracts the reported amount instead of clearing the count, to keep what was added while the
// request was under way: with 5 reported and 7 now local, 2 remain for the next report. The totals
// and limits are the service's and replace the local ones. Saturating helpers are used because
// negating the smallest 64-bit value would overflow.
void ApplyConsumption(license::LicenseData& data, std::int64_t reported,
                      const license::ConsumptionResponse& answer) {
  data.LocalConsumptions =
      license::SaturatingAdd(data.LocalConsumptions, SaturatingNegate(reported));
  data.TotalConsumptions = answer.TotalConsumptions;
  data.MaxConsumptions = answer.MaxConsumptions;
  data.AllowOverages = answer.AllowOverages;
  data.MaxOverages = answer.MaxOverages;
  data.AllowUnlimitedConsumptions = answer.AllowUnlimitedConsumptions;
  data.IsDirty = true;
}

// The same subtraction for one feature, with the service's totals, limits and reset settings
// copied over the local ones.
void ApplyFeature(license::LicenseFeature& feature, std::int64_t reported,
                  const license::FeatureConsumptionResponse& answer) {
  feature.LocalConsumptions =
      license::SaturatingAdd(feature.LocalConsumptions, SaturatingNegate(reported));
  feature.TotalConsumptions = answer.TotalConsumptions;
  feature.MaxConsumption = answer.MaxConsumptions;
  feature.AllowOverages = answer.AllowOverages;
  feature.MaxOverages = answer.MaxOverages;
  feature.AllowUnlimitedConsumptions = answer.AllowUnlimitedConsumptions;
  feature.AllowNegativeConsumptions = answer.AllowNegativeConsumptions;
  feature.ResetConsumption = answer.ResetConsumption;
  feature.ConsumptionPeriod = answer.ConsumptionPeriod;
}

// The features to report: the named ones in order (an unknown name fails), or all of them.
Result<std::vector<std::shared_ptr<license::LicenseFeature>>> FeaturesToReport(
    const license::LicenseData& data, const std::vector<std::string>& codes) {
  // Holds shared pointers to the licence's own features, not copies. Named codes are all looked up
  // before the list is returned, so an unknown one fails the call before any feature report is
  // sent. Null entries are skipped when all features are taken.
  std::vector<std::shared_ptr<license::LicenseFeature>> out;
  if (codes.empty()) {
    if (data.LicenseFeatures)
      for (const auto& feature : *data.LicenseFeatures)
        if (feature) out.push_back(feature);
    return out;
  }
  for (const auto& code : codes) {
    auto feature = data.GetFeature(code);
    if (!feature) return Fail(feature.error());
    out.push_back(*feature);
  }
  return out;
}

// Sends the licence's consumption report when there is one to send.
Result<void> ReportConsumption(cloud::LicenseService& client, const license::LicenseData& data,
                               bool allow_overages, std::int64_t max_overages,
                               const std::vector<std::string>& events, SyncOutcome& outcome) {
  // With nothing consumed a report still goes out if overages are allowed, which passes the
  // overage settings to the service. Otherwise the call succeeds and leaves outcome.Consumption
  // unset, which tells the applying side that there is nothing to subtract.
  if (data.LocalConsumptions == 0 && !allow_overages) return {};
  auto answer = client.AddConsumption(data.Key, data.LocalConsumptions, max_overages,
                                      allow_overages, events.empty() ? kSyncEvents : events);
  if (!answer) return Fail(answer.error());
  // Keeps the amount that was sent beside the answer, since the local count may have moved on by
  // the time the outcome is applied.
  outcome.ReportedConsumption = data.LocalConsumptions;
  outcome.Consumption = *answer;
  return {};
}

// Sends a report for each consumption feature with local consumption; stops at the first failure.
Result<void> ReportFeatures(cloud::LicenseService& client, const license::LicenseData& data,
                            const std::vector<std::string>& codes, SyncOutcome& outcome) {
  auto features = FeaturesToReport(data, codes);
  if (!features) return Fail(features.error());
  for (const auto& feature : *features) {
    // Only a zero count is skipped; a negative one is reported like a positive one.
    if (feature->FeatureType != "consumption" || feature->LocalConsumptions == 0) continue;
    auto answer = client.AddFeatureConsumption(data.Key, feature->Code, feature->LocalConsumptions,
                                               kSyncEvents);
    if (!answer) return Fail(answer.error());
    // Recorded straight after each success, so a failure at a later feature leaves the earlier
    // reports in the outcome.
    outcome.Features.push_back({feature->Code, feature->LocalConsumptions, *answer});
  }
  return {};
}

// Finds each feature again by its code, because the record being updated need not be the one the
// reports were made from.
void ApplyFeatureReports(license::LicenseData& data, const SyncOutcome& outcome) {
  for (const auto& report : outcome.Features) {
    // A feature the document no longer has (replaced meanwhile) has nothing left to subtract from.
    if (auto feature = data.GetFeature(report.Code); feature)
      ApplyFeature(**feature, report.Reported, report.Answer);
  }
}

}  // namespace

// Builds the client settings from the stored service settings and the process environment. Empty
// address and prefix settings fall back to the defaults, and the retry count is the factory's, or
// 3 without a factory. No configuration is returned without a hardware id.
Result<LicenseClientConfiguration> NewClientConfiguration(const ServiceEnvironment& env,
                                                          const CloudConfig& settings,
                                                          const std::string& product_code) {
  LicenseClientConfiguration config;
  config.Core.BaseUrl = settings.BaseURL.empty() ? std::string(kDefaultBaseUrl) : settings.BaseURL;
  config.Core.ApiPrefix =
      settings.APIPrefix.empty() ? std::string(kDefaultApiPrefix) : settings.APIPrefix;
  config.Core.RequestConfig = {.RetryCount = env.Service ? env.Service->RetryCount() : 3};
  config.ApiKey = ResolveStoredCredential(settings.APIKey, env.ConfigPassphrase);
  config.SharedKey = ResolveStoredCredential(settings.SharedKey, env.ConfigPassphrase);
  config.IsOauth = settings.UseOAuth;
  config.OauthClientID = settings.ClientId;
  // Written like the other credentials: plain, or encrypted under the configuration passphrase.
  config.OauthClientSecret = ResolveStoredCredential(settings.ClientSecret, env.ConfigPassphrase);
  config.ProductCode = product_code;
  config.AppVersion = env.AppVersion;
  // A missing source, a failing source and an empty identifier all end in the same error and
  // differ only in the cause attached to it.
  Result<std::string> device = env.DeviceId ? env.DeviceId() : Fail(Error::Plain("no source"));
  if (!device || device->empty())
    return Fail(
        TracedError(501, codes::kHardwareIdRetrievalFailed, "retrieving hardware id failed",
                    device ? Error::Plain("the device identifier is empty") : device.error()));
  config.HardwareId = *device;
  return config;
}

// Applies whatever the outcome holds and does not look at its Failure, which is left to the
// caller. The reports must be subtracted before the check is copied in, because the count saved
// below has to be the unreported rest. With 5 reported and 7 local, the subtraction leaves 2, and
// 2 is put back after the copy.
void ApplySyncOutcome(license::LicenseData& data, const SyncOutcome& outcome, const Time& now) {
  if (outcome.Consumption)
    ApplyConsumption(data, outcome.ReportedConsumption, *outcome.Consumption);
  ApplyFeatureReports(data, outcome);
  if (outcome.Check) {
    // The copy clears the local count of a licence that is not dirty; what is local now was added
    // after the report and has not reached the service yet.
    const std::int64_t pending = data.LocalConsumptions;
    data.UpdateDataFromCheckResponse(*outcome.Check, now);
    data.LocalConsumptions = pending;
    // Asked after the copy, so the decision rests on the record as the check left it.
    if (data.IsFloatingorFloatingCloud()) data.UpdateFloatingPeriod(now);
  }
}

// A configuration that cannot be built, for example for want of a hardware id, fails here. A
// missing factory does not: the manager is returned and its operations fail at Validate. The
// product code goes both into the client's settings and into the licence record.
Result<LicenseManager> NewLicenseManager(const ServiceEnvironment& env, const CloudConfig& settings,
                                         const std::string& product_code,
                                         const std::string& license_key,
                                         const std::string& username, const std::string& password) {
  auto config = NewClientConfiguration(env, settings, product_code);
  if (!config) return Fail(config.error());
  LicenseManager manager;
  manager.clock_ = env.Clock;
  // Without a factory the manager has no client, which Validate reports.
  if (env.Service) manager.LicenseClient = env.Service->Connect(std::move(*config), env.Cancel);
  manager.LicenseData.Key = license_key;
  manager.LicenseData.Username = username;
  manager.LicenseData.Password = password;
  manager.LicenseData.ProductCode = product_code;
  return manager;
}

Result<void> LicenseManager::Validate() const { return ValidateClient(LicenseClient); }

// The licence record changes only after the service has answered; a failed activation leaves it as
// it was.
Result<void> LicenseManager::ActivateLicense() {
  if (auto valid = Validate(); !valid) return valid;
  auto answer = LicenseClient->ActivateLicense(ActivationFor(
      LicenseData.Key, LicenseData.Username, LicenseData.Password, LicenseClient->Configuration()));
  if (!answer) return Fail(answer.error());
  LicenseData.UpdateDataFromActivationResponse(*answer, clock_->Now());
  return {};
}

Result<void> LicenseManager::DeactivateLicense() {
  if (auto valid = Validate(); !valid) return valid;
  // The service is asked first. If it refuses or cannot be reached, the licence stays active
  // locally and its activation count is not lowered.
  if (auto done = LicenseClient->DeactivateLicense(LicenseData.Key); !done) return done;
  LicenseData.IsActive = false;
  LicenseData.DecrementTimesActivated();
  return {};
}

// Reports and applies in one call. A failure changes nothing locally, since the outcome receives
// an answer only when the report succeeded. When there was nothing to report the call succeeds
// without touching the record.
Result<void> LicenseManager::SyncConsumption(bool allow_overages, std::int64_t max_overages,
                                             const std::vector<std::string>& events) {
  SyncOutcome outcome = ReportLocalConsumption(allow_overages, max_overages, events);
  if (outcome.Failure) return Fail(*outcome.Failure);
  if (outcome.Consumption)
    ApplyConsumption(LicenseData, outcome.ReportedConsumption, *outcome.Consumption);
  return {};
}

Result<void> LicenseManager::SyncFeatureConsumption(const std::vector<std::string>& codes) {
  if (auto valid = Validate(); !valid) return valid;
  SyncOutcome outcome;
  auto sent = ReportFeatures(*LicenseClient, LicenseData, codes, outcome);
  // Applied before the error is returned. If the first feature is accepted and the second fails,
  // the first has its reported amount subtracted and will not be counted again, while the second
  // keeps its count for the next attempt.
  ApplyFeatureReports(LicenseData, outcome);
  return sent;
}

// Sends without changing the licence record; the caller applies the outcome when it is ready to.
SyncOutcome LicenseManager::ReportLocalConsumption(bool allow_overages, std::int64_t max_overages,
                                                   const std::vector<std::string>& events) {
  SyncOutcome outcome;
  // The lambda lets each step leave early with its error, which is then stored in one place while
  // the outcome keeps what was already done.
  auto run = [&]() -> Result<void> {
    if (auto valid = Validate(); !valid) return valid;
    return ReportConsumption(*LicenseClient, LicenseData, allow_overages, max_overages, events,
                             outcome);
  };
  if (auto done = run(); !done) outcome.Failure = done.error();
  return outcome;
}

// Sends the licence's consumption, then its features, then the check, so the service has the local
// counts before it is asked for the licence's state. The first failure ends the sequence, and the
// outcome then holds the steps completed until that point. The licence record is only read.
SyncOutcome LicenseManager::ReportAndCheck() {
  SyncOutcome outcome;
  auto run = [&]() -> Result<void> {
    if (auto valid = Validate(); !valid) return valid;
    // The empty event list selects the default event. A licence that allows overages sends this
    // report at each check, even with no local consumption.
    if (auto sent = ReportConsumption(*LicenseClient, LicenseData, LicenseData.AllowOverages,
                                      LicenseData.MaxOverages, {}, outcome);
        !sent)
      return sent;
    if (auto sent = ReportFeatures(*LicenseClient, LicenseData, {}, outcome); !sent) return sent;
    auto check = LicenseClient->CheckLicense(ActivationFor(LicenseData.Key, LicenseData.Username,
                                                           LicenseData.Password,
                                                           LicenseClient->Configuration()));
    if (!check) return Fail(check.error());
    outcome.Check = std::move(*check);
    return {};
  };
  if (auto done = run(); !done) outcome.Failure = done.error();
  return outcome;
}

Result<void> LicenseManager::CheckLicense() {
  SyncOutcome outcome = ReportAndCheck();
  // Comes before the failure test so that accepted reports are subtracted even when a later report
  // or the check itself failed.
  ApplySyncOutcome(LicenseData, outcome, clock_->Now());
  if (outcome.Failure) return Fail(*outcome.Failure);
  return {};
}

Result<void> LicenseManager::UpdateFeatureConsumption(const std::string& code,
                                                      std::int64_t amount) {
  // Zero returns before the code is looked up, so it succeeds even for an unknown feature and does
  // not mark the record dirty. Other amounts are only recorded locally; a later feature report
  // sends them.
  if (amount == 0) return {};
  if (auto updated = LicenseData.UpdateFeatureConsumption(code, amount); !updated) return updated;
  LicenseData.IsDirty = true;
  return {};
}

Result<LicenseBundleManager> NewBundleManager(
    const ServiceEnvironment& env, const CloudConfig& settings, const std::string& bundle_code,
    const std::string& license_key, const std::string& username, const std::string& password) {
  // The bundle code takes the place of the product code in the client's settings, so bundle
  // requests carry it as their product.
  auto config = NewClientConfiguration(env, settings, bundle_code);
  if (!config) return Fail(config.error());
  LicenseBundleManager manager;
  manager.clock_ = env.Clock;
  // Without a factory the manager has no client, which Validate reports.
  if (env.Service) manager.LicenseClient = env.Service->Connect(std::move(*config), env.Cancel);
  manager.BundleCode = bundle_code;
  manager.LicenseKey = license_key;
  manager.Username = username;
  manager.Password = password;
  return manager;
}

Result<void> LicenseBundleManager::Validate() const { return ValidateClient(LicenseClient); }

// Reads the configuration through the client without a null test, so callers must run Validate
// first.
license::ActivationRequest LicenseBundleManager::Request() const {
  return ActivationFor(LicenseKey, Username, Password, LicenseClient->Configuration());
}

// Makes a new record from one entry of a bundle answer. The key and the credentials are the
// manager's, so the licences of a bundle share them.
license::LicenseData LicenseBundleManager::FromAnswer(
    const license::ActivationResponse& entry) const {
  license::LicenseData data;
  data.Key = LicenseKey;
  data.Username = Username;
  data.Password = Password;
  data.UpdateDataFromActivationResponse(entry, clock_->Now());
  data.IsBundleActivated = true;
  return data;
}

Result<BundleActivation> LicenseBundleManager::ActivateBundle() {
  if (auto valid = Validate(); !valid) return Fail(valid.error());
  auto answer = LicenseClient->ActivateBundle(Request());
  if (!answer) return Fail(answer.error());
  BundleActivation activation;
  bool found = false;
  for (const auto& entry : *answer) {
    license::LicenseData data = FromAnswer(entry);
    // Separates the bundle's own licence from its members. For bundle B, an answer with B, P and Q
    // gives BundleLicense B and Licenses P and Q in answer order.
    if (entry.ProductDetails.ShortCode == BundleCode) {
      activation.BundleLicense = std::move(data);
      found = true;
    } else {
      activation.Licenses.push_back(std::move(data));
    }
  }
  // Also reached when the answer is an empty list. The error replaces the whole activation, so
  // member licences that were read are not returned.
  if (!found)
    return Fail(TracedError(
        502, codes::kInvalidBundle,
        Sprintf("the licensing service's answer holds no licence of bundle %s", BundleCode)));
  return activation;
}

// Returns the entries in the order of the answer, without setting the bundle's own licence apart.
// Unlike activation, it accepts an empty list and returns no records.
Result<std::vector<license::LicenseData>> LicenseBundleManager::CheckBundle() {
  if (auto valid = Validate(); !valid) return Fail(valid.error());
  auto answer = LicenseClient->CheckBundle(Request());
  if (!answer) return Fail(answer.error());
  std::vector<license::LicenseData> out;
  out.reserve(answer->size());
  for (const auto& entry : *answer) out.push_back(FromAnswer(entry));
  return out;
}

// Passes on the service's result and changes no member of the manager; licence records returned
// earlier are the caller's to update.
Result<void> LicenseBundleManager::DeactivateBundle() {
  if (auto valid = Validate(); !valid) return valid;
  return LicenseClient->DeactivateBundle(LicenseKey);
}

}  // namespace quorvel::cloud
