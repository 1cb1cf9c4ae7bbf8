// The set-up of every exchange with the licensing service from the stored service settings, and
// the licence and bundle managers: a client bound to one product (or bundle) code, one licence key
// and the document it works on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/error.h"
#include "cloud/client.h"
#include "cloud/license_service.h"
#include "license/license_data.h"
#include "license/service_records.h"

namespace quorvel::cloud {

// What a manager needs beyond the stored settings; built once by the process.
struct ServiceEnvironment {
  ClockPtr Clock;
  // Connects a client of the licensing service for each exchange (libcurl in the process).
  LicenseServiceFactoryPtr Service;
  // Set for a run that shutdown ends early: its clients' exchanges end then (the process's own
  // flag when unset).
  const std::atomic<bool>* Cancel = nullptr;
  // Decrypts the stored credentials that were written encrypted.
  std::string ConfigPassphrase;
  // "qv_" followed by the program's version.
  std::string AppVersion;
  // The installation's device identifier.
  std::function<Result<std::string>()> DeviceId;
};

// The client configuration for one product (or bundle) code from the stored settings, with the
// device identifier. Fails with hardware_id_retrieval_failed when the identifier cannot be had.
Result<LicenseClientConfiguration> NewClientConfiguration(const ServiceEnvironment& env,
                                                          const CloudConfig& settings,
                                                          const std::string& product_code);

// What one refresh of a licence sent and got back, applied later to the document as it then
// stands, so that nothing a client changed meanwhile is lost.
struct SyncOutcome {
  // The licence's consumption report: the amount sent and the answer (none when nothing was sent).
  std::int64_t ReportedConsumption = 0;
  std::optional<license::ConsumptionResponse> Consumption;
  // Each feature report that succeeded: code, amount sent, answer.
  struct FeatureReport {
    std::string Code;
    std::int64_t Reported = 0;
    license::FeatureConsumptionResponse Answer;
  };
  std::vector<FeatureReport> Features;
  std::optional<license::CheckResponse> Check;
  // The first failure; what was reported before it stays in the outcome.
  std::optional<Error> Failure;
};

// Applies an outcome: subtracts the reported amounts from the local counts (what was added since
// the report stays to be reported), takes the service's counters, copies the check answer and
// renews a floating licence's period.
void ApplySyncOutcome(license::LicenseData& data, const SyncOutcome& outcome, const Time& now);

class LicenseManager {
 public:
  std::unique_ptr<cloud::LicenseService> LicenseClient;
  // The credentials live in the document (key, user name, password).
  license::LicenseData LicenseData;

  Result<void> Validate() const;
  // Fills the document from the service's activation answer; on failure it is unchanged.
  Result<void> ActivateLicense();
  // Marks the document inactive once the service has deactivated the licence.
  Result<void> DeactivateLicense();
  // Reports the document's local consumption (when non-zero, or when overages are allowed).
  Result<void> SyncConsumption(bool allow_overages, std::int64_t max_overages,
                               const std::vector<std::string>& events);
  // Reports the local consumption of the named features (every feature when none is named).
  Result<void> SyncFeatureConsumption(const std::vector<std::string>& codes);
  // The network half of a consumption report: sends the document's local consumption (when
  // non-zero, or when overages are allowed) with `events`; the document stays unchanged.
  SyncOutcome ReportLocalConsumption(bool allow_overages, std::int64_t max_overages,
                                     const std::vector<std::string>& events);
  // The network half of a refresh: reports and the check, on the document as it stands now, which
  // stays unchanged.
  SyncOutcome ReportAndCheck();
  // A whole refresh of the document: ReportAndCheck, then ApplySyncOutcome.
  Result<void> CheckLicense();
  // Local feature consumption, applied to the document only (nothing is sent).
  Result<void> UpdateFeatureConsumption(const std::string& code, std::int64_t amount);

 private:
  friend Result<LicenseManager> NewLicenseManager(const ServiceEnvironment&, const CloudConfig&,
                                                  const std::string&, const std::string&,
                                                  const std::string&, const std::string&);
  ClockPtr clock_;
};

Result<LicenseManager> NewLicenseManager(const ServiceEnvironment& env, const CloudConfig& settings,
                                         const std::string& product_code,
                                         const std::string& license_key,
                                         const std::string& username, const std::string& password);

struct BundleActivation {
  license::LicenseData BundleLicense;
  std::vector<license::LicenseData> Licenses;  // the members, in answer order
};

class LicenseBundleManager {
 public:
  std::unique_ptr<cloud::LicenseService> LicenseClient;
  std::string BundleCode;
  std::string LicenseKey;
  std::string Username;
  std::string Password;

  Result<void> Validate() const;
  // The bundle's own licence and its members from the activation answer. An answer without the
  // bundle's own entry fails with invalid_bundle.
  Result<BundleActivation> ActivateBundle();
  // Every entry of the check answer as a document, the bundle's own included, in answer order.
  Result<std::vector<license::LicenseData>> CheckBundle();
  Result<void> DeactivateBundle();

 private:
  friend Result<LicenseBundleManager> NewBundleManager(const ServiceEnvironment&,
                                                       const CloudConfig&, const std::string&,
                                                       const std::string&, const std::string&,
                                                       const std::string&);
  license::LicenseData FromAnswer(const license::ActivationResponse& entry) const;
  license::ActivationRequest Request() const;
  ClockPtr clock_;
};

Result<LicenseBundleManager> NewBundleManager(
    const ServiceEnvironment& env, const CloudConfig& settings, const std::string& bundle_code,
    const std::string& license_key, const std::string& username, const std::string& password);

}  // namespace quorvel::cloud
