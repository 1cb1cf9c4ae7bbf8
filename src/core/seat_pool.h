// The seat pool and metering: what client applications call all day. Licence reads with the live
// seat count, floating-user leases and borrowing, floating-feature leases, consumption metering,
// and the expiry of ended leases.
//
// Every change of a licence document (feature seats, consumption, borrowing) and every seat
// admission runs under the storage's per-licence lock, so that the seat rules and the consumption
// figures stay exact under concurrent requests and across server instances sharing a database.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "license/license_data.h"
#include "storage/db_storage.h"
#include "storage/models.h"

namespace quorvel::core {

// The longest user name a lease may carry (the lease tables' column width).
inline constexpr std::size_t kMaxLeaseUsernameLength = 512;

// ---- licence queries

// The licence with `floating_in_use_devices` recounted from its leases, and likewise each member
// of a bundle.
Result<license::LicenseData> FetchLicense(const storage::DBStorage& storage, std::int64_t id);
// FetchLicense's document as a client reads it (MakeLicenseResponse, written as JSON), served from
// the storage's read cache while nothing it counts has changed.
Result<std::string> LicenseAnswer(const storage::DBStorage& storage, std::int64_t id);
// Sets the document's `floating_in_use_devices` to the number of lease rows of `id` (ended ones
// included until the expiry job deletes them). On failure the document is unchanged.
Result<void> CalculateFloatingSum(const storage::DBStorage& storage, std::int64_t id,
                                  license::LicenseData& data);
Result<std::vector<license::LicenseData>> FetchLicensesByProduct(const storage::DBStorage& storage,
                                                                 const std::string& product_code);
// Every stored licence as last saved (no recount).
Result<std::vector<license::LicenseData>> FetchAllLicenses(const storage::DBStorage& storage);
// What a client sees of one licence: local consumption folded into the totals.
license::LicenseResponse MakeLicenseResponse(license::LicenseData data);
// Adds each feature's local consumption to its total (and clears the local figure when
// `clear_local`), on copies of the features: the document's own feature objects may be shared.
void FoldFeatureConsumption(license::LicenseData& data, bool clear_local);

// ---- floating-user leases

// Takes or renews the user's seat. A new user is admitted while fewer leases than the licence's
// `floating_users` are unexpired; a renewal always succeeds. Gives the document with the
// unexpired-lease count after the registration and consumption totals folded in.
Result<license::LicenseData> RegisterOrRenewFloatingUser(const storage::DBStorage& storage,
                                                         std::int64_t id,
                                                         const std::string& username,
                                                         const std::string& email);
Result<void> RemoveFloatingUser(const storage::DBStorage& storage, std::int64_t id,
                                const std::string& username);
Result<void> ReleaseAllFloatingUsers(const storage::DBStorage& storage, std::int64_t id);
// The licence's leases (ended ones included), ids cleared.
Result<std::vector<storage::FloatingUser>> GetAllUsersByLicenseID(const storage::DBStorage& storage,
                                                                  std::int64_t id);
// Deletes every lease whose end is at or before now.
Result<void> CleanupExpired(const storage::DBStorage& storage);

struct BorrowResponse {
  std::int64_t LicenseID = 0;
  Time BorrowedUntil;
  std::int64_t MaxBorrowTime = 0;
  std::string DeviceID;
};
nlohmann::ordered_json ToJson(const BorrowResponse& response);

// Lengthens the user's lease to `until` (absent: the longest the licence allows).
Result<BorrowResponse> BorrowFloating(const storage::DBStorage& storage, std::int64_t id,
                                      const std::string& username,
                                      const std::optional<Time>& until);
BorrowResponse GenerateBorrowResponse(const Time& until, const license::LicenseData& data);

// ---- floating-feature leases

// Takes or renews the user's seat of one feature. Gives the feature to answer.
Result<license::LicenseFeature> RegisterFloatingFeatureUser(const storage::DBStorage& storage,
                                                            std::int64_t id,
                                                            const std::string& feature_code,
                                                            const std::string& username,
                                                            const std::string& email);
Result<void> RemoveFloatingFeatureUser(const storage::DBStorage& storage, std::int64_t id,
                                       const std::string& feature_code,
                                       const std::string& username);
Result<void> ReleaseAllFloatingFeatureUsers(const storage::DBStorage& storage, std::int64_t id,
                                            const std::string& feature_code);
Result<std::vector<storage::FeatureCodeID>> GetAllFeatureUsersByLicenseID(
    const storage::DBStorage& storage, std::int64_t id);
// Deletes the feature lease and gives its seat back in its licence document.
Result<void> RemoveExpiredFloatingFeatureUser(const storage::DBStorage& storage,
                                              const storage::FloatingFeatureUser& user);
// Releases every feature lease whose end is before now. A licence that fails is logged and
// skipped; the first failure is returned after the others have been handled.
Result<void> FloatingFeatureExpire(const storage::DBStorage& storage);

// ---- consumption

struct ConsumptionRequest {
  std::int64_t Amount = 0;
  std::optional<std::int64_t> MaxOverages;
  std::optional<bool> AllowOverages;
};

// Adds consumption to a licence; the request's overage settings are stored only after the amount
// was accepted under the old ones. Gives the `ConsumptionResponse`.
Result<nlohmann::ordered_json> UpdateConsumption(const storage::DBStorage& storage, std::int64_t id,
                                                 const ConsumptionRequest& request);
// Adds consumption to a feature of a licence. Gives the `FeatureConsumptionResponse`.
Result<nlohmann::ordered_json> UpdateFeatureConsumption(const storage::DBStorage& storage,
                                                        std::int64_t id,
                                                        const std::string& feature_code,
                                                        std::int64_t amount);
nlohmann::ordered_json GenerateConsumptionResponse(const license::LicenseData& data);
nlohmann::ordered_json GenerateFeatureConsumptionResponse(const license::LicenseFeature& feature);

}  // namespace quorvel::core
