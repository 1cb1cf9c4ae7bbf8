// The records exchanged with the licensing service: the requests the server sends and the answers
// it reads back, with their JSON form.
//
// Written and read by the field codec (base/json_fields.h), whose rules say how empty, absent and
// unknown values are handled. Requests leave out every member marked "omitted when empty"; answers
// are written in full. On reading, members absent from an answer keep their empty values and a
// member of the wrong type makes the whole answer unreadable (a plain error naming where).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "license/license_data.h"

namespace quorvel::license {

// Every member omitted when empty.
struct LicenseRequest {
  std::string HardwareId;
  std::string Product;
  std::string LicenseKey;
  std::string Username;
  std::string Password;
};

// The base members first, at the same level; every member omitted when empty.
struct ActivationRequest : LicenseRequest {
  std::string OsVersion;
  std::string Hostname;
  std::string Ip;
  std::string AppVer;
  std::string SdkVersion;
  std::string IsVm;
  std::string VmInfo;
  std::string MacAddress;
};

struct ConsumptionRequest : LicenseRequest {
  std::int64_t Consumptions = 0;   // omitted when empty
  std::int64_t MaxOverages = 0;    // omitted when empty
  bool AllowOverages = false;      // omitted when empty
  std::vector<std::string> Event;  // always written, [] when empty
};

struct FeatureConsumptionRequest : LicenseRequest {
  std::string Feature;             // omitted when empty
  std::int64_t Consumptions = 0;   // omitted when empty
  std::vector<std::string> Event;  // always written, [] when empty
};

// The licence state as the service reports it.
struct BaseLicenseResponse {
  std::int64_t Id = 0;
  std::optional<Time> ValidityPeriod;
  std::optional<Time> MaintenancePeriod;
  std::string HardwareId;
  std::string LicenseType;
  std::string LicenseKey;
  bool IsTrial = false;
  bool LicenseActive = false;
  // Absent (null) or a list that never holds a null pointer: the document keeps the difference.
  std::optional<std::vector<std::shared_ptr<LicenseFeature>>> ProductFeatures;
  std::optional<std::vector<CustomField>> CustomFields;  // absent (null) or a list
  std::int64_t MaxActivations = 0;
  std::int64_t TimesActivated = 0;
  license::Customer Customer;
  std::int64_t MaxConsumptions = 0;
  std::int64_t TotalConsumptions = 0;
  bool AllowOverages = false;
  std::int64_t MaxOverages = 0;
  bool ResetConsumption = false;
  std::optional<std::string> ConsumptionPeriod;
  bool AllowNegativeConsumptions = false;
  bool PreventVm = false;
  bool IsFloatingCloud = false;
  bool IsFloating = false;
  std::int64_t FloatingTimeout = 0;
  std::int64_t FloatingInUseDevices = 0;
  bool FloatingInUse = false;
  std::optional<license::User> User;
  license::ProductDetails ProductDetails;
  std::string OrderStoreId;
  std::int64_t TrialDays = 0;
  bool AllowGracePeriod = false;
  std::int64_t GracePeriod = 0;
  bool AllowUnlimitedActivations = false;
  std::optional<Time> StartDate;
  std::int64_t TransferCount = 0;
  std::int64_t MaxTransfers = 0;
  bool AllowUnlimitedConsumptions = false;
  std::int64_t FloatingUsers = 0;
  bool CanBorrow = false;
  std::int64_t MaxBorrowTime = 0;
  std::optional<license::Metadata> Metadata;
  std::int64_t DeviceId = 0;
  bool IsBorrowed = false;
  std::optional<Time> BorrowedUntil;
  bool OfflineActivated = false;
  bool IsAirGapped = false;
  bool IsBundleActivated = false;
  std::int64_t BundleLicenseId = 0;
  bool EnableMaintenancePeriod = false;
  std::int64_t InstallationFileId = 0;
  bool IsExpired = false;
  bool IsHardwareKeyAuth = false;
  std::int64_t MaxLicenseUsers = 0;
  // Read only in the service's date form (service_time.h), where JSON null is refused as well;
  // written as RFC 3339, and left out when absent.
  std::optional<Time> Date;
  std::optional<license::Company> Company;
};

struct ActivationResponse : BaseLicenseResponse {
  std::optional<InstallationFileResponse> InstallationFile;
};

// The installation-file members sit at the top level, each omitted when empty (Size when absent).
struct CheckResponse : BaseLicenseResponse {
  std::string InstallationFile;  // key "installation_file": the file's address
  std::string FullLink;
  std::string Version;
  std::string RequiresVersion;
  std::string HashMd5;  // key "hash_md_5"
  std::optional<Time> ReleaseDate;
  std::string Environment;
  std::string EulaLink;
  std::string ReleaseNotesLink;
  std::string Channel;
  std::optional<std::int64_t> Size;
  // The answer's one "license_active" fills this member; the base record's stays false.
  bool LicenseActive = false;
  bool LicenseEnabled = false;
};

struct ConsumptionResponse {
  std::int64_t MaxConsumptions = 0;
  std::int64_t TotalConsumptions = 0;
  bool AllowOverages = false;
  std::int64_t MaxOverages = 0;
  bool AllowUnlimitedConsumptions = false;
  bool AllowNegativeConsumptions = false;
};

struct FeatureConsumptionResponse : ConsumptionResponse {
  bool ResetConsumption = false;
  std::optional<std::string> ConsumptionPeriod;
};

nlohmann::ordered_json ToJson(const LicenseRequest& value);
nlohmann::ordered_json ToJson(const ActivationRequest& value);
nlohmann::ordered_json ToJson(const ConsumptionRequest& value);
nlohmann::ordered_json ToJson(const FeatureConsumptionRequest& value);
nlohmann::ordered_json ToJson(const BaseLicenseResponse& value);
nlohmann::ordered_json ToJson(const ActivationResponse& value);
nlohmann::ordered_json ToJson(const CheckResponse& value);
nlohmann::ordered_json ToJson(const ConsumptionResponse& value);
nlohmann::ordered_json ToJson(const FeatureConsumptionResponse& value);

// `out` is left as it was on failure; the error is plain and names where the input was wrong.
Result<void> FromJson(const nlohmann::json& value, LicenseRequest& out);
Result<void> FromJson(const nlohmann::json& value, ActivationRequest& out);
Result<void> FromJson(const nlohmann::json& value, ConsumptionRequest& out);
Result<void> FromJson(const nlohmann::json& value, FeatureConsumptionRequest& out);
Result<void> FromJson(const nlohmann::json& value, BaseLicenseResponse& out);
Result<void> FromJson(const nlohmann::json& value, ActivationResponse& out);
Result<void> FromJson(const nlohmann::json& value, CheckResponse& out);
Result<void> FromJson(const nlohmann::json& value, ConsumptionResponse& out);
Result<void> FromJson(const nlohmann::json& value, FeatureConsumptionResponse& out);

// A bundle's answer: a JSON list of activation answers (an empty list is no error).
Result<std::vector<ActivationResponse>> ActivationResponseListFromJson(const nlohmann::json& value);

}  // namespace quorvel::license
