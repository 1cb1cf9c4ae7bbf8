// Copying the licensing service's answers into the licence document. Each answer member goes to
// the document member that carries the same JSON key; local state is left alone.
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "license/license_data.h"
#include "license/service_records.h"

namespace quorvel::license {
namespace {

// The answer's features as the document's own: a later change to the document must not reach
// back into the answer (or into another document made from the same answer).
// An answer without a feature list gives a document without one (null), not an empty list.
std::optional<std::vector<std::shared_ptr<LicenseFeature>>> OwnCopies(
    const std::optional<std::vector<std::shared_ptr<LicenseFeature>>>& features) {
  if (!features) return std::nullopt;
  std::vector<std::shared_ptr<LicenseFeature>> copies;
  copies.reserve(features->size());
  for (const auto& feature : *features) {
    if (feature) copies.push_back(std::make_shared<LicenseFeature>(*feature));
  }
  return copies;
}

}  // namespace

void LicenseData::UpdateDataFromBaseResponse(const BaseLicenseResponse& response, const Time& now) {
  ProductCode = response.ProductDetails.ShortCode;
  HardwareID = response.HardwareId;
  ID = response.Id;
  IsActive = response.LicenseActive;
  LicenseType = response.LicenseType;
  IsTrial = response.IsTrial;
  TrialPeriod = response.TrialDays;
  ValidityPeriod = response.ValidityPeriod;
  MaintenancePeriod = response.MaintenancePeriod;
  StartDate = response.StartDate;
  IsFloating = response.IsFloating;
  IsFloatingCloud = response.IsFloatingCloud;
  FloatingTimeout = response.FloatingTimeout;
  MaxFloatingUsers = response.FloatingUsers;
  FloatingInUseDevices = response.FloatingInUseDevices;
  MaxBorrowTime = response.MaxBorrowTime;
  CanBorrow = response.CanBorrow;
  IsBorrowed = response.IsBorrowed;
  PreventVm = response.PreventVm;
  IsAirGapped = response.IsAirGapped;
  IsOfflineActivated = response.OfflineActivated;
  IsHardwareKeyAuth = response.IsHardwareKeyAuth;
  MaxActivations = response.MaxActivations;
  AllowUnlimitedActivations = response.AllowUnlimitedActivations;
  TransferCount = response.TransferCount;
  TransferLimit = response.MaxTransfers;
  MaxLicenseUsers = response.MaxLicenseUsers;
  SubscriptionGracePeriod = response.GracePeriod;
  AllowGracePeriod = response.AllowGracePeriod;
  Metadata = response.Metadata;
  DeviceID = response.DeviceId;
  OrderStoreID = response.OrderStoreId;
  ProductDetails = response.ProductDetails;
  Customer = response.Customer;
  Company = response.Company;
  EnableMaintenancePeriod = response.EnableMaintenancePeriod;
  InstallationFileID = response.InstallationFileId;

  if (response.User) User = response.User;
  if (response.IsAirGapped) PolicyID = response.Id;
  // While the document holds unsent local consumption, its counters stay as they are.
  if (!IsDirty) {
    TimesActivated = response.TimesActivated;
    if (response.LicenseType == "consumption") {
      LocalConsumptions = 0;
      TotalConsumptions = response.TotalConsumptions;
      MaxConsumptions = response.MaxConsumptions;
      MaxOverages = response.MaxOverages;
      AllowOverages = response.AllowOverages;
      AllowUnlimitedConsumptions = response.AllowUnlimitedConsumptions;
      ResetConsumption = response.ResetConsumption;
      ConsumptionPeriod = response.ConsumptionPeriod;
      AllowNegativeConsumptions = response.AllowNegativeConsumptions;
    }
  }
  LastCheckDate = now.In(0);
  CustomFields = response.CustomFields.value_or(std::vector<CustomField>{});
}

void LicenseData::UpdateDataFromActivationResponse(const ActivationResponse& response,
                                                   const Time& now) {
  UpdateDataFromBaseResponse(response, now);
  InstallationFile = response.InstallationFile;
  LicenseFeatures = OwnCopies(response.ProductFeatures);
  SetDefaultValues();
}

void LicenseData::UpdateDataFromCheckResponse(const CheckResponse& response, const Time& now) {
  UpdateDataFromBaseResponse(response, now);
  IsActive = response.LicenseActive;
  IsEnabled = response.LicenseEnabled;
  IsUnlicensedCopy = false;

  InstallationFileResponse file;
  file.ID = response.InstallationFileId;
  file.InstallationFileUrl = response.InstallationFile;
  file.InstallationFileFullLink = response.FullLink;
  file.Version = response.Version;
  file.RequiresVersion = response.RequiresVersion;
  file.HashMd5 = response.HashMd5;
  file.ReleaseDate = response.ReleaseDate;
  file.Environment = response.Environment;
  file.InstallationFileEulaLink = response.EulaLink;
  file.InstallFileReleaseNotesLink = response.ReleaseNotesLink;
  file.Channel = response.Channel;
  file.Size = response.Size;
  InstallationFile = std::move(file);

  // The local counts are looked up in the features as they were, before the list is replaced.
  auto features = OwnCopies(response.ProductFeatures);
  for (auto& feature : features ? *features : std::vector<std::shared_ptr<LicenseFeature>>{}) {
    auto current = GetFeature(feature->Code);
    if (!current) {
      log::Error(Error::Wrap(current.error(), "failed to update license data for a feature: %w"),
                 "");
      continue;
    }
    feature->LocalConsumptions = (*current)->LocalConsumptions;
  }
  LicenseFeatures = std::move(features);
}

void LicenseData::SetDefaultValues() {
  IsEnabled = true;
  IsLicensed = true;
  IsValid = true;
  IsActive = true;
  IsExpired = false;
  IsUnlicensedCopy = false;
}

}  // namespace quorvel::license
