/*
 * Activates, deactivates, checks and resets licences and bundles by pairing calls to the cloud
 * service with updates of the stored documents. A typical operation loads the cloud settings,
 * builds a manager from the licence's credentials, talks to the service, and then writes under the
 * licence's lock. Because clients may record consumption while the service answers, documents are
 * read again under that lock before they are saved. The periodic check and the resets also hold
 * sync_mutex_ and then a lock shared between server instances, in that order, for their whole run.
 * Failures of the periodic check are gathered in sync_status_, which also holds the time of the
 * last run without a counted failure.
 */
#include "core/licensing.h"

#include <fstream>
#include <sstream>

#include "base/config.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/int64.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "core/version.h"

namespace quorvel::core {
namespace {

constexpr std::string_view kCheckTag = "License Check";

// Answers a document whose ID is zero, which could not be stored under a key of its own.
Error Unexpected() { return TracedError(500, codes::kInternalError, "Unexpected server error."); }

// The first non-empty line of the first readable file.
std::string ReadMachineId(const std::vector<std::string>& files) {
  // A file that can't be opened, or holds only blank lines, passes the turn to the next path. An
  // empty result is no error: the caller hashes it like any other value.
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
      auto trimmed = TrimSpace(line);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return {};
}

// A null flag means the run can't be stopped early.
bool Stopped(StopFlag stop) { return stop != nullptr && stop->load(); }

// The count is of licences already tried, whether they succeeded or not: a stop seen before the
// third of ten reports 2 of 10.
Error StoppedError(std::size_t done, std::size_t total) {
  return Error::Plain(
      Sprintf("the run was stopped at shutdown after %d of %d licences", done, total));
}

}  // namespace

DeviceIdentity::DeviceIdentity(storage::DBStorage storage, DeviceIdentitySource source)
    : storage_(std::move(storage)), source_(std::move(source)) {}

// Gives the installation's device id, asking storage only until one call succeeds. The mutex stays
// held during that first lookup, so parallel callers wait for one result instead of each making an
// id. A failure is not cached, and the next call tries again.
Result<std::string> DeviceIdentity::Get() const {
  std::lock_guard guard(mutex_);
  if (!cached_.empty()) return cached_;
  auto stored = storage_.InstallationDeviceID([&]() -> Result<std::string> {
    // The key is random and is not kept, so running this callback twice gives two different ids
    // even on the same machine. The id can't be worked out again from the machine id, which is why
    // the stored value has to be used. HMAC-SHA-256 gives 32 bytes, so the id is 64 hex
    // characters.
    auto secret = crypto::RandomBytes(32);
    if (!secret) return Fail(secret.error());
    auto mac = crypto::Hmac(crypto::HmacHash::kSha256, *secret,
                            "installation device id\n" + ReadMachineId(source_.MachineIdFiles));
    if (!mac) return Fail(mac.error());
    return HexEncode(*mac);
  });
  if (!stored) return Fail(stored.error());
  cached_ = *stored;
  return cached_;
}

Licensing::Licensing(const storage::DBStorage& storage, const ClockPtr& clock,
                     cloud::LicenseServiceFactoryPtr service, std::string config_passphrase,
                     DeviceIdentitySource device_source)
    : storage_(storage),
      clock_(clock),
      device_(std::make_shared<DeviceIdentity>(storage, std::move(device_source))) {
  env_.Clock = clock;
  env_.Service = std::move(service);
  env_.ConfigPassphrase = std::move(config_passphrase);
  env_.AppVersion = "qv_" + std::string(kVersion);
  // The callback holds its own shared pointer to the device identity, so copies of env_ stay
  // usable whatever happens to this object. The id is looked up when the service code first asks,
  // not at construction.
  env_.DeviceId = [device = device_] { return device->Get(); };
}

// Saves a document received from the service without losing the consumption counted locally. The
// caller must hold the licence's lock, or a count recorded between the load and the save would be
// overwritten. The document passed in is changed too.
Result<void> SaveKeepingLocalCounts(const storage::DBStorage& tx, license::LicenseData& document) {
  auto stored = tx.LoadLicenseByID(document.ID);
  if (stored) {
    document.KeepLocalCounts(*stored);
  } else if (!stored.error().Is(codes::kLicenseNotFound)) {
    return Fail(stored.error());
  }
  return tx.SaveLicense(document);
}

// Links the members to their bundle and stores them all. Every ID is checked before the first
// write, so a zero ID stores nothing. Bundle 10 with members 11 and 12 locks 10, 11 and 12 and
// answers with LicenseIDs 11 and 12. The flags are set on the caller's own objects.
Result<BundleAdded> StoreBundle(const storage::DBStorage& storage, license::LicenseData& bundle,
                                std::vector<license::LicenseData>& members) {
  if (bundle.ID == 0) return Fail(Unexpected());
  bundle.IsBundle = true;
  BundleAdded added{.BundleLicenseID = bundle.ID, .LicenseIDs = {}};
  std::vector<std::int64_t> ids = {bundle.ID};
  for (auto& member : members) {
    if (member.ID == 0) return Fail(Unexpected());
    member.IsBundleActivated = true;
    member.BundleLicenseId = bundle.ID;
    added.LicenseIDs.push_back(member.ID);
    ids.push_back(member.ID);
  }
  // All the locks are taken in one call, so the bundle and its members are written as one step for
  // others that take the same locks.
  auto saved = storage.WithLicenseLocks(ids, [&](storage::DBStorage& tx) -> Result<void> {
    if (auto stored = SaveKeepingLocalCounts(tx, bundle); !stored) return stored;
    for (auto& member : members)
      if (auto stored = SaveKeepingLocalCounts(tx, member); !stored) return stored;
    return {};
  });
  if (!saved) return Fail(saved.error());
  return added;
}

// Marks a bundle and its members inactive in storage; the service is not contacted here. The
// document passed in only supplies the IDs to lock, since it was loaded before the service call
// and may be out of date.
Result<void> MarkBundleInactive(const storage::DBStorage& storage,
                                const license::LicenseData& bundle) {
  const std::int64_t id = bundle.ID;
  std::vector<std::int64_t> ids = {id};
  for (const auto& member : bundle.BundleLicenses) ids.push_back(member.ID);
  return storage.WithLicenseLocks(ids, [&](storage::DBStorage& tx) -> Result<void> {
    auto current = tx.LoadLicenseByID(id);
    if (!current) return Fail(current.error());
    // The list is moved out before the bundle is saved, so the bundle's document carries no copies
    // of its members. Each member is then saved as a document of its own.
    std::vector<license::LicenseData> members = std::move(current->BundleLicenses);
    current->BundleLicenses.clear();
    current->IsActive = false;
    if (auto saved = tx.SaveLicense(*current); !saved) return saved;
    for (auto& member : members) {
      member.IsActive = false;
      // A member's document never carries a list of its own: one left there would keep
      // naming licences after the bundle was marked inactive.
      member.BundleLicenses.clear();
      if (auto saved = tx.SaveLicense(member); !saved) return saved;
    }
    return {};
  });
}

// Returns the ID of the activated licence, or 0 when the key belongs to a stored local licence,
// which the service is not asked about. The 0 can't be mistaken for an activation, because a
// service document with a zero ID is turned into an error below.
Result<std::int64_t> Licensing::ActivateLicense(const std::string& product, const std::string& key,
                                                const std::string& username,
                                                const std::string& password) const {
  auto stored = storage_.LoadLicenseByLicenseKey(key);
  if (stored && stored->IsLocalLicense) return 0;
  // An unknown key is the normal case for a new activation. Other storage errors end here, before
  // an activation is used up at the service.
  if (!stored && !stored.error().Is(codes::kLicenseNotFound)) return Fail(stored.error());

  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  auto manager = cloud::NewLicenseManager(env_, *settings, product, key, username, password);
  if (!manager) return Fail(manager.error());
  if (auto activated = manager->ActivateLicense(); !activated) return Fail(activated.error());

  license::LicenseData& data = manager->LicenseData;
  if (data.ID == 0) return Fail(Unexpected());
  // The licence may already be stored, for example when it is activated again, so its local counts
  // are carried over.
  auto saved = storage_.WithLicenseLock(data.ID, [&](storage::DBStorage& tx) -> Result<void> {
    return SaveKeepingLocalCounts(tx, data);
  });
  if (!saved) return Fail(saved.error());
  return data.ID;
}

// Deactivates at the service first and marks the stored document only after that succeeds, so a
// refused call leaves the licence active here. A local licence returns success with nothing
// changed.
Result<void> Licensing::DeactivateLicense(std::int64_t id) const {
  auto data = storage_.LoadLicenseByID(id);
  if (!data) return Fail(data.error());
  if (data->IsLocalLicense) return {};
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  auto manager = cloud::NewLicenseManager(env_, *settings, data->ProductCode, data->Key,
                                          data->Username, data->Password);
  if (!manager) return Fail(manager.error());
  manager->LicenseData = *data;
  if (auto done = manager->DeactivateLicense(); !done) return done;
  if (data->ID == 0) return Fail(Unexpected());
  // The document may have changed while the service answered: mark the stored one.
  return storage_.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto current = tx.LoadLicenseByID(id);
    if (!current) return Fail(current.error());
    current->IsActive = false;
    current->DecrementTimesActivated();
    // The member copies that came with the loaded document are not written back into it.
    current->BundleLicenses.clear();
    return tx.SaveLicense(*current);
  });
}

