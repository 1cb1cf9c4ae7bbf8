// The licence document: the server's whole record of one licence as the licensing service reports
// it, plus the local state kept between synchronisations, and its JSON form.
//
// Every record here is written and read by the field codec (base/json_fields.h), whose rules say
// how empty, absent and unknown values are handled; the comments below mark the fields "omitted
// when empty" and name the keys that differ from the field names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvel::license {

struct BaseLicenseResponse;
struct ActivationResponse;
struct CheckResponse;

// Values of any JSON type, by key; written with sorted keys.
using Metadata = std::map<std::string, nlohmann::json>;

struct LicenseFeature {
  std::int64_t Id = 0;
  std::string Code;
  std::string Name;
  std::string FeatureType;
  std::string ExpiryDate;
  std::int64_t MaxConsumption = 0;
  std::int64_t TotalConsumptions = 0;
  std::int64_t LocalConsumptions = 0;  // omitted when empty
  bool AllowOverages = false;
  std::int64_t MaxOverages = 0;
  bool AllowUnlimitedConsumptions = false;
  bool AllowNegativeConsumptions = false;  // omitted when empty
  bool ResetConsumption = false;
  std::optional<std::string> ConsumptionPeriod;
  bool IsFloating = false;                    // key "is_floating_cloud"
  bool IsOfflineFloating = false;             // key "is_floating"
  std::int64_t FloatingTimeout = 0;           // omitted when empty
  std::int64_t FloatingUsers = 0;             // omitted when empty
  std::int64_t FloatingInUseCount = 0;        // omitted when empty
  std::optional<Time> FloatingStartDateTime;  // omitted when empty
  std::optional<Time> FloatingEndDateTime;    // omitted when empty
  std::optional<license::Metadata> Metadata;
};

struct DeviceVariable {
  bool NeedUpdate = false;    // key "NeedUpdate"
  std::int64_t Id = 0;        // omitted when empty
  std::string Name;           // omitted when empty
  std::string Value;          // omitted when empty
  std::string Variable;       // omitted when empty
  Time CreatedAt;             // always written
  std::int64_t DeviceId = 0;  // omitted when empty
};

struct CustomField {
  std::string Name;
  std::string DataType;
  std::string Value;
};

struct ProductDetails {
  std::int64_t ProductId = 0;
  std::string ProductName;
  std::string ShortCode;
  std::string AuthorizationMethod;
  std::optional<license::Metadata> Metadata;
  std::int64_t CompanyId = 0;
  std::int64_t TrialDays = 0;        // omitted when empty
  bool AllowOverages = false;        // omitted when empty
  std::int64_t MaxOverages = 0;      // omitted when empty
  bool PreventVM = false;            // omitted when empty
  std::int64_t FloatingTimeout = 0;  // omitted when empty
  // Omitted when absent, written even when empty if present.
  std::optional<std::string> ValidityPeriod;
};

struct CustomerAccount {
  std::string Code;
  std::int64_t Id = 0;
  std::string Name;
};

struct Customer {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::string Phone;
  std::string Reference;
  std::string Address;
  std::string Postcode;
  std::string City;
  std::string Country;
  std::string State;
  std::optional<license::CustomerAccount> CustomerAccount;  // omitted when empty
  std::optional<license::Metadata> Metadata;
};

struct Company {
  std::int64_t ID = 0;
};

// The licence user of a user-based licence (not an operator account).
struct User {
  std::int64_t Id = 0;
  std::string Email;
  bool IsActive = false;  // omitted when empty
  std::string FirstName;
  std::string LastName;
  std::string PhoneNumber;
  bool IsInitialPassword = false;
  std::string InitialPassword;  // omitted when empty
  std::int64_t LicenseId = 0;   // omitted when empty
  std::string OrderStoreId;     // omitted when empty
  std::int64_t OrderId = 0;     // omitted when empty
  std::int64_t MaxActivations = 0;
  bool AllowUnlimitedActivations = false;
  std::int64_t TotalActivations = 0;
};

// Every key omitted when empty.
struct InstallationFileResponse {
  std::int64_t ID = 0;
  std::string InstallationFileUrl;  // key "installation_file"
  std::string InstallationFileFullLink;
  std::string Version;
  std::string RequiresVersion;
  std::string HashMd5;  // key "hash_md_5"
  std::optional<Time> ReleaseDate;
  std::string Environment;
  std::string InstallationFileEulaLink;
  std::string InstallFileReleaseNotesLink;
  std::string Channel;
  std::optional<std::int64_t> Size;  // omitted when absent, written even when 0 if present
};

struct LicenseData {
  // Credentials.
  std::string Key;       // omitted when empty
  std::string Username;  // omitted when empty
  std::string Password;  // omitted when empty

