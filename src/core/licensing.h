// Licences and bundles obtained from the licensing service: adding (activation) and removing
// (deactivation) them, and the synchronisation pass that reports local consumption and refreshes
// every online licence and bundle.
//
// No licence lock is ever held across a call to the service: a refresh takes what it reports from
// the document, talks to the service, and then, under the licence's lock, applies the answer to
// the document as it stands by then (subtracting what was reported), so seat and consumption
// requests on that licence go on while the service is slow, and nothing added meanwhile is lost.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/license_manager.h"
#include "license/license_data.h"
#include "storage/db_storage.h"

namespace quorvel::core {

// Where the installation's device identifier comes from.
struct DeviceIdentitySource {
  // Read when the identifier is first made; a missing file only removes it from the derivation.
  std::vector<std::string> MachineIdFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
};

// The identifier the installation gives the licensing service: stored in the database the first
// time it is needed (so it never changes for the installation, and server instances sharing one
// database share it), made as the hex HMAC-SHA-256 of the host's machine id under 32 random bytes,
// so the raw machine id never leaves the host.
class DeviceIdentity {
 public:
  DeviceIdentity(storage::DBStorage storage, DeviceIdentitySource source = {});
  Result<std::string> Get() const;

 private:
  storage::DBStorage storage_;
  DeviceIdentitySource source_;
  mutable std::mutex mutex_;
  mutable std::string cached_;
};

struct BundleAdded {
  std::int64_t BundleLicenseID = 0;
  std::vector<std::int64_t> LicenseIDs;
};

class Licensing {
 public:
  Licensing(storage::DBStorage storage, ClockPtr clock, cloud::TransportOptions transport,
            std::string config_passphrase, DeviceIdentitySource device_source = {});

  // Activates the licence for this installation and stores the answer; gives the stored id (0,
  // without calling the service, for a key already stored as a local licence).
  Result<std::int64_t> ActivateLicense(const std::string& product, const std::string& key,
                                       const std::string& username = {},
                                       const std::string& password = {}) const;
  // Deactivates the licence at the service and keeps its document, marked inactive.
  Result<void> DeactivateLicense(std::int64_t id) const;
  // Activates a bundle and stores its licence and members in one transaction.
  Result<BundleAdded> ActivateBundle(const std::string& bundle_code, const std::string& key) const;
  // Deactivates a bundle at the service and marks its licence and members inactive.
  Result<void> DeactivateBundle(std::int64_t id) const;

  // One synchronisation pass over every stored licence. Fails only when the licences cannot be
  // loaded; each licence's failure is logged. Passes never overlap: a second waits for the first.
  Result<void> CheckAllLicenses() const;

  // The settings-derived environment the managers are made with.
  const cloud::ServiceEnvironment& Environment() const { return env_; }

 private:
  void CheckOneLicense(const license::LicenseData& data) const;
  void CheckBundleLicense(const license::LicenseData& data) const;

  storage::DBStorage storage_;
  ClockPtr clock_;
  std::shared_ptr<DeviceIdentity> device_;
  cloud::ServiceEnvironment env_;
  mutable std::mutex sync_mutex_;
};

}  // namespace quorvel::core