// Activates by bundle code and key alone; the username and password are passed empty. Nothing is
// stored unless the service accepted the activation.
Result<BundleAdded> Licensing::ActivateBundle(const std::string& bundle_code,
                                              const std::string& key) const {
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  auto manager = cloud::NewBundleManager(env_, *settings, bundle_code, key, "", "");
  if (!manager) return Fail(manager.error());
  auto activation = manager->ActivateBundle();
  if (!activation) return Fail(activation.error());

  return StoreBundle(storage_, activation->BundleLicense, activation->Licenses);
}

Result<void> Licensing::DeactivateBundle(std::int64_t id) const {
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  auto data = storage_.LoadLicenseByID(id);
  if (!data) return Fail(data.error());
  auto manager = cloud::NewBundleManager(env_, *settings, data->ProductCode, data->Key,
                                         data->Username, data->Password);
  if (!manager) return Fail(manager.error());
  // If the service refuses, the stored bundle and its members stay active.
  if (auto done = manager->DeactivateBundle(); !done) return done;

  return MarkBundleInactive(storage_, *data);
}

cloud::ServiceEnvironment Licensing::EnvironmentFor(StopFlag stop) const {
  // Works on a copy, so the stop flag of one run never ends up in the environment used by other
  // calls. The flag is kept as a pointer and must outlive the run.
  cloud::ServiceEnvironment env = env_;
  if (stop != nullptr) env.Cancel = stop;
  return env;
}