  // Identity and local state.
  std::string ProductCode;  // omitted when empty
  std::string HardwareID;   // omitted when empty
  std::int64_t PolicyID = 0;
  bool IsLicensed = false;                   // omitted when empty
  bool IsUnlicensedCopy = false;             // omitted when empty
  bool IsValid = false;                      // omitted when empty
  bool IsDirty = false;                      // omitted when empty
  bool IsLocalLicense = false;               // omitted when empty
  std::int64_t LocalConsumptions = 0;        // omitted when empty
  std::optional<Time> LastCheckDate;         // omitted when empty
  std::optional<Time> LastUsageDate;         // omitted when empty
  std::optional<Time> GracePeriodStartDate;  // omitted when empty
  std::optional<Time> FloatingPeriod;        // omitted when empty
  std::optional<std::vector<CustomField>> CustomFields;
  std::map<std::string, std::string> UserData;  // omitted when empty
  std::optional<license::Metadata> Metadata;

  // Licence terms.
  std::int64_t ID = 0;
  bool IsActive = false;
  bool IsEnabled = false;
  bool IsExpired = false;
  std::string LicenseType;
  std::optional<Time> StartDate;
  bool IsTrial = false;  // omitted when empty
  std::int64_t TrialPeriod = 0;
  std::optional<Time> ValidityPeriod;
  std::optional<Time> MaintenancePeriod;

  // Consumption.
  bool AllowOverages = false;
  std::int64_t MaxOverages = 0;
  std::int64_t MaxConsumptions = 0;
  std::int64_t TotalConsumptions = 0;
  bool AllowUnlimitedConsumptions = false;
  bool AllowNegativeConsumptions = false;  // omitted when empty
  bool ResetConsumption = false;
  std::optional<std::string> ConsumptionPeriod;

  // Floating and borrowing.
  bool IsFloatingCloud = false;
  bool IsFloating = false;
  std::int64_t FloatingTimeout = 0;
  std::int64_t FloatingInUseDevices = 0;
  std::int64_t MaxFloatingUsers = 0;
  std::int64_t MaxBorrowTime = 0;
  bool PreventVm = false;
  bool IsAirGapped = false;

  // Activation and transfer counters, bundles, installation file and the rest.
  std::int64_t TimesActivated = 0;
  std::int64_t MaxActivations = 0;
  std::int64_t TransferCount = 0;
  std::int64_t TransferLimit = 0;
  bool IsBorrowed = false;
  bool IsOfflineActivated = false;  // omitted when empty
  std::int64_t SubscriptionGracePeriod = 0;
  bool IsBundleActivated = false;           // omitted when empty
  std::int64_t BundleLicenseId = 0;         // omitted when empty
  std::vector<LicenseData> BundleLicenses;  // omitted when empty
  bool IsBundle = false;                    // omitted when empty
  license::Customer Customer;
  std::optional<license::User> User;  // omitted when empty
  license::ProductDetails ProductDetails;
  std::string Channel;
  bool EnableMaintenancePeriod = false;
  std::string Environment;
  std::string EulaLink;
  std::string HashMd5;
  std::int64_t InstallationFileID = 0;                       // omitted when empty
  std::optional<InstallationFileResponse> InstallationFile;  // omitted when empty
  bool IsHardwareKeyAuth = false;
  std::string ReleaseDate;
  std::string ReleaseNotesLink;
  std::string RequiresVersion;
  std::string Size;
  std::string Version;
  std::int64_t MaxLicenseUsers = 0;
  bool AllowGracePeriod = false;
  bool AllowUnlimitedActivations = false;
  bool CanBorrow = false;
  std::int64_t DeviceID = 0;
  std::string OrderStoreID;
  // Shared references: a copy of the document shares its features, so an operation that finds a
  // feature changes it in place. Never holds a null pointer after reading.
  std::optional<std::vector<std::shared_ptr<LicenseFeature>>> LicenseFeatures;
  std::vector<DeviceVariable> Variables;    // omitted when empty
  std::optional<license::Company> Company;  // omitted when empty

  // A deep copy: its features (and those of its bundle members) are its own.
  LicenseData Clone() const;

  // Operations on the document in memory (document_operations.cpp). None touches storage: the
  // caller loads, applies and saves. A failing operation leaves the document as it was. `now` is
  // the caller's clock reading.

