#include "core/licensing.h"

#include <fstream>
#include <sstream>

#include "base/config.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "core/version.h"

namespace quorvel::core {
namespace {

constexpr std::string_view kCheckTag = "License Check";

Error Unexpected() { return TracedError(500, codes::kInternalError, "Unexpected server error."); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// The first non-empty line of the first readable file.
std::string ReadMachineId(const std::vector<std::string>& files) {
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

}  // namespace

DeviceIdentity::DeviceIdentity(storage::DBStorage storage, DeviceIdentitySource source)
    : storage_(std::move(storage)), source_(std::move(source)) {}

Result<std::string> DeviceIdentity::Get() const {
  std::lock_guard guard(mutex_);
  if (!cached_.empty()) return cached_;
  auto stored = storage_.InstallationDeviceID([&]() -> Result<std::string> {
    auto secret = crypto::RandomBytes(32);
    if (!secret) return Fail(secret.error());
    auto mac = crypto::Hmac(crypto::HmacHash::kSha256, *secret,
                            "installation device id\n" + ReadMachineId(source_.MachineIdFiles));
    if (!mac) return Fail(mac.error());
    return Hex(*mac);
  });
  if (!stored) return Fail(stored.error());
  cached_ = *stored;
  return cached_;
}

Licensing::Licensing(storage::DBStorage storage, ClockPtr clock, cloud::TransportOptions transport,
                     std::string config_passphrase, DeviceIdentitySource device_source)
    : storage_(storage),
      clock_(clock),
      device_(std::make_shared<DeviceIdentity>(storage, std::move(device_source))) {
  env_.Clock = clock;
  env_.Transport = std::move(transport);
  env_.ConfigPassphrase = std::move(config_passphrase);
  env_.AppVersion = "qv_" + std::string(Version);
  env_.DeviceId = [device = device_] { return device->Get(); };
}

Result<std::int64_t> Licensing::ActivateLicense(const std::string& product, const std::string& key,
                                                const std::string& username,
                                                const std::string& password) const {
  auto stored = storage_.LoadLicenseByLicenseKey(key);
  if (stored && stored->IsLocalLicense) return 0;
  if (!stored && !stored.error().Is(codes::kLicenseNotFound)) return Fail(stored.error());

  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  auto manager = cloud::NewLicenseManager(env_, *settings, product, key, username, password);
  if (!manager) return Fail(manager.error());
  if (auto activated = manager->ActivateLicense(); !activated) return Fail(activated.error());

  const license::LicenseData& data = manager->LicenseData;
  if (data.ID == 0) return Fail(Unexpected());
  auto saved = storage_.WithLicenseLock(
      data.ID, [&](storage::DBStorage& tx) -> Result<void> { return tx.SaveLicense(data); });
  if (!saved) return Fail(saved.error());
  return data.ID;
}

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
    current->BundleLicenses.clear();
    return tx.SaveLicense(*current);
  });
}

Result<BundleAdded> Licensing::ActivateBundle(const std::string& bundle_code,
                                              const std::string& key) const {
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  auto manager = cloud::NewBundleManager(env_, *settings, bundle_code, key, "", "");
  if (!manager) return Fail(manager.error());
  auto activation = manager->ActivateBundle();
  if (!activation) return Fail(activation.error());

  // Every entry is checked before anything is stored, and everything is stored in one
  // transaction: a failure leaves the store as it was.
  license::LicenseData& bundle = activation->BundleLicense;
  if (bundle.ID == 0) return Fail(Unexpected());
  bundle.IsBundle = true;
  BundleAdded added{.BundleLicenseID = bundle.ID, .LicenseIDs = {}};
  std::vector<std::int64_t> ids = {bundle.ID};
  for (auto& member : activation->Licenses) {
    if (member.ID == 0) return Fail(Unexpected());
    member.IsBundleActivated = true;
    member.BundleLicenseId = bundle.ID;
    added.LicenseIDs.push_back(member.ID);
    ids.push_back(member.ID);
  }
  auto saved = storage_.WithLicenseLocks(ids, [&](storage::DBStorage& tx) -> Result<void> {
    if (auto stored = tx.SaveLicense(bundle); !stored) return stored;
    for (const auto& member : activation->Licenses)
      if (auto stored = tx.SaveLicense(member); !stored) return stored;
    return {};
  });
  if (!saved) return Fail(saved.error());
  return added;
}