Result<std::unique_ptr<storage::SyncLock>> Licensing::LockAcrossInstances(StopFlag stop) const {
  // Without a database there is nothing to share between instances, so an empty lock object is
  // returned and callers need no special case. They keep the result in a local until their run
  // ends.
  if (!storage_.DB) return std::make_unique<storage::SyncLock>();
  return storage::TakeSyncLock(
      *storage_.DB, {.Stop = stop, .OnWait = [] {
                       log::Info(kCheckTag,
                                 "Waiting for another server instance to end its synchronisation");
                     }});
}

// Checks each stored licence against the service, one after another. A licence that fails is
// counted and logged but doesn't end the run, so success here means that the run reached its end,
// not that every check passed. Failing to get the lock or the list, or being stopped, returns an
// error.
Result<void> Licensing::CheckAllLicenses(StopFlag stop) const {
  std::lock_guard pass(sync_mutex_);
  // The counter grows over all runs, so this run's result is the difference. With 3 before and 4
  // after, one check failed and the last success time is left alone.
  const std::int64_t failures_before = sync_status_->Failures;
  // Taken before the licences are loaded: what another instance reported and stored is read
  // afterwards, never reported again.
  auto across = LockAcrossInstances(stop);
  if (!across) {
    ++sync_status_->Failures;
    return Fail(across.error());
  }
  auto all = storage_.LoadAllLicenses();
  if (!all) {
    ++sync_status_->Failures;
    return Fail(all.error());
  }
  const cloud::ServiceEnvironment env = EnvironmentFor(stop);
  std::size_t done = 0;
  for (const auto& data : *all) {
    // The flag is looked at between licences, and a stopped run returns before the success time
    // can be set.
    if (Stopped(stop)) return Fail(StoppedError(done, all->size()));
    ++done;
    if (data.IsBundle) {
      CheckBundleLicense(env, data);
      continue;
    }
    // A licence activated through a bundle is refreshed when its bundle is checked, so it gets no
    // check of its own.
    if (data.IsBundleActivated) continue;
    CheckOneLicense(env, data);
  }
  if (sync_status_->Failures == failures_before) {
    sync_status_->LastSuccessUnix = clock_->Now().seconds.time_since_epoch().count();
  }
  return {};
}

