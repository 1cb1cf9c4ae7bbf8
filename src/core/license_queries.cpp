// Licence reads: one licence with its live seat count, the licences of a product, all licences.
#include "base/format.h"
#include "core/seat_pool.h"
#include "storage/storage_error.h"

namespace quorvel::core {

// Overwrites the in-use seat count in data with the number storage counts now. On failure data
// keeps its old count and the caller gets the wrapped error.
Result<void> CalculateFloatingSum(const storage::DBStorage& storage, std::int64_t id,
                                  license::LicenseData& data) {
  auto users = storage.CountFloatingUsers(id);
  if (!users) {
    return Fail(storage::DbError("failed to calculate floating users number", users.error()));
  }
  data.FloatingInUseDevices = *users;
  return {};
}

Result<license::LicenseData> FetchLicense(const storage::DBStorage& storage, std::int64_t id) {
  auto data = storage.LoadLicenseByID(id);
  if (!data) return Fail(data.error());
  if (auto counted = CalculateFloatingSum(storage, id, *data); !counted) {
    return Fail(counted.error());
  }
  // Members are counted under their own IDs, since each holds its own seats. One failed count
  // fails the whole read, so no answer mixes fresh and old numbers.
  for (auto& member : data->BundleLicenses) {
    if (auto counted = CalculateFloatingSum(storage, member.ID, member); !counted) {
      return Fail(counted.error());
    }
  }
  return data;
}

Result<std::vector<license::LicenseData>> FetchLicensesByProduct(const storage::DBStorage& storage,
                                                                 const std::string& product_code) {
  auto licenses = storage.LoadProductLicensesByCode(product_code);
  if (!licenses) return Fail(licenses.error());
  for (auto& data : *licenses) {
    if (auto counted = CalculateFloatingSum(storage, data.ID, data); !counted) {
      return Fail(counted.error());
    }
  }
  return licenses;
}

// Unlike the other reads, this runs no seat count: FloatingInUseDevices is whatever the loaded
// documents carry.
Result<std::vector<license::LicenseData>> FetchAllLicenses(const storage::DBStorage& storage) {
  return storage.LoadAllLicenses();
}

Result<std::string> LicenseAnswer(const storage::DBStorage& storage, std::int64_t id) {
  return storage.LicenseAnswer(id, [&]() -> Result<storage::DBStorage::RenderedLicense> {
    auto data = FetchLicense(storage, id);
    if (!data) return Fail(data.error());
    storage::DBStorage::RenderedLicense rendered;
    // The member IDs go along with the text because the text shows the members' seat counts too.
    // They are collected before the document is moved away.
    for (const auto& member : data->BundleLicenses) rendered.members.push_back(member.ID);
    rendered.text = license::MarshalLicenseResponse(MakeLicenseResponse(std::move(*data)));
    return rendered;
  });
}

license::LicenseResponse MakeLicenseResponse(license::LicenseData data) {
  license::LicenseResponse response;
  if (data.LicenseType == "consumption") {
    // Summed before the document is moved into the response: total 7 and local 2 answer 9, while
    // both counters stay as they were.
    response.ConsumptionSum =
        license::SaturatingAdd(data.TotalConsumptions, data.LocalConsumptions);
  }
  FoldFeatureConsumption(data, /*clear_local=*/false);
  response.License = std::move(data);
  return response;
}

void FoldFeatureConsumption(license::LicenseData& data, bool clear_local) {
  if (!data.LicenseFeatures) return;
  for (auto& feature : *data.LicenseFeatures) {
    if (!feature) continue;
    // The feature is held by shared pointer, so a private copy is changed and other holders of the
    // old one see no difference. With total 10 and local 3 the copy gets total 13; local stays 3
    // unless clear_local is set, and a second call would then add it again.
    feature = std::make_shared<license::LicenseFeature>(*feature);
    feature->TotalConsumptions =
        license::SaturatingAdd(feature->TotalConsumptions, feature->LocalConsumptions);
    if (clear_local) feature->LocalConsumptions = 0;
  }
}

}  // namespace quorvel::core
