// The operations of the licensing service: activate, check and deactivate a licence or a bundle,
// and report licence and feature consumption. Each fills its request record, sends it through the
// transport and reads the answer into its record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/client.h"
#include "license/service_records.h"

namespace quorvel::cloud {

class LicenseClient {
 public:
  LicenseClient(LicenseClientConfiguration config, ClockPtr clock, TransportOptions options);
  LicenseClient(const LicenseClient&) = delete;
  LicenseClient& operator=(const LicenseClient&) = delete;

  // Every request carries the configuration's product code and device identifier, whatever the
  // caller put in those fields.
  Result<license::ActivationResponse> ActivateLicense(license::ActivationRequest request);
  // An answer without a device identifier gets the configuration's.
  Result<license::CheckResponse> CheckLicense(license::ActivationRequest request);
  Result<void> DeactivateLicense(const std::string& license_key);
  Result<license::ConsumptionResponse> AddConsumption(const std::string& license_key,
                                                      std::int64_t consumptions,
                                                      std::int64_t max_overages,
                                                      bool allow_overages,
                                                      std::vector<std::string> events);
  Result<license::FeatureConsumptionResponse> AddFeatureConsumption(
      const std::string& license_key, const std::string& feature, std::int64_t consumptions,
      std::vector<std::string> events);
  Result<std::vector<license::ActivationResponse>> ActivateBundle(
      license::ActivationRequest request);
  Result<std::vector<license::ActivationResponse>> CheckBundle(license::ActivationRequest request);
  Result<void> DeactivateBundle(const std::string& license_key);

  LicenseClientConfiguration& Configuration() { return *config_; }
  const LicenseClientConfiguration& Configuration() const { return *config_; }

 private:
  void Stamp(license::LicenseRequest& request) const;

  // The transport refers to the configuration, so it lives at a fixed address.
  std::unique_ptr<LicenseClientConfiguration> config_;
  Client client_;
};

}  // namespace quorvel::cloud