namespace {

// The job name under which a period's reset is recorded as done.
std::string_view ResetJobName(ResetPeriod period) {
  switch (period) {
    case ResetPeriod::kDaily:
      return "consumption reset: daily";
    case ResetPeriod::kWeekly:
      return "consumption reset: weekly";
    case ResetPeriod::kMonthly:
      return "consumption reset: monthly";
    case ResetPeriod::kAnnual:
      return "consumption reset: annual";
  }
  return "consumption reset";
}

}  // namespace

// Resets the consumption of the licences due for the given period, at most once per recorded turn.
// The record is read only after both locks are held; read earlier, it could miss a run that
// another instance was just finishing.
Result<ResetSummary> Licensing::ConsumptionReset(ResetPeriod period, StopFlag stop) const {
  std::lock_guard pass(sync_mutex_);
  auto across = LockAcrossInstances(stop);
  if (!across) return Fail(across.error());
  // Every instance sharing the database runs the job at the turn; the first to take the lock
  // resets, and the others find the turn recorded. A second reset would drop what clients
  // consumed since the first. The turn is the local date the job runs on.
  const std::string job(ResetJobName(period));
  // The first ten characters of an RFC 3339 time are its date, YYYY-MM-DD, so two runs on the same
  // local day compare equal whatever the hour.
  const std::string turn = FormatRFC3339(clock_->Now().InLocalZone()).substr(0, 10);
  auto last = storage_.LastScheduledRun(job);
  if (!last) return Fail(last.error());
  if (*last == turn) return ResetSummary{.Selected = 0, .Failures = {}, .AlreadyDone = true};

  Result<std::vector<storage::License>> rows;
  switch (period) {
    case ResetPeriod::kDaily:
      rows = storage_.GetDailyResetLicenses();
      break;
    case ResetPeriod::kWeekly:
      rows = storage_.GetWeeklyResetLicenses();
      break;
    case ResetPeriod::kMonthly:
      rows = storage_.GetMonthlyResetLicenses();
      break;
    case ResetPeriod::kAnnual:
      rows = storage_.GetAnnualResetLicenses();
      break;
  }
  if (!rows) return Fail(rows.error());
  auto summary = ResetRows(*rows, stop);
  // An error here, such as a stop, returns before the turn is recorded, so a later run can take it
  // up again.
  if (!summary) return summary;
  // Recorded once every licence was tried: a licence that failed keeps its report for the next
  // synchronisation, and a run stopped early is left for an instance still running.
  if (auto recorded = storage_.RecordScheduledRun(job, turn); !recorded) {
    return Fail(recorded.error());
  }
  return summary;
}

// Resets exactly the rows given. No turn is looked up or recorded, so calling it twice resets
// twice.
Result<ResetSummary> Licensing::ResetLicensesList(const std::vector<storage::License>& rows,
                                                  StopFlag stop) const {
  std::lock_guard pass(sync_mutex_);
  auto across = LockAcrossInstances(stop);
  if (!across) return Fail(across.error());
  return ResetRows(rows, stop);
}

