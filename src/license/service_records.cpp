/*
 * Turns the licensing service's requests and answers into JSON and back. For each record a
 * Describe function pairs keys with members once, and the codec walks that list both to write the
 * record (ToJson) and to fill it (FromJson). Derived records first describe their base's fields
 * through AsBase and then add their own, so everything ends up flat in one object. The service's
 * `date` goes through a small wrapper because it is read in a different form from other times.
 * Lists of activation answers are decoded entry by entry, stopping at the first failure.
 */
#include "license/service_records.h"

#include <string>
#include <type_traits>
#include <utility>

#include "base/json_fields.h"
#include "license/record_fields.h"
#include "license/service_time.h"

namespace quorvel::license {

using json_fields::kOmitEmpty;
using json_fields::RecordOf;

namespace {

// The answers' `date` member, read in the service's own date form instead of RFC 3339. The codec
// finds these overloads by argument-dependent lookup; `Opt` is the member's type, const when
// writing.
template <typename Opt>
struct ServiceDate {
  // Points at the record's own member and owns nothing, so a decoded date lands directly in the
  // record and the wrapper must not outlive it.
  Opt* target;
};

bool IsEmpty(const ServiceDate<const std::optional<Time>>& value) {
  return !value.target->has_value();
}

nlohmann::ordered_json Encode(const ServiceDate<const std::optional<Time>>& value) {
  // Only reading has a parser of its own; writing goes through the codec's ordinary encoding of an
  // optional time.
  return json_fields::Encode(*value.target);
}

json_fields::ReadResult Decode(const nlohmann::json& value, ServiceDate<std::optional<Time>>& out,
                               int /*depth*/) {
  auto parsed = CustomTimeFromJson(value);
  // Returning before the assignment leaves the member as it was when the value does not parse; the
  // parser's message becomes the error.
  if (!parsed) return json_fields::ReadError{{}, parsed.error().Text()};
  *out.target = static_cast<const Time&>(*parsed);
  return {};
}

// The base part of a derived record, keeping its constness, so that a base's fields are described
// through the base even where the derived record shadows one of them.
template <typename Base, typename Derived>
auto& AsBase(Derived& record) {
  // The two branches deduce different return types, const Base& and Base&, so the choice has to be
  // made with `if constexpr`. Returning a reference matters too: reading into a copy of the base
  // would lose the fields it decoded.
  if constexpr (std::is_const_v<Derived>) {
    return static_cast<const Base&>(record);
  } else {
    return static_cast<Base&>(record);
  }
}

}  // namespace

// The descriptions live in this namespace (see license_data.cpp) so that the codec finds them.

static void DescribeRequestFields(auto& r, auto& field) {
  // Each of these is left out when empty: a request with only a product and a licence key has just
  // those two keys from this list, and no username or password.
  field("hardware_id", r.HardwareId, kOmitEmpty);
  field("product", r.Product, kOmitEmpty);
  field("license_key", r.LicenseKey, kOmitEmpty);
  field("username", r.Username, kOmitEmpty);
  field("password", r.Password, kOmitEmpty);
}

static void Describe(RecordOf<LicenseRequest> auto& r, auto& field) {
  DescribeRequestFields(r, field);
}

static void Describe(RecordOf<ActivationRequest> auto& r, auto& field) {
  // Describing the base's fields in place keeps the credentials on the same level of the object as
  // the machine details below, not in a nested one.
  DescribeRequestFields(AsBase<LicenseRequest>(r), field);
  field("os_version", r.OsVersion, kOmitEmpty);
  field("hostname", r.Hostname, kOmitEmpty);
  field("ip", r.Ip, kOmitEmpty);
  field("app_ver", r.AppVer, kOmitEmpty);
  field("sdk_version", r.SdkVersion, kOmitEmpty);
  field("is_vm", r.IsVm, kOmitEmpty);
  field("vm_info", r.VmInfo, kOmitEmpty);
  field("mac_address", r.MacAddress, kOmitEmpty);
}

static void Describe(RecordOf<ConsumptionRequest> auto& r, auto& field) {
  DescribeRequestFields(AsBase<LicenseRequest>(r), field);
  field("consumptions", r.Consumptions, kOmitEmpty);
  field("max_overages", r.MaxOverages, kOmitEmpty);
  field("allow_overages", r.AllowOverages, kOmitEmpty);
  // Written even when empty, unlike the other keys of this request.
  field("event", r.Event);
}

static void Describe(RecordOf<FeatureConsumptionRequest> auto& r, auto& field) {
  DescribeRequestFields(AsBase<LicenseRequest>(r), field);
  field("feature", r.Feature, kOmitEmpty);
  field("consumptions", r.Consumptions, kOmitEmpty);
  field("event", r.Event);
}

// `with_license_active` is false for a check answer, whose own outer member takes that key: one
// key described twice would be written twice and read into both members.
static void DescribeBaseFields(auto& r, auto& field, bool with_license_active) {
  field("id", r.Id);
  field("validity_period", r.ValidityPeriod);
  field("maintenance_period", r.MaintenancePeriod);
  field("hardware_id", r.HardwareId);
  field("license_type", r.LicenseType);
  field("license_key", r.LicenseKey);
  field("is_trial", r.IsTrial);
  // In a check answer the base's own LicenseActive is therefore neither written nor read and keeps
  // the value it had; the state is in the outer member.
  if (with_license_active) field("license_active", r.LicenseActive);
  field("product_features", r.ProductFeatures);
  field("custom_fields", r.CustomFields);
  field("max_activations", r.MaxActivations);
  field("times_activated", r.TimesActivated);
  field("customer", r.Customer);
  field("max_consumptions", r.MaxConsumptions);
  field("total_consumptions", r.TotalConsumptions);
  field("allow_overages", r.AllowOverages);
  field("max_overages", r.MaxOverages);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", r.ConsumptionPeriod);
  field("allow_negative_consumptions", r.AllowNegativeConsumptions);
  field("prevent_vm", r.PreventVm);
  field("is_floating_cloud", r.IsFloatingCloud);
  field("is_floating", r.IsFloating);
  field("floating_timeout", r.FloatingTimeout);
  field("floating_in_use_devices", r.FloatingInUseDevices);
  field("floating_in_use", r.FloatingInUse);
  field("user", r.User);
  field("product_details", r.ProductDetails);
  field("order_store_id", r.OrderStoreId);
  field("trial_days", r.TrialDays);
  field("allow_grace_period", r.AllowGracePeriod);
  field("grace_period", r.GracePeriod);
  field("allow_unlimited_activations", r.AllowUnlimitedActivations);
  field("start_date", r.StartDate);
  field("transfer_count", r.TransferCount);
  field("max_transfers", r.MaxTransfers);
  field("allow_unlimited_consumptions", r.AllowUnlimitedConsumptions);
  field("floating_users", r.FloatingUsers);
  field("can_borrow", r.CanBorrow);
  field("max_borrow_time", r.MaxBorrowTime);
  field("metadata", r.Metadata);
  field("device_id", r.DeviceId);
  field("is_borrowed", r.IsBorrowed);
  field("borrowed_until", r.BorrowedUntil);
  field("offline_activated", r.OfflineActivated);
  field("is_air_gapped", r.IsAirGapped);
  field("is_bundle_activated", r.IsBundleActivated);
  field("bundle_license_id", r.BundleLicenseId);
  field("enable_maintenance_period", r.EnableMaintenancePeriod);
  field("installation_file_id", r.InstallationFileId);
  field("is_expired", r.IsExpired);
  field("is_hardware_key_auth", r.IsHardwareKeyAuth);
  field("max_license_users", r.MaxLicenseUsers);
  // Left out when absent: a null here could not be read back.
  ServiceDate<std::remove_reference_t<decltype((r.Date))>> date{&r.Date};
  // The doubled parentheses in the type above matter: decltype of the expression (r.Date) follows
  // the constness of `r`, while decltype(r.Date) would give the declared type, and the pointer to
  // a const record's member would not convert to it when writing.
  field("date", date, kOmitEmpty);
  field("company", r.Company);
}

static void Describe(RecordOf<BaseLicenseResponse> auto& r, auto& field) {
  DescribeBaseFields(r, field, true);
}

static void Describe(RecordOf<ActivationResponse> auto& r, auto& field) {
  DescribeBaseFields(AsBase<BaseLicenseResponse>(r), field, true);
  // No omit flag here: an activation answer without a file still has the key, while the check
  // answer below leaves it out.
  field("installation_file", r.InstallationFile);
}

static void Describe(RecordOf<CheckResponse> auto& r, auto& field) {
  DescribeBaseFields(AsBase<BaseLicenseResponse>(r), field, false);
  field("installation_file", r.InstallationFile, kOmitEmpty);
  field("full_link", r.FullLink, kOmitEmpty);
  field("version", r.Version, kOmitEmpty);
  field("requires_version", r.RequiresVersion, kOmitEmpty);
  field("hash_md_5", r.HashMd5, kOmitEmpty);
  field("release_date", r.ReleaseDate, kOmitEmpty);
  field("environment", r.Environment, kOmitEmpty);
  field("eula_link", r.EulaLink, kOmitEmpty);
  field("release_notes_link", r.ReleaseNotesLink, kOmitEmpty);
  field("channel", r.Channel, kOmitEmpty);
  field("size", r.Size, kOmitEmpty);  // a present 0 is written
  // Written even when false, so an inactive or disabled licence is stated and not merely implied
  // by a missing key.
  field("license_active", r.LicenseActive);
  field("license_enabled", r.LicenseEnabled);
}

// Shared by the licence and the feature consumption answers. The full licence answer lists the
// same six keys itself, so a renamed key has to change in both places.
static void DescribeConsumptionFields(auto& r, auto& field) {
  field("max_consumptions", r.MaxConsumptions);
  field("total_consumptions", r.TotalConsumptions);
  field("allow_overages", r.AllowOverages);
  field("max_overages", r.MaxOverages);
  field("allow_unlimited_consumptions", r.AllowUnlimitedConsumptions);
  field("allow_negative_consumptions", r.AllowNegativeConsumptions);
}

static void Describe(RecordOf<ConsumptionResponse> auto& r, auto& field) {
  DescribeConsumptionFields(r, field);
}

static void Describe(RecordOf<FeatureConsumptionResponse> auto& r, auto& field) {
  DescribeConsumptionFields(AsBase<ConsumptionResponse>(r), field);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", r.ConsumptionPeriod);
}

nlohmann::ordered_json ToJson(const LicenseRequest& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const ActivationRequest& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const ConsumptionRequest& value) {
  return json_fields::Encode(value);
}
nlohmann::ordered_json ToJson(const FeatureConsumptionRequest& value) {
  return json_fields::Encode(value);
}
// The static type picks the overload: an activation answer passed as a BaseLicenseResponse
// reference is written without installation_file.
nlohmann::ordered_json ToJson(const BaseLicenseResponse& value) {
  return json_fields::Encode(value);
}
nlohmann::ordered_json ToJson(const ActivationResponse& value) {
  return json_fields::Encode(value);
}
nlohmann::ordered_json ToJson(const CheckResponse& value) { return json_fields::Encode(value); }
nlohmann::ordered_json ToJson(const ConsumptionResponse& value) {
  return json_fields::Encode(value);
}
nlohmann::ordered_json ToJson(const FeatureConsumptionResponse& value) {
  return json_fields::Encode(value);
}

Result<void> FromJson(const nlohmann::json& value, LicenseRequest& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, ActivationRequest& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, ConsumptionRequest& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, FeatureConsumptionRequest& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, BaseLicenseResponse& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, ActivationResponse& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, CheckResponse& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, ConsumptionResponse& out) {
  return json_fields::ReadRecordInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, FeatureConsumptionResponse& out) {
  return json_fields::ReadRecordInto(value, out);
}

Result<std::vector<ActivationResponse>> ActivationResponseListFromJson(
    const nlohmann::json& value) {
  // Null is refused here because its size() is 0 and the loop below would turn it into an empty,
  // successful list. An empty array does give an empty list.
  if (!value.is_array()) return Fail(json_fields::Mismatch("a JSON array", value).ToError());
  std::vector<ActivationResponse> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Every entry must be an answer: a null or a bare value is no licence.
    const auto& element = value[i];
    ActivationResponse entry;
    json_fields::ReadResult error;
    if (element.is_object()) {
      // Decode is called directly, not through FromJson, so that the index can be added to the
      // error before it becomes a plain one. The 1 is the nesting depth of an entry, one below the
      // array.
      error = json_fields::Decode(element, entry, 1);
    } else {
      error = json_fields::Mismatch("an object", element);
    }
    if (error) {
      // The index counts from 0 and the first bad entry ends the reading: in a list of three with
      // a null in the middle the error is prefixed with [1], and the good first entry is not
      // returned.
      error->Prepend("[" + std::to_string(i) + "]");
      return Fail(error->ToError());
    }
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace quorvel::license