Result<void> Licensing::DeactivateBundle(std::int64_t id) const {
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return Fail(settings.error());
  auto data = storage_.LoadLicenseByID(id);
  if (!data) return Fail(data.error());
  auto manager = cloud::NewBundleManager(env_, *settings, data->ProductCode, data->Key,
                                         data->Username, data->Password);
  if (!manager) return Fail(manager.error());
  if (auto done = manager->DeactivateBundle(); !done) return done;

  std::vector<std::int64_t> ids = {id};
  for (const auto& member : data->BundleLicenses) ids.push_back(member.ID);
  // One transaction: the bundle and its members are marked inactive together or not at all.
  return storage_.WithLicenseLocks(ids, [&](storage::DBStorage& tx) -> Result<void> {
    auto current = tx.LoadLicenseByID(id);
    if (!current) return Fail(current.error());
    std::vector<license::LicenseData> members = std::move(current->BundleLicenses);
    current->BundleLicenses.clear();
    current->IsActive = false;
    if (auto saved = tx.SaveLicense(*current); !saved) return saved;
    for (auto& member : members) {
      member.IsActive = false;
      if (auto saved = tx.SaveLicense(member); !saved) return saved;
    }
    return {};
  });
}

Result<void> Licensing::CheckAllLicenses() const {
  std::lock_guard pass(sync_mutex_);
  auto all = storage_.LoadAllLicenses();
  if (!all) return Fail(all.error());
  for (const auto& data : *all) {
    if (data.IsBundle) {
      CheckBundleLicense(data);
      continue;
    }
    if (data.IsBundleActivated) continue;
    CheckOneLicense(data);
  }
  return {};
}

void Licensing::CheckOneLicense(const license::LicenseData& data) const {
  auto fail = [&](const Error& error) {
    log::Error(Error::Wrap(error, "license %d check fail: %w", data.ID), kCheckTag);
  };
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return fail(settings.error());
  auto manager = cloud::NewLicenseManager(env_, *settings, data.ProductCode, data.Key,
                                          data.Username, data.Password);
  if (!manager) return fail(manager.error());
  if (data.IsOfflineActivated || data.IsAirGapped) return;

  // The network half works on the document as loaded (what it reports is what it held then).
  manager->LicenseData = data;
  cloud::SyncOutcome outcome = manager->ReportAndCheck();
  if (outcome.Failure) {
    fail(*outcome.Failure);
    if (data.IsLocalLicense) return;
  }
  auto saved = storage_.WithLicenseLock(data.ID, [&](storage::DBStorage& tx) -> Result<void> {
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

void Licensing::CheckBundleLicense(const license::LicenseData& data) const {
  auto fail = [&](const Error& error) {
    log::Error(Error::Wrap(error, "bundle %d check fail: %w", data.ID), kCheckTag);
  };
  auto settings = storage_.LoadCloudConfig();
  if (!settings) return fail(settings.error());
  auto manager = cloud::NewBundleManager(env_, *settings, data.ProductCode, data.Key, data.Username,
                                         data.Password);
  if (!manager) return fail(manager.error());
  if (data.IsOfflineActivated || data.IsAirGapped) return;
  auto documents = manager->CheckBundle();
  if (!documents) return fail(documents.error());

  std::int64_t bundle_id = 0;
  for (auto& document : *documents) {
    if (document.ProductDetails.ShortCode == data.ProductCode) {
      document.IsBundle = true;
      bundle_id = document.ID;
    } else {
      document.BundleLicenseId = bundle_id;
    }
    auto saved = storage_.WithLicenseLock(document.ID, [&](storage::DBStorage& tx) -> Result<void> {
      // Members report no consumption of their own: what clients recorded on a member since
      // is kept rather than lost to the refreshed document.
      if (auto stored = tx.LoadLicenseByID(document.ID); stored) document.KeepLocalCounts(*stored);
      return tx.SaveLicense(document);
    });
    if (!saved)
      log::Error(Error::Wrap(saved.error(), "bundle license %d check fail: %w", data.ID),
                 kCheckTag);
  }
  log::Info(kCheckTag, "Succesful bundle check for bundle license %d", data.ID);
}

}  // namespace quorvel::core