// The shared loop of both list resets. The callers already hold sync_mutex_ and the lock across
// instances, so neither is taken here.
Result<ResetSummary> Licensing::ResetRows(const std::vector<storage::License>& rows,
                                          StopFlag stop) const {
  const cloud::ServiceEnvironment env = EnvironmentFor(stop);
  ResetSummary summary{.Selected = rows.size(), .Failures = {}, .AlreadyDone = false};
  std::size_t done = 0;
  for (const auto& row : rows) {
    if (Stopped(stop)) return Fail(StoppedError(done, rows.size()));
    ++done;
    auto left = ResetOne(env, row);
    if (!left) {
      // The failure is listed in the summary and the loop goes on. Selected still counts this row,
      // so Selected minus the size of Failures gives the rows that ended without an error.
      summary.Failures.push_back({.LicenseID = row.LicenseID, .Reason = left.error()});
      continue;
    }
    if (*left != 0) log::Debug("consumption reset ended unsuccessfully", "consumption reset");
  }
  return summary;
}

// Resets one licence under the same two locks as the list resets, so it can't overlap with them or
// with the periodic check. Returns the local consumption still unreported.
Result<std::int64_t> Licensing::ResetConsumption(const storage::License& row, StopFlag stop) const {
  std::lock_guard pass(sync_mutex_);
  auto across = LockAcrossInstances(stop);
  if (!across) return Fail(across.error());
  return ResetOne(EnvironmentFor(stop), row);
}

// Works in three steps: store the offset under the lock, report it to the service with no lock
// held, then apply the answer to a fresh read under the lock. The caller must hold the
// synchronisation locks. Zero means that nothing is left to report.
Result<std::int64_t> Licensing::ResetOne(const cloud::ServiceEnvironment& env,
                                         const storage::License& row) const {
  const std::int64_t id = row.LicenseID;
  auto data = storage_.LoadLicenseByID(id);
  if (!data) return Fail(data.error());
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  auto manager = cloud::NewLicenseManager(env, *settings, data->ProductCode, data->Key,
                                          data->Username, data->Password);
  if (!manager) return Fail(manager.error());
  auto not_consumption = [] {
    return TracedError(409, codes::kInvalidOperation,
                       "non consumption license can't have consumption reset");
  };
  // Checked here to refuse early, and again under the lock because the stored document may have
  // changed type since this load.
  if (data->LicenseType != "consumption") return Fail(not_consumption());

  // The reset is applied to the document as it stands under the lock: local becomes -total, so
  // unreported local consumption is dropped and the total is offset.
  license::LicenseData reset;
  auto stored = storage_.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto current = tx.LoadLicenseByID(id);
    if (!current) return Fail(current.error());
    if (current->LicenseType != "consumption") return Fail(not_consumption());
    // With total 20 and local 5 the sum is 25, and applying -25 takes local from 5 to -20, so
    // total and local together come to zero. The arithmetic saturates, because plain addition or
    // negation could overflow near the 64-bit limits.
    const std::int64_t sum =
        license::SaturatingAdd(current->LocalConsumptions, current->TotalConsumptions);
    if (auto applied = current->UpdateConsumption(SaturatingNegate(sum)); !applied) return applied;
    if (auto saved = tx.SaveLicense(*current); !saved) return saved;
    // The copy holds exactly what was saved, so the service is told the same amount that storage
    // now carries.
    reset = *current;
    return {};
  });
  if (!stored) return Fail(stored.error());

  // No lock is held while the service answers; what is added meanwhile stays to be reported.
  manager->LicenseData = reset;
  cloud::SyncOutcome outcome =
      manager->ReportLocalConsumption(false, 0, {"offline_floating_consumptions_sync"});
  // The offset saved above is not undone: it stays in the stored document as local consumption
  // still to be reported.
  if (outcome.Failure) return Fail(*outcome.Failure);
  if (!outcome.Consumption) return reset.LocalConsumptions;  // nothing to report

  std::int64_t left = 0;
  auto applied = storage_.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    // Read again instead of saving the copy used for the report, which would erase consumption
    // recorded while the service was answering.
    auto current = tx.LoadLicenseByID(id);
    if (!current) return Fail(current.error());
    cloud::ApplySyncOutcome(*current, outcome, clock_->Now());
    if (auto saved = tx.SaveLicense(*current); !saved) return saved;
    left = current->LocalConsumptions;
    return {};
  });
  if (!applied) return Fail(applied.error());
  return left;
}

