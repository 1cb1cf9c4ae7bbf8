// Licences and bundles for installations without a route to the licensing service. The server
// writes request texts (activation, deactivation) that an operator carries to the service, and
// reads the service's answer files (activation, update) that the operator brings back.
//
// Request texts are base64 of a compact JSON object signed like the online requests; answer files
// are base64 of the service's answers. Uploaded files are untrusted: every one that cannot be read
// is refused before anything is stored, and a bundle is stored or refreshed in one transaction
// under the locks of all its licences, so a failure leaves the store exactly as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/license_manager.h"
#include "core/licensing.h"
#include "license/license_data.h"
#include "storage/db_storage.h"

namespace quorvel::core {

// A bundle refreshed from an update file: the bundle's own licence and its members, as stored.
struct OfflineBundleUpdated {
  license::LicenseData BundleLicense;
  std::vector<license::LicenseData> Licenses;
};

class OfflineLicensing {
 public:
  OfflineLicensing(storage::DBStorage storage, ClockPtr clock, cloud::ServiceEnvironment env);

  // Request texts. Activation requests store nothing; a deactivation request marks the stored
  // licence (or bundle and members) inactive at once and keeps its unreported consumption, which
  // the licence's request carries to the service.
  Result<std::string> CreateOfflineActivationFile(const std::string& product,
                                                  const std::string& key) const;
  Result<std::string> CreateOfflineDeactivationFile(const std::string& product,
                                                    const std::string& key) const;
  Result<std::string> CreateOfflineBundleActivationFile(const std::string& bundle_code,
                                                        const std::string& key) const;
  Result<std::string> CreateBundleOfflineDeactivationFile(const std::string& bundle_code,
                                                          const std::string& key) const;

  // True when the uploaded text is a bundle's activation file (a non-empty `licenses` list).
  static bool IsBundleFile(std::string_view text);
  // Stores the licence of an activation file (replacing one stored with the same id).
  Result<std::int64_t> ActivateLicenseOffline(std::string_view text) const;
  // Stores the bundle licence and members of a bundle activation file.
  Result<BundleAdded> ActivateBundleOffline(std::string_view text) const;
  // Refreshes a stored licence from an update file; its unreported consumption is kept.
  Result<std::int64_t> OfflineUpdate(std::string_view text) const;
  // Refreshes a stored bundle and its members from a bundle update file.
  Result<OfflineBundleUpdated> OfflineBundleUpdate(std::string_view text) const;

 private:
  enum class Subject { kLicense, kBundle };
  // The client configuration a licence (or bundle) manager is made with from the stored settings;
  // fails as the managers do when the code or the device identifier is missing.
  Result<cloud::LicenseClientConfiguration> Configuration(Subject subject, const std::string& code,
                                                          const std::string& key) const;

  storage::DBStorage storage_;
  ClockPtr clock_;
  cloud::ServiceEnvironment env_;
};

}  // namespace quorvel::core
