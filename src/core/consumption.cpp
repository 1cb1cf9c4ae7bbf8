// Consumption metering on licences and on their features.
#include "core/seat_pool.h"

namespace quorvel::core {
namespace {

nlohmann::ordered_json Period(const std::optional<std::string>& period) {
  if (!period || period->empty()) return nullptr;
  return *period;
}

}  // namespace

nlohmann::ordered_json GenerateConsumptionResponse(const license::LicenseData& data) {
  nlohmann::ordered_json json;
  json["id"] = data.ID;
  json["max_consumptions"] = data.MaxConsumptions;
  json["total_consumptions"] =
      license::SaturatingAdd(data.TotalConsumptions, data.LocalConsumptions);
  json["allow_unlimited_consumptions"] = data.AllowUnlimitedConsumptions;
  json["allow_negative_consumptions"] = data.AllowNegativeConsumptions;
  json["allow_overages"] = data.AllowOverages;
  json["max_overages"] = data.MaxOverages;
  json["reset_consumption"] = data.ResetConsumption;
  json["consumption_period"] = Period(data.ConsumptionPeriod);
  return json;
}

nlohmann::ordered_json GenerateFeatureConsumptionResponse(const license::LicenseFeature& feature) {
  nlohmann::ordered_json json;
  json["id"] = feature.Id;
  json["max_consumptions"] = feature.MaxConsumption;
  json["total_consumptions"] =
      license::SaturatingAdd(feature.TotalConsumptions, feature.LocalConsumptions);
  json["allow_unlimited_consumptions"] = feature.AllowUnlimitedConsumptions;
  json["allow_negative_consumptions"] = feature.AllowNegativeConsumptions;
  json["allow_overages"] = feature.AllowOverages;
  json["max_overages"] = feature.MaxOverages;
  json["reset_consumption"] = feature.ResetConsumption;
  json["consumption_period"] = Period(feature.ConsumptionPeriod);
  json["is_floating_cloud"] = feature.IsFloating;
  json["is_floating"] = feature.IsOfflineFloating;
  json["floating_timeout"] = feature.FloatingTimeout;
  json["floating_users"] = feature.FloatingUsers;
  return json;
}

Result<nlohmann::ordered_json> UpdateConsumption(const storage::DBStorage& storage, std::int64_t id,
                                                 const ConsumptionRequest& request) {
  nlohmann::ordered_json answer;
  auto updated = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto data = tx.LoadLicenseByID(id);
    if (!data) return Fail(data.error());
    // The amount is judged by the overage settings stored before this request.
    if (auto applied = data->UpdateConsumption(request.Amount); !applied) {
      return Fail(applied.error());
    }
    if (request.AllowOverages) data->AllowOverages = *request.AllowOverages;
    if (request.MaxOverages) data->MaxOverages = *request.MaxOverages;
    if (auto stored = tx.SaveLicense(*data); !stored) return Fail(stored.error());
    answer = GenerateConsumptionResponse(*data);
    return {};
  });
  if (!updated) return Fail(updated.error());
  return answer;
}

Result<nlohmann::ordered_json> UpdateFeatureConsumption(const storage::DBStorage& storage,
                                                        std::int64_t id,
                                                        const std::string& feature_code,
                                                        std::int64_t amount) {
  nlohmann::ordered_json answer;
  auto updated = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto data = tx.LoadLicenseByID(id);
    if (!data) return Fail(data.error());
    if (auto applied = data->UpdateFeatureConsumption(feature_code, amount); !applied) {
      return Fail(applied.error());
    }
    if (auto stored = tx.SaveLicense(*data); !stored) return Fail(stored.error());
    auto feature = data->GetFeature(feature_code);
    if (!feature) return Fail(feature.error());
    answer = GenerateFeatureConsumptionResponse(**feature);
    return {};
  });
  if (!updated) return Fail(updated.error());
  return answer;
}

}  // namespace quorvel::core
