// Licences and bundles obtained from the licensing service: adding (activation) and removing
// (deactivation) them, and the synchronisation pass that reports local consumption and refreshes
// every online licence and bundle.
//
// No licence lock is ever held across a call to the service: a refresh takes what it reports from
// the document, talks to the service, and then, under the licence's lock, applies the answer to
// the document as it stands by then (subtracting what was reported), so seat and consumption
// requests on that licence go on while the service is slow, and nothing added meanwhile is lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/license_manager.h"
#include "cloud/license_service.h"
#include "license/license_data.h"
#include "storage/db_storage.h"
#include "storage/instance_lock.h"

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

// Saves `document`, made from an answer of the service, keeping the consumption that clients
// recorded on the stored document of the same licence (if one is stored) and that was not reported
// yet: a licence activated again must not lose it. Runs inside the licence's lock.
Result<void> SaveKeepingLocalCounts(const storage::DBStorage& tx, license::LicenseData& document);

// Once set, a long run stops before its next licence and its exchanges with the service end.
using StopFlag = const std::atomic<bool>*;

// The consumption periods whose licences are reset when the period turns.
enum class ResetPeriod { kDaily, kWeekly, kMonthly, kAnnual };

struct ResetFailure {
  std::int64_t LicenseID = 0;
  Error Reason;
};
struct ResetSummary {
  std::size_t Selected = 0;  // licences of the period
  std::vector<ResetFailure> Failures;
  // Another server instance on the database already reset this period's turn: nothing was done.
  bool AlreadyDone = false;
};

struct BundleAdded {
  std::int64_t BundleLicenseID = 0;
  std::vector<std::int64_t> LicenseIDs;
};

// Stores a bundle's licence and its members, each member marked as activated through the bundle and
// linked to it, keeping local counts as SaveKeepingLocalCounts does. Every id is checked before
// anything is stored and everything is stored in one transaction under the licences' locks, so a
// failure (an id of 0 is an unexpected server error) leaves the store as it was.
Result<BundleAdded> StoreBundle(const storage::DBStorage& storage, license::LicenseData& bundle,
                                std::vector<license::LicenseData>& members);

// Marks the stored bundle `bundle` (as loaded, with its members) and its members inactive in one
// transaction under their locks: they change together or not at all. The documents are saved as
// they stand under the locks, without nested member lists: members are rows of their own.
Result<void> MarkBundleInactive(const storage::DBStorage& storage,
                                const license::LicenseData& bundle);

// The synchronisation passes so far, for the metrics.
struct SyncStatus {
  std::atomic<std::int64_t> LastSuccessUnix{0};  // the end of the last pass without a failure
  std::atomic<std::int64_t> Failures{0};         // licences and passes whose check failed
};

class Licensing {
 public:
  // Every exchange with the licensing service goes through a client `service` connects.
  Licensing(const storage::DBStorage& storage, const ClockPtr& clock,
            cloud::LicenseServiceFactoryPtr service, std::string config_passphrase,
            DeviceIdentitySource device_source = {});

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
  // loaded; each licence's failure is logged. Passes never overlap, also across
  // server instances sharing the database: a second waits for the first.
  Result<void> CheckAllLicenses(StopFlag stop = nullptr) const;

  // Consumption resets, at the turn of a period. Each licence of the period is reset in turn; one
  // that fails is recorded and the others are still reset. Fails when the licences cannot be read
  // or when `stop` ended the run early. Serialised with the synchronisation passes, so that no
  // amount is reported twice, also across server instances sharing the database, and done once
  // per turn of the period by all of them: the first records the turn, the others find it
  // (AlreadyDone).
  Result<ResetSummary> ConsumptionReset(ResetPeriod period, StopFlag stop = nullptr) const;
  Result<ResetSummary> ResetLicensesList(const std::vector<storage::License>& rows,
                                         StopFlag stop = nullptr) const;
  // Brings one consumption licence back to zero: the stored local consumption becomes -total,
  // which is reported to the service. Gives the local consumption left afterwards (0 when the
  // service took the report; consumption added meanwhile stays). After a failed report the stored
  // licence keeps -total as local consumption, which the next synchronisation reports.
  Result<std::int64_t> ResetConsumption(const storage::License& row, StopFlag stop = nullptr) const;

  // The settings-derived environment the managers are made with.
  const cloud::ServiceEnvironment& Environment() const { return env_; }
  const SyncStatus& Sync() const { return *sync_status_; }

 private:
  void CheckOneLicense(const cloud::ServiceEnvironment& env,
                       const license::LicenseData& data) const;
  void CheckBundleLicense(const cloud::ServiceEnvironment& env,
                          const license::LicenseData& data) const;
  // Resets each of `rows` in turn; the caller holds the locks.
  Result<ResetSummary> ResetRows(const std::vector<storage::License>& rows, StopFlag stop) const;
  Result<std::int64_t> ResetOne(const cloud::ServiceEnvironment& env,
                                const storage::License& row) const;
  // The lock that serialises synchronisation passes and resets across every server instance on
  // the database; taken under sync_mutex_, after it.
  Result<std::unique_ptr<storage::SyncLock>> LockAcrossInstances(StopFlag stop) const;
  // The environment of a run that `stop` ends (the process's own when there is none).
  cloud::ServiceEnvironment EnvironmentFor(StopFlag stop) const;

  storage::DBStorage storage_;
  ClockPtr clock_;
  std::shared_ptr<DeviceIdentity> device_;
  cloud::ServiceEnvironment env_;
  mutable std::mutex sync_mutex_;
  std::shared_ptr<SyncStatus> sync_status_ = std::make_shared<SyncStatus>();
};

}  // namespace quorvel::core
