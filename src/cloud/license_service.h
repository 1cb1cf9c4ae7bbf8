// The licensing service as core sees it: its eight operations behind an interface, and the factory
// that connects one client per configuration (one product or bundle code). The process hands core
// the libcurl factory (cloud/license_client.h); tests hand it an in-memory service, so the core
// operations are tested without a network or a real wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/client.h"
#include "license/service_records.h"

namespace quorvel::cloud {

class LicenseService {
 public:
  virtual ~LicenseService() = default;

  // Every request carries the configuration's product code and device identifier, whatever the
  // caller put in those fields.
  virtual Result<license::ActivationResponse> ActivateLicense(
      license::ActivationRequest request) = 0;
  // An answer without a device identifier gets the configuration's.
  virtual Result<license::CheckResponse> CheckLicense(license::ActivationRequest request) = 0;
  virtual Result<void> DeactivateLicense(const std::string& license_key) = 0;
  virtual Result<license::ConsumptionResponse> AddConsumption(const std::string& license_key,
                                                              std::int64_t consumptions,
                                                              std::int64_t max_overages,
                                                              bool allow_overages,
                                                              std::vector<std::string> events) = 0;
  virtual Result<license::FeatureConsumptionResponse> AddFeatureConsumption(
      const std::string& license_key, const std::string& feature, std::int64_t consumptions,
      std::vector<std::string> events) = 0;
  virtual Result<std::vector<license::ActivationResponse>> ActivateBundle(
      license::ActivationRequest request) = 0;
  virtual Result<std::vector<license::ActivationResponse>> CheckBundle(
      license::ActivationRequest request) = 0;
  virtual Result<void> DeactivateBundle(const std::string& license_key) = 0;

  // The configuration the client was connected with (offline request texts are signed with it).
  virtual const LicenseClientConfiguration& Configuration() const = 0;
};

class LicenseServiceFactory {
 public:
  virtual ~LicenseServiceFactory() = default;
  // A client for one configuration. `cancel`, when set, replaces the process's own cancel flag:
  // once it is set, the client's exchanges end at once and no attempt is repeated.
  virtual std::unique_ptr<LicenseService> Connect(LicenseClientConfiguration config,
                                                  const std::atomic<bool>* cancel) const = 0;
  // Further attempts after one with no answer, recorded in each client configuration.
  virtual int RetryCount() const = 0;
};

using LicenseServiceFactoryPtr = std::shared_ptr<const LicenseServiceFactory>;

}  // namespace quorvel::cloud
