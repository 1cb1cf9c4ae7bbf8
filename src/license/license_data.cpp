/*
 * Converts the licence document and its records to JSON and back, and makes independent copies of
 * a document. The Describe functions pair JSON keys with members, and the json_fields codec
 * follows that one list for writing and for reading, so the two directions cannot drift apart. The
 * public functions are thin entries into the codec: a JSON value or text on one side, a record or
 * a Result on the other. Nothing here keeps state between calls.
 */
#include "license/license_data.h"

#include <memory>
#include <utility>

#include "base/json_fields.h"
#include "license/record_fields.h"

namespace quorvel::license {

using json_fields::kOmitEmpty;
using json_fields::RecordOf;

// Each record is described once, by the list of its fields in JSON order (see json_fields.h). The
// descriptions live in this namespace, not an unnamed one, so that the field codec finds them by
// argument-dependent lookup; `static` keeps them to this file. The nested records' descriptions are
// shared with the service's answers (record_fields.h).

static void Describe(RecordOf<LicenseData> auto& r, auto& field) {
  // The order of these calls is the order of the keys in the output. A member may be renamed
  // freely, but a changed key means that documents already written no longer fill that member.
  field("license_key", r.Key, kOmitEmpty);
  field("username", r.Username, kOmitEmpty);
  field("password", r.Password, kOmitEmpty);

  // Several keys differ from their member's name; this one holds the short product code, while
  // "product_details" further down holds the whole record.
  field("product", r.ProductCode, kOmitEmpty);
  field("hardware_id", r.HardwareID, kOmitEmpty);
  field("policy_id", r.PolicyID);
  field("is_licensed", r.IsLicensed, kOmitEmpty);
  field("is_unlicensed_copy", r.IsUnlicensedCopy, kOmitEmpty);
  field("is_valid", r.IsValid, kOmitEmpty);
  // Has to be kept together with the local counts. A document reloaded without it would pass for
  // one with nothing unsent, and the next service answer would overwrite its consumption.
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
  // Without kOmitEmpty a false value is written too, so a reader of the text can tell "false" from
  // "not given". The same holds for the other fields listed without it.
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
  // Left out when false, unlike the consumption settings around it.
  field("allow_negative_consumptions", r.AllowNegativeConsumptions, kOmitEmpty);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", r.ConsumptionPeriod);

  field("is_floating_cloud", r.IsFloatingCloud);
  field("is_floating", r.IsFloating);
  field("floating_timeout", r.FloatingTimeout);
  field("floating_in_use_devices", r.FloatingInUseDevices);
  // The permitted number of users; the number currently in use is "floating_in_use_devices" above.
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
  // The grace period itself; the date it began is kept separately under "grace_period_start".
  field("grace_period", r.SubscriptionGracePeriod);
  field("is_bundle_activated", r.IsBundleActivated, kOmitEmpty);
  field("bundle_license_id", r.BundleLicenseId, kOmitEmpty);
  // The members are licence documents themselves, so each is encoded and read through this same
  // list, nested bundles included.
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
  // Written even when there is no list: a document without features (null) stays distinct from one
  // whose feature list is empty.
  field("product_features", r.LicenseFeatures);
  field("variables", r.Variables, kOmitEmpty);
  field("company", r.Company, kOmitEmpty);
}

static void Describe(RecordOf<LicenseResponse> auto& r, auto& field) {
  Describe(r.License, field);  // the document's keys at the top level, not nested
  // Shares one JSON object with the document's keys, so it needs a name none of them uses;
  // "local_consumptions" and "total_consumptions" are both taken.
  field("total_local_consumptions", r.ConsumptionSum, kOmitEmpty);
}

// Copies a document so that changes to the copy do not reach the original's features. The plain
// copy duplicates only the pointers in the feature list, and UpdateFeatureConsumption and the
// floating feature operations write through those pointers, so each feature is then replaced by a
// new object.
LicenseData LicenseData::Clone() const {
  LicenseData copy = *this;
  if (copy.LicenseFeatures) {
    for (auto& feature : *copy.LicenseFeatures) {
      // Null entries stay null and in place, so FeatureCount is the same for both documents.
      if (feature) feature = std::make_shared<LicenseFeature>(*feature);
    }
  }
  // Copying the bundle's members has likewise shared their features, so each member is cloned in
  // turn, down to members without a bundle.
  for (auto& member : copy.BundleLicenses) member = member.Clone();
  return copy;
}

// The ordered JSON type keeps the keys in the order of Describe; the plain nlohmann::json type
// would sort them by name.
nlohmann::ordered_json LicenseDataToJson(const LicenseData& data) {
  return json_fields::Encode(data);
}

std::string MarshalLicenseData(const LicenseData& data) { return json_fields::Marshal(data); }

// For JSON that is already parsed; UnmarshalLicenseData takes the text itself. Either way a
// failure comes back in the Result, which has to be checked before the document is used.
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

// Reads the flat form that MarshalLicenseResponse writes: the licence is filled from the top-level
// keys, and the sum from its own key beside them.
Result<LicenseResponse> UnmarshalLicenseResponse(std::string_view text) {
  return json_fields::Unmarshal<LicenseResponse>(text);
}

// One overload per nested record, so that callers can encode a part of a document alone, with the
// same keys it has inside the whole.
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

// The counterparts of ToJson. They fill an object the caller owns instead of returning a new one,
// so the Result carries only success or the error.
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