// Reports a licence's local consumption, checks it at the service and stores the outcome. Nothing
// is returned: failures go to the counter and the log, so the caller's loop carries on.
void Licensing::CheckOneLicense(const cloud::ServiceEnvironment& env,
                                const license::LicenseData& data) const {
  auto fail = [&](const Error& error) {
    ++sync_status_->Failures;
    log::Error(Error::Wrap(error, "license %d check fail: %w", data.ID), kCheckTag);
  };
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return fail(settings.error());
  auto manager = cloud::NewLicenseManager(env, *settings, data.ProductCode, data.Key, data.Username,
                                          data.Password);
  if (!manager) return fail(manager.error());
  // Offline-activated and air-gapped licences are not checked online. This comes after the manager
  // is built, so bad settings are still counted as a failure for them.
  if (data.IsOfflineActivated || data.IsAirGapped) return;

  // The network half works on the document as loaded (what it reports is what it held then).
  manager->LicenseData = data;
  cloud::SyncOutcome outcome = manager->ReportAndCheck();
  if (outcome.Failure) {
    fail(*outcome.Failure);
    // After a failed call a local licence is left untouched. For others the outcome is still
    // applied to the stored document, together with the last usage date.
    if (data.IsLocalLicense) return;
  }
  auto saved = storage_.WithLicenseLock(data.ID, [&](storage::DBStorage& tx) -> Result<void> {
    // Only the outcome is carried over to the current document. Saving the one loaded at the start
    // of the run would undo changes made since then.
    auto current = tx.LoadLicenseByID(data.ID);
    if (!current) return Fail(current.error());
    const Time now = clock_->Now();
    cloud::ApplySyncOutcome(*current, outcome, now);
    current->UpdateLastUsageDate(now);
    current->BundleLicenses.clear();
    return tx.SaveLicense(*current);
  });
  if (!saved) return fail(saved.error());
  log::Info(kCheckTag, "Succesful license check for license %d", data.ID);
}

// Fetches the bundle's documents from the service and stores each one under its own lock. As with
// single licences, failures are logged and never returned.
void Licensing::CheckBundleLicense(const cloud::ServiceEnvironment& env,
                                   const license::LicenseData& data) const {
  auto fail = [&](const Error& error) {
    ++sync_status_->Failures;
    log::Error(Error::Wrap(error, "bundle %d check fail: %w", data.ID), kCheckTag);
  };
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return fail(settings.error());
  auto manager = cloud::NewBundleManager(env, *settings, data.ProductCode, data.Key, data.Username,
                                         data.Password);
  if (!manager) return fail(manager.error());
  if (data.IsOfflineActivated || data.IsAirGapped) return;
  auto documents = manager->CheckBundle();
  if (!documents) return fail(documents.error());

  std::int64_t bundle_id = 0;
  for (auto& document : *documents) {
    // The bundle's own document is recognised by its product code, which equals that of the stored
    // bundle; the others are treated as members.
    if (document.ProductDetails.ShortCode == data.ProductCode) {
      document.IsBundle = true;
      bundle_id = document.ID;
    } else {
      document.BundleLicenseId = bundle_id;
    }
    auto saved = storage_.WithLicenseLock(document.ID, [&](storage::DBStorage& tx) -> Result<void> {
      // Members report no consumption of their own: what clients recorded on a member since
      // is kept rather than lost to the refreshed document.
      return SaveKeepingLocalCounts(tx, document);
    });
    // A document that can't be saved doesn't keep the remaining ones from being stored.
    if (!saved)
      log::Error(Error::Wrap(saved.error(), "bundle license %d check fail: %w", data.ID),
                 kCheckTag);
  }
  log::Info(kCheckTag, "Succesful bundle check for bundle license %d", data.ID);
}

}  // namespace quorvel::core