  // The most local + total consumption may reach: the maximum, plus the overages when allowed.
  std::int64_t MaxPossibleConsumption() const;
  // Adds `amount` (may be negative) to the local consumption, within the licence's limits.
  Result<void> UpdateConsumption(std::int64_t amount);
  // The first feature whose code equals `code` exactly; it is the document's own, not a copy.
  Result<std::shared_ptr<LicenseFeature>> GetFeature(std::string_view code) const;
  std::int64_t FeatureCount() const;
  Result<void> UpdateFeatureConsumption(std::string_view code, std::int64_t amount);
  // Marks the feature's floating seats as `in_use`, taken now for its timeout.
  Result<void> RegisterFloatingFeature(std::string_view code, std::int64_t in_use, const Time& now);
  // Gives one of the feature's floating seats back (never below 0).
  Result<void> ReleaseFloatingFeature(std::string_view code, const Time& now);
  // Takes the local consumption of `stored` (and of its features, by code): what clients
  // recorded on a document that an answer of the service is about to replace.
  void KeepLocalCounts(const LicenseData& stored);
  void UpdateFloatingPeriod(const Time& now);
  void UpdateLastUsageDate(const Time& now);
  bool IsFloatingorFloatingCloud() const { return IsFloating || IsFloatingCloud; }
  void SetProductCodeHardwareId(std::string code, std::string hardware_id);
  void UpdateFloatingPeriodBorrowed(const Time& until);
  void RevokeFloatingLicense();
  void DecrementTimesActivated();
  void SetBorrowed(bool borrowed) { IsBorrowed = borrowed; }
  Result<void> AddDeviceVariable(const DeviceVariable& variable);
  Result<DeviceVariable> GetVariable(std::string_view name) const;
  Result<std::string> GetVariableValue(std::string_view name) const;
  std::map<std::string, std::string> GetVariablesForSending() const;
  void UpdateVariables(std::vector<DeviceVariable> variables) { Variables = std::move(variables); }
  void AddUserData(const std::string& key, std::string value) { UserData[key] = std::move(value); }
  void RemoveUserData(const std::string& key) { UserData.erase(key); }

  // Copies of the licensing service's answers into the document (answer_copy.cpp), field by
  // field, keeping the local state (unsent consumption while dirty, the credentials, the bundle
  // links). The answers' features are copied, not shared. `now` becomes the last check time.
  void UpdateDataFromBaseResponse(const BaseLicenseResponse& response, const Time& now);
  // Also takes the installation file and the features whole, and marks the licence valid.
  void UpdateDataFromActivationResponse(const ActivationResponse& response, const Time& now);
  // Also takes the outer active/enabled state and the installation file, and replaces the features,
  // each keeping the local consumption of the document's feature with the same code.
  void UpdateDataFromCheckResponse(const CheckResponse& response, const Time& now);
  // The state flags of a freshly activated licence.
  void SetDefaultValues();
};

// The most a feature's local + total consumption may reach.
std::int64_t MaxPossibleConsumption(const LicenseFeature& feature);
// a + b, clamped to the signed 64-bit range instead of wrapping.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

// The JSON text of a document (compact, keys in field order).
std::string MarshalLicenseData(const LicenseData& data);
nlohmann::ordered_json LicenseDataToJson(const LicenseData& data);
// Parses a document; the error is plain and its text is the parser's message (callers wrap it).
Result<LicenseData> UnmarshalLicenseData(std::string_view text);
Result<LicenseData> LicenseDataFromJson(const nlohmann::json& value);

// A document as answered to client applications: every document key at the top level, then
// "total_local_consumptions" (omitted when 0).
struct LicenseResponse {
  LicenseData License;
  std::int64_t ConsumptionSum = 0;
};

std::string MarshalLicenseResponse(const LicenseResponse& response);
nlohmann::ordered_json LicenseResponseToJson(const LicenseResponse& response);
Result<LicenseResponse> UnmarshalLicenseResponse(std::string_view text);

// The nested records on their own, for the service's answers that carry the same records. The
// error is plain, as for a document.
nlohmann::ordered_json ToJson(const LicenseFeature& value);
nlohmann::ordered_json ToJson(const DeviceVariable& value);
nlohmann::ordered_json ToJson(const CustomField& value);
nlohmann::ordered_json ToJson(const ProductDetails& value);
nlohmann::ordered_json ToJson(const CustomerAccount& value);
nlohmann::ordered_json ToJson(const Customer& value);
nlohmann::ordered_json ToJson(const Company& value);
nlohmann::ordered_json ToJson(const User& value);
nlohmann::ordered_json ToJson(const InstallationFileResponse& value);
Result<void> FromJson(const nlohmann::json& value, LicenseFeature& out);
Result<void> FromJson(const nlohmann::json& value, DeviceVariable& out);
Result<void> FromJson(const nlohmann::json& value, CustomField& out);
Result<void> FromJson(const nlohmann::json& value, ProductDetails& out);
Result<void> FromJson(const nlohmann::json& value, CustomerAccount& out);
Result<void> FromJson(const nlohmann::json& value, Customer& out);
Result<void> FromJson(const nlohmann::json& value, Company& out);
Result<void> FromJson(const nlohmann::json& value, User& out);
Result<void> FromJson(const nlohmann::json& value, InstallationFileResponse& out);

}  // namespace quorvel::license
