// Consumption metering on licences and on their features.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_fields.h"
#include "core/seat_pool.h"
#include "core/usage_recording.h"

namespace quorvel::core {
namespace {

// A period as clients see it: none when it is absent or empty.
std::optional<std::string> Period(const std::optional<std::string>& period) {
  // An empty period is folded into an absent one, so the two stored forms give clients the same
  // answer.
  if (!period || period->empty()) return std::nullopt;
  return period;
}

// The answers to a consumption change: views on the document or feature that the field-list codec
// writes, with the total including what is recorded locally.
struct ConsumptionView {
  // The view borrows the document and copies nothing, so it must not outlive it.
  // GenerateConsumptionResponse encodes it in the same expression that builds it.
  const license::LicenseData& data;
};
struct FeatureConsumptionView {
  const license::LicenseFeature& feature;
};

// The members a licence and a feature answer alike; `id` and `max` because the two records name
// them differently.
void ConsumptionFields(const auto& r, const std::int64_t& id, const std::int64_t& max,
                       auto& field) {
  // The names given here are the keys clients read, and both answers share them: renaming one
  // changes the licence answer and the feature answer together.
  field("id", id);
  field("max_consumptions", max);
  // The sum exists only in the answer; the record keeps its two counters apart. With 40 in the
  // total and 2 recorded locally, clients see 42.
  field("total_consumptions", license::SaturatingAdd(r.TotalConsumptions, r.LocalConsumptions));
  field("allow_unlimited_consumptions", r.AllowUnlimitedConsumptions);
  field("allow_negative_consumptions", r.AllowNegativeConsumptions);
  field("allow_overages", r.AllowOverages);
  field("max_overages", r.MaxOverages);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", Period(r.ConsumptionPeriod));
}

void Describe(json_fields::RecordOf<ConsumptionView> auto& view, auto& field) {
  ConsumptionFields(view.data, view.data.ID, view.data.MaxConsumptions, field);
}

void Describe(json_fields::RecordOf<FeatureConsumptionView> auto& view, auto& field) {
  const license::LicenseFeature& r = view.feature;
  ConsumptionFields(r, r.Id, r.MaxConsumption, field);
  // The keys and the members cross over here: `is_floating` reports IsOfflineFloating, while
  // IsFloating goes out as `is_floating_cloud`. Pairing them by name would swap the two flags for
  // clients.
  field("is_floating_cloud", r.IsFloating);
  field("is_floating", r.IsOfflineFloating);
  field("floating_timeout", r.FloatingTimeout);
  field("floating_users", r.FloatingUsers);
}

}  // namespace

nlohmann::ordered_json GenerateConsumptionResponse(const license::LicenseData& data) {
  return json_fields::Encode(ConsumptionView{data});
}

nlohmann::ordered_json GenerateFeatureConsumptionResponse(const license::LicenseFeature& feature) {
  return json_fields::Encode(FeatureConsumptionView{feature});
}

Result<nlohmann::ordered_json> UpdateConsumption(const storage::DBStorage& storage, std::int64_t id,
                                                 const ConsumptionRequest& request) {
  nlohmann::ordered_json answer;
  // Loading, changing and saving all happen under the licence's lock, so two requests for the same
  // licence cannot both start from the same old total and lose one of the amounts.
  auto updated = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto data = tx.LoadLicenseByID(id);
    if (!data) return Fail(data.error());
    // The amount is judged by the overage settings stored before this request.
    if (auto applied = data->UpdateConsumption(request.Amount); !applied) {
      return Fail(applied.error());
    }
    // An absent setting leaves the stored one alone. A request that both allows overages and
    // consumes past the maximum is still judged without them; since a refused amount returns
    // above, its new settings are not saved either.
    if (request.AllowOverages) data->AllowOverages = *request.AllowOverages;
    if (request.MaxOverages) data->MaxOverages = *request.MaxOverages;
    if (auto stored = tx.SaveLicense(*data); !stored) return Fail(stored.error());
    answer = GenerateConsumptionResponse(*data);
    return {};
  });
  // The refusal is recorded through `storage` once the locked callback has ended, not through
  // `tx`, so the record is no part of the change that failed.
  if (!updated) {
    usage::Refused(storage, id, "", "", updated.error(), request.Amount);
    return Fail(updated.error());
  }
  usage::Consumed(storage, id, "", request.Amount);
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
    // The change is made on the feature inside the loaded licence document, which is why the whole
    // licence is locked and saved for one feature.
    if (auto applied = data->UpdateFeatureConsumption(feature_code, amount); !applied) {
      return Fail(applied.error());
    }
    if (auto stored = tx.SaveLicense(*data); !stored) return Fail(stored.error());
    // The feature is looked up after the change, in the same document that was just saved, so the
    // answer carries the new totals without another load. The double dereference below goes
    // through the Result and then the shared pointer.
    auto feature = data->GetFeature(feature_code);
    if (!feature) return Fail(feature.error());
    answer = GenerateFeatureConsumptionResponse(**feature);
    return {};
  });
  if (!updated) {
    usage::Refused(storage, id, feature_code, "", updated.error(), amount);
    return Fail(updated.error());
  }
  usage::Consumed(storage, id, feature_code, amount);
  return answer;
}

}  // namespace quorvel::core
