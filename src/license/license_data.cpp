#include "license/license_data.h"

#include <memory>
#include <utility>

#include "base/json_fields.h"

namespace quorvel::license {

using json_fields::kOmitEmpty;
using json_fields::RecordOf;

// Each record is described once, by the list of its fields in JSON order (see json_fields.h). The
// descriptions live in this namespace, not an unnamed one, so that the field codec finds them by
// argument-dependent lookup; `static` keeps them to this file.

static void Describe(RecordOf<CustomField> auto& r, auto& field) {
  field("name", r.Name);
  field("data_type", r.DataType);
  field("value", r.Value);
}

static void Describe(RecordOf<CustomerAccount> auto& r, auto& field) {
  field("code", r.Code);
  field("id", r.Id);
  field("name", r.Name);
}

static void Describe(RecordOf<Company> auto& r, auto& field) { field("id", r.ID); }

static void Describe(RecordOf<Customer> auto& r, auto& field) {
  field("email", r.Email);
  field("first_name", r.FirstName);
  field("last_name", r.LastName);
  field("company_name", r.CompanyName);
  field("phone", r.Phone);
  field("reference", r.Reference);
  field("address", r.Address);
  field("postcode", r.Postcode);
  field("city", r.City);
  field("country", r.Country);
  field("state", r.State);
  field("customer_account", r.CustomerAccount, kOmitEmpty);
  field("metadata", r.Metadata);
}

static void Describe(RecordOf<ProductDetails> auto& r, auto& field) {
  field("product_id", r.ProductId);
  field("product_name", r.ProductName);
  field("short_code", r.ShortCode);
  field("authorization_method", r.AuthorizationMethod);
  field("metadata", r.Metadata);
  field("company_id", r.CompanyId);
  field("trial_days", r.TrialDays, kOmitEmpty);
  field("allow_overages", r.AllowOverages, kOmitEmpty);
  field("max_overages", r.MaxOverages, kOmitEmpty);
  field("prevent_vm", r.PreventVM, kOmitEmpty);
  field("floating_timeout", r.FloatingTimeout, kOmitEmpty);
  field("validity_period", r.ValidityPeriod, kOmitEmpty);  // empty = absent for an optional
}

static void Describe(RecordOf<User> auto& r, auto& field) {
  field("id", r.Id);
  field("email", r.Email);
  field("is_active", r.IsActive, kOmitEmpty);
  field("first_name", r.FirstName);
  field("last_name", r.LastName);
  field("phone_number", r.PhoneNumber);
  field("is_initial_password", r.IsInitialPassword);
  field("initial_password", r.InitialPassword, kOmitEmpty);
  field("license_id", r.LicenseId, kOmitEmpty);
  field("order_store_id", r.OrderStoreId, kOmitEmpty);
  field("order_id", r.OrderId, kOmitEmpty);
  field("max_activations", r.MaxActivations);
  field("allow_unlimited_activations", r.AllowUnlimitedActivations);
  field("total_activations", r.TotalActivations);
}

static void Describe(RecordOf<InstallationFileResponse> auto& r, auto& field) {
  field("id", r.ID, kOmitEmpty);
  field("installation_file", r.InstallationFileUrl, kOmitEmpty);
  field("full_link", r.InstallationFileFullLink, kOmitEmpty);
  field("version", r.Version, kOmitEmpty);
  field("requires_version", r.RequiresVersion, kOmitEmpty);
  field("hash_md_5", r.HashMd5, kOmitEmpty);
  field("release_date", r.ReleaseDate, kOmitEmpty);
  field("environment", r.Environment, kOmitEmpty);
  field("eula_link", r.InstallationFileEulaLink, kOmitEmpty);
  field("release_notes_link", r.InstallFileReleaseNotesLink, kOmitEmpty);
  field("channel", r.Channel, kOmitEmpty);
  field("size", r.Size, kOmitEmpty);  // a present 0 is written
}

static void Describe(RecordOf<LicenseFeature> auto& r, auto& field) {
  field("id", r.Id);
  field("code", r.Code);
  field("name", r.Name);
  field("feature_type", r.FeatureType);
  field("expiry_date", r.ExpiryDate);
  field("max_consumption", r.MaxConsumption);
  field("total_consumptions", r.TotalConsumptions);
  field("local_consumptions", r.LocalConsumptions, kOmitEmpty);
  field("allow_overages", r.AllowOverages);
  field("max_overages", r.MaxOverages);
  field("allow_unlimited_consumptions", r.AllowUnlimitedConsumptions);
  field("allow_negative_consumptions", r.AllowNegativeConsumptions, kOmitEmpty);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", r.ConsumptionPeriod);
  // The service names the two floating kinds crosswise to the fields.
  field("is_floating_cloud", r.IsFloating);
  field("is_floating", r.IsOfflineFloating);
  field("floating_timeout", r.FloatingTimeout, kOmitEmpty);
  field("floating_users", r.FloatingUsers, kOmitEmpty);
  field("floating_in_use_devices", r.FloatingInUseCount, kOmitEmpty);
  field("floating_start", r.FloatingStartDateTime, kOmitEmpty);
  field("floating_end", r.FloatingEndDateTime, kOmitEmpty);
  field("metadata", r.Metadata);
}

static void Describe(RecordOf<DeviceVariable> auto& r, auto& field) {
  field("NeedUpdate", r.NeedUpdate);
  field("id", r.Id, kOmitEmpty);
  field("name", r.Name, kOmitEmpty);
  field("value", r.Value, kOmitEmpty);
  field("variable", r.Variable, kOmitEmpty);
  field("created_at", r.CreatedAt);
  field("device_id", r.DeviceId, kOmitEmpty);
}

static void Describe(RecordOf<LicenseData> auto& r, auto& field) {
  field("license_key", r.Key, kOmitEmpty);
  field("username", r.Username, kOmitEmpty);
  field("password", r.Password, kOmitEmpty);

  field("product", r.ProductCode, kOmitEmpty);
  field("hardware_id", r.HardwareID, kOmitEmpty);
  field("policy_id", r.PolicyID);
  field("is_licensed", r.IsLicensed, kOmitEmpty);
  field("is_unlicensed_copy", r.IsUnlicensedCopy, kOmitEmpty);
  field("is_valid", r.IsValid, kOmitEmpty);
  field("is_dirty", r.IsDirty, kOmitEmpty);
  field("is_local_license", r.IsLocalLicense, kOmitEmpty);
  field("local_consumptions", r.LocalConsumptions, kOmitEmpty);
  field("last_check", r.LastCheckDate, kOmitEmpty);
  field("last_usage_date", r.LastUsageDate, kOmitEmpty);
  field("grace_period_start", r.GracePeriodStartDate, kOmitEmpty);
  field("floating_vp", r.FloatingPeriod, kOmitEmpty);
  field("custom_fields", r.CustomFields);
  field("user_data", r.UserData, kOmitEmpty);
  field("metadata", r.Metadata);

  field("id", r.ID);
  field("license_active", r.IsActive);
  field("license_enabled", r.IsEnabled);
  field("is_expired", r.IsExpired);
  field("license_type", r.LicenseType);
  field("start_date", r.StartDate);
  field("is_trial", r.IsTrial, kOmitEmpty);
  field("trial_days", r.TrialPeriod);
  field("validity_period", r.ValidityPeriod);
  field("maintenance_period", r.MaintenancePeriod);

  field("allow_overages", r.AllowOverages);
  field("max_overages", r.MaxOverages);
  field("max_consumptions", r.MaxConsumptions);
  field("total_consumptions", r.TotalConsumptions);
  field("allow_unlimited_consumptions", r.AllowUnlimitedConsumptions);
  field("allow_negative_consumptions", r.AllowNegativeConsumptions, kOmitEmpty);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", r.ConsumptionPeriod);

  field("is_floating_cloud", r.IsFloatingCloud);
  field("is_floating", r.IsFloating);
  field("floating_timeout", r.FloatingTimeout);
  field("floating_in_use_devices", r.FloatingInUseDevices);
  field("floating_users", r.MaxFloatingUsers);
  field("max_borrow_time", r.MaxBorrowTime);
  field("prevent_vm", r.PreventVm);
  field("is_air_gapped", r.IsAirGapped);

  field("times_activated", r.TimesActivated);
  field("max_activations", r.MaxActivations);
  field("transfer_count", r.TransferCount);
  field("max_transfers", r.TransferLimit);
  field("is_borrowed", r.IsBorrowed);
  field("offline_activated", r.IsOfflineActivated, kOmitEmpty);
  field("grace_period", r.SubscriptionGracePeriod);
  field("is_bundle_activated", r.IsBundleActivated, kOmitEmpty);
  field("bundle_license_id", r.BundleLicenseId, kOmitEmpty);
  field("bundle_licenses", r.BundleLicenses, kOmitEmpty);
  field("is_bundle", r.IsBundle, kOmitEmpty);
  field("customer", r.Customer);
  field("user", r.User, kOmitEmpty);
  field("product_details", r.ProductDetails);
  field("channel", r.Channel);
  field("enable_maintenance_period", r.EnableMaintenancePeriod);
  field("environment", r.Environment);
  field("eula_link", r.EulaLink);
  field("hash_md5", r.HashMd5);
  field("installation_file_id", r.InstallationFileID, kOmitEmpty);
  field("installation_file", r.InstallationFile, kOmitEmpty);
  field("is_hardware_key_auth", r.IsHardwareKeyAuth);
  field("release_date", r.ReleaseDate);
  field("release_notes_link", r.ReleaseNotesLink);
  field("requires_version", r.RequiresVersion);
  field("size", r.Size);
  field("version", r.Version);
  field("max_license_users", r.MaxLicenseUsers);
  field("allow_grace_period", r.AllowGracePeriod);
  field("allow_unlimited_activations", r.AllowUnlimitedActivations);
  field("can_borrow", r.CanBorrow);
  field("device_id", r.DeviceID);
  field("order_store_id", r.OrderStoreID);
  field("product_features", r.LicenseFeatures);
  field("variables", r.Variables, kOmitEmpty);
  field("company", r.Company, kOmitEmpty);
}

static void Describe(RecordOf<LicenseResponse> auto& r, auto& field) {
  Describe(r.License, field);  // the document's keys at the top level, not nested
  field("total_local_consumptions", r.ConsumptionSum, kOmitEmpty);
}

LicenseData LicenseData::Clone() const {
  LicenseData copy = *this;
  if (copy.LicenseFeatures) {
    for (auto& feature : *copy.LicenseFeatures) {
      if (feature) feature = std::make_shared<LicenseFeature>(*feature);
    }
  }
  for (auto& member : copy.BundleLicenses) member = member.Clone();
  return copy;
}

nlohmann::ordered_json LicenseDataToJson(const LicenseData& data) {
  return json_fields::Encode(data);
}

std::string MarshalLicenseData(const LicenseData& data) { return json_fields::Marshal(data); }

Result<LicenseData> LicenseDataFromJson(const nlohmann::json& value) {
  return json_fields::ReadRecord<LicenseData>(value);
}

Result<LicenseData> UnmarshalLicenseData(std::string_view text) {
  return json_fields::Unmarshal<LicenseData>(text);
}

nlohmann::ordered_json LicenseResponseToJson(const LicenseResponse& response) {
  return json_fields::Encode(response);
}

std::string MarshalLicenseResponse(const LicenseResponse& response) {
  return json_fields::Marshal(response);
}

Result<LicenseResponse> UnmarshalLicenseResponse(std::string_view text) {
  return json_fields::Unmarshal<LicenseResponse>(text);
}

nlohmann::ordered_json ToJson(const LicenseFeature& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const DeviceVariable& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const CustomField& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const ProductDetails& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const CustomerAccount& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const Customer& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const Company& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const User& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const InstallationFileResponse& value) {
  return json_fields::Encode(value);
}

Result<void> FromJson(const nlohmann::json& value, LicenseFeature& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, DeviceVariable& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, CustomField& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, ProductDetails& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, CustomerAccount& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, Customer& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, Company& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, User& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, InstallationFileResponse& out) {
  return json_fields::ReadRecordInto(value, out);
}

}  // namespace quorvel::license
