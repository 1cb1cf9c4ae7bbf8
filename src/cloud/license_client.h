// The operations of the licensing service over the libcurl transport: activate, check and
// deactivate a licence or a bundle, and report licence and feature consumption. Each fills its
// request record, sends it through the transport and reads the answer into its record.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/client.h"
#include "cloud/license_service.h"
#include "license/service_records.h"

namespace quorvel::cloud {

class LicenseClient final : public LicenseService {
 public:
  LicenseClient(LicenseClientConfiguration config, ClockPtr clock, TransportOptions options);
  LicenseClient(const LicenseClient&) = delete;
  LicenseClient& operator=(const LicenseClient&) = delete;
  ~LicenseClient() override = default;

  Result<license::ActivationResponse> ActivateLicense(license::ActivationRequest request) override;
  Result<license::CheckResponse> CheckLicense(license::ActivationRequest request) override;
  Result<void> DeactivateLicense(const std::string& license_key) override;
  Result<license::ConsumptionResponse> AddConsumption(const std::string& license_key,
                                                      std::int64_t consumptions,
                                                      std::int64_t max_overages,
                                                      bool allow_overages,
                                                      std::vector<std::string> events) override;
  Result<license::FeatureConsumptionResponse> AddFeatureConsumption(
      const std::string& license_key, const std::string& feature, std::int64_t consumptions,
      std::vector<std::string> events) override;
  Result<std::vector<license::ActivationResponse>> ActivateBundle(
      license::ActivationRequest request) override;
  Result<std::vector<license::ActivationResponse>> CheckBundle(
      license::ActivationRequest request) override;
  Result<void> DeactivateBundle(const std::string& license_key) override;

  LicenseClientConfiguration& Configuration() { return *config_; }
  const LicenseClientConfiguration& Configuration() const override { return *config_; }

 private:
  void Stamp(license::LicenseRequest& request) const;

  // The transport refers to the configuration, so it lives at a fixed address.
  std::unique_ptr<LicenseClientConfiguration> config_;
  Client client_;
};

// The process's factory: clients over libcurl on the process's clock and transport settings.
class CurlLicenseServiceFactory final : public LicenseServiceFactory {
 public:
  CurlLicenseServiceFactory(ClockPtr clock, TransportOptions transport)
      : clock_(std::move(clock)), transport_(std::move(transport)) {}
  std::unique_ptr<LicenseService> Connect(LicenseClientConfiguration config,
                                          const std::atomic<bool>* cancel) const override;
  int RetryCount() const override { return transport_.RetryCount; }
  const TransportOptions& Transport() const { return transport_; }

 private:
  ClockPtr clock_;
  TransportOptions transport_;
};

}  // namespace quorvel::cloud
