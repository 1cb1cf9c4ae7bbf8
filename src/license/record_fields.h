// The field lists of the records nested in the licence document, shared by the document and the
// licensing service's answers that carry the same records (see base/json_fields.h). Included only
// by the license layer's own sources.
#pragma once

#include "base/json_fields.h"
#include "license/license_data.h"

namespace quorvel::license {

// The call order is the key order of the written object, here name, data_type, value. The same
// list serves both directions: `r` is a const record when writing and a mutable one when reading,
// so a key added here is at once written and read.
inline void Describe(json_fields::RecordOf<CustomField> auto& r, auto& field) {
  field("name", r.Name);
  field("data_type", r.DataType);
  field("value", r.Value);
}

inline void Describe(json_fields::RecordOf<CustomerAccount> auto& r, auto& field) {
  field("code", r.Code);
  field("id", r.Id);
  field("name", r.Name);
}

inline void Describe(json_fields::RecordOf<Company> auto& r, auto& field) { field("id", r.ID); }

inline void Describe(json_fields::RecordOf<Customer> auto& r, auto& field) {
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
  // An absent account leaves no key, but metadata below has no omit flag, so its key is written
  // even when the optional holds nothing.
  field("customer_account", r.CustomerAccount, json_fields::kOmitEmpty);
  field("metadata", r.Metadata);
}

inline void Describe(json_fields::RecordOf<ProductDetails> auto& r, auto& field) {
  field("product_id", r.ProductId);
  field("product_name", r.ProductName);
  field("short_code", r.ShortCode);
  field("authorization_method", r.AuthorizationMethod);
  field("metadata", r.Metadata);
  field("company_id", r.CompanyId);
  // From here on a 0 or a false leaves no key, so the text does not tell such a value from one
  // that was never set. The validity period is an optional instead, so a present empty string
  // still differs from an absent one.
  field("trial_days", r.TrialDays, json_fields::kOmitEmpty);
  field("allow_overages", r.AllowOverages, json_fields::kOmitEmpty);
  field("max_overages", r.MaxOverages, json_fields::kOmitEmpty);
  field("prevent_vm", r.PreventVM, json_fields::kOmitEmpty);
  field("floating_timeout", r.FloatingTimeout, json_fields::kOmitEmpty);
  field("validity_period", r.ValidityPeriod,
        json_fields::kOmitEmpty);  // empty = absent for an optional
}

inline void Describe(json_fields::RecordOf<User> auto& r, auto& field) {
  field("id", r.Id);
  field("email", r.Email);
  // A false is_active leaves no key, while is_initial_password below is written as true or false.
  field("is_active", r.IsActive, json_fields::kOmitEmpty);
  field("first_name", r.FirstName);
  field("last_name", r.LastName);
  field("phone_number", r.PhoneNumber);
  field("is_initial_password", r.IsInitialPassword);
  field("initial_password", r.InitialPassword, json_fields::kOmitEmpty);
  field("license_id", r.LicenseId, json_fields::kOmitEmpty);
  field("order_store_id", r.OrderStoreId, json_fields::kOmitEmpty);
  field("order_id", r.OrderId, json_fields::kOmitEmpty);
  field("max_activations", r.MaxActivations);
  field("allow_unlimited_activations", r.AllowUnlimitedActivations);
  field("total_activations", r.TotalActivations);
}

// Every field has the omit flag, so a default record is written as `{}`. The check answer lists
// the same keys, apart from the file's id, at its own top level, so a key renamed here must be
// renamed there too.
inline void Describe(json_fields::RecordOf<InstallationFileResponse> auto& r, auto& field) {
  field("id", r.ID, json_fields::kOmitEmpty);
  field("installation_file", r.InstallationFileUrl, json_fields::kOmitEmpty);
  field("full_link", r.InstallationFileFullLink, json_fields::kOmitEmpty);
  field("version", r.Version, json_fields::kOmitEmpty);
  field("requires_version", r.RequiresVersion, json_fields::kOmitEmpty);
  field("hash_md_5", r.HashMd5, json_fields::kOmitEmpty);
  field("release_date", r.ReleaseDate, json_fields::kOmitEmpty);
  field("environment", r.Environment, json_fields::kOmitEmpty);
  field("eula_link", r.InstallationFileEulaLink, json_fields::kOmitEmpty);
  field("release_notes_link", r.InstallFileReleaseNotesLink, json_fields::kOmitEmpty);
  field("channel", r.Channel, json_fields::kOmitEmpty);
  field("size", r.Size, json_fields::kOmitEmpty);  // a present 0 is written
}

inline void Describe(json_fields::RecordOf<LicenseFeature> auto& r, auto& field) {
  field("id", r.Id);
  field("code", r.Code);
  field("name", r.Name);
  field("feature_type", r.FeatureType);
  field("expiry_date", r.ExpiryDate);
  field("max_consumption", r.MaxConsumption);
  field("total_consumptions", r.TotalConsumptions);
  // Left out at 0, whereas the total above is written even then: a feature with a total of 5 and
  // nothing counted locally carries total_consumptions 5 and no local_consumptions.
  field("local_consumptions", r.LocalConsumptions, json_fields::kOmitEmpty);
  field("allow_overages", r.AllowOverages);
  field("max_overages", r.MaxOverages);
  field("allow_unlimited_consumptions", r.AllowUnlimitedConsumptions);
  field("allow_negative_consumptions", r.AllowNegativeConsumptions, json_fields::kOmitEmpty);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", r.ConsumptionPeriod);
  // The service names the two floating kinds crosswise to the fields.
  field("is_floating_cloud", r.IsFloating);
  // In a feature, `is_floating_cloud` true with `is_floating` false therefore sets IsFloating and
  // clears IsOfflineFloating. The licence-level answers map the same two keys straight to
  // IsFloatingCloud and IsFloating, so neither mapping can be copied to the other.
  field("is_floating", r.IsOfflineFloating);
  field("floating_timeout", r.FloatingTimeout, json_fields::kOmitEmpty);
  field("floating_users", r.FloatingUsers, json_fields::kOmitEmpty);
  field("floating_in_use_devices", r.FloatingInUseCount, json_fields::kOmitEmpty);
  field("floating_start", r.FloatingStartDateTime, json_fields::kOmitEmpty);
  field("floating_end", r.FloatingEndDateTime, json_fields::kOmitEmpty);
  field("metadata", r.Metadata);
}

inline void Describe(json_fields::RecordOf<DeviceVariable> auto& r, auto& field) {
  // Spelled with capitals, unlike the other keys of this record, and without the omit flag.
  // Together with created_at it is what a default variable is written with: two keys and nothing
  // else.
  field("NeedUpdate", r.NeedUpdate);
  field("id", r.Id, json_fields::kOmitEmpty);
  field("name", r.Name, json_fields::kOmitEmpty);
  field("value", r.Value, json_fields::kOmitEmpty);
  field("variable", r.Variable, json_fields::kOmitEmpty);
  field("created_at", r.CreatedAt);
  field("device_id", r.DeviceId, json_fields::kOmitEmpty);
}

}  // namespace quorvel::license
