// The operations that change a licence document in memory: consumption metering, floating feature
// seats, floating periods, device variables and local user data.
#include <chrono>
#include <limits>

#include "base/format.h"
#include "license/license_data.h"

namespace quorvel::license {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Errors first raised in this file are built here; one handed on from GetFeature or GetVariable
// keeps the trace it already has.
Error Traced(int status, std::string_view code, std::string message,
             nlohmann::json details = nullptr) {
  Error error(status, code, std::move(message), std::move(details));
  error.WithStack();
  return error;
}

// Whether local + total stays within `limit`, computed without wrap-around: a sum beyond the 64-bit
// range exceeds every limit.
bool WithinLimit(std::int64_t limit, std::int64_t local, std::int64_t total) {
  // Two 64-bit values always fit in 128 bits, whereas a plain 64-bit sum could overflow, which is
  // undefined for signed integers.
  auto sum = static_cast<__int128>(local) + static_cast<__int128>(total);
  // Beyond the range the sign alone decides: kMax + 1 is over every limit and gives false, kMin -
  // 1 is under every limit and gives true.
  if (sum > kMax || sum < kMin) return sum < 0;
  return sum <= limit;
}

}  // namespace

// Adds without overflow, stopping at the 64-bit bounds. The tests subtract `a` from the bound of
// its own sign, which cannot itself overflow: with a = kMax - 2 and b = 5, 5 > 2 holds and the
// result is kMax.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  if (a > 0 && b > kMax - a) return kMax;
  if (a < 0 && b < kMin - a) return kMin;
  return a + b;
}

// With a maximum of 100 and 20 overages the ceiling is 120 when overages are allowed, otherwise
// 100.
std::int64_t LicenseData::MaxPossibleConsumption() const {
  return AllowOverages ? SaturatingAdd(MaxConsumptions, MaxOverages) : MaxConsumptions;
}

std::int64_t MaxPossibleConsumption(const LicenseFeature& feature) {
  return feature.AllowOverages ? SaturatingAdd(feature.MaxConsumption, feature.MaxOverages)
                               : feature.MaxConsumption;
}

// Works on a local sum and stores it only after the checks pass, so a refused call leaves the
// document unchanged. With a maximum of 100, no overages, a total of 90 and 5 counted locally, an
// amount of 5 reaches 100 and is accepted; 6 reaches 101 and is refused.
Result<void> LicenseData::UpdateConsumption(std::int64_t amount) {
  if (LicenseType != "consumption") {
    return Fail(Traced(404, codes::kLicenseNotConsumption,
                       "The license needs to be of consumption type", {{"code", ProductCode}}));
  }
  std::int64_t local = SaturatingAdd(LocalConsumptions, amount);
  // Looks at the local count alone, not at local plus total: with 3 counted locally, an amount of
  // -4 is refused however large TotalConsumptions is.
  if (local < 0 && !AllowNegativeConsumptions) {
    return Fail(Traced(403, codes::kNegativeConsumptionsNotAllowed,
                       "Negative consumptions not allowed", {{"feature_code", ProductCode}}));
  }
  if (!AllowUnlimitedConsumptions &&
      !WithinLimit(MaxPossibleConsumption(), local, TotalConsumptions)) {
    return Fail(Traced(403, codes::kLicenseNotEnoughConsumptions, "Not enough consumptions left"));
  }
  LocalConsumptions = local;
  // While this is set, UpdateDataFromBaseResponse leaves the counters as they are; without it the
  // next answer would reset LocalConsumptions to 0.
  IsDirty = true;
  return {};
}

// Carries the local counts of `stored` over to this document, matching features by code. A feature
// that `stored` lacks keeps its own count.
void LicenseData::KeepLocalCounts(const LicenseData& stored) {
  LocalConsumptions = stored.LocalConsumptions;
  if (!LicenseFeatures) return;
  for (auto& feature : *LicenseFeatures) {
    if (!feature) continue;
    if (auto old = stored.GetFeature(feature->Code); old) {
      // Features may be shared with another document: change a copy.
      auto copy = std::make_shared<LicenseFeature>(*feature);
      copy->LocalConsumptions = (*old)->LocalConsumptions;
      feature = std::move(copy);
    }
  }
}

// Hands out the list's own object, not a copy, so a write through the result changes this document
// although the method is const. Null entries are skipped, and of two features with one code the
// first is found.
Result<std::shared_ptr<LicenseFeature>> LicenseData::GetFeature(std::string_view code) const {
  if (LicenseFeatures) {
    for (const auto& feature : *LicenseFeatures) {
      if (feature && feature->Code == code) return feature;
    }
  }
  return Fail(Traced(404, codes::kFeatureNotFound, "feature with the provided code not found",
                     {{"code", code}}));
}

std::int64_t LicenseData::FeatureCount() const {
  return LicenseFeatures ? static_cast<std::int64_t>(LicenseFeatures->size()) : 0;
}

// Follows UpdateConsumption for one feature, changing it in place. A document that shares the
// feature object sees the change too; Clone gives a document objects of its own.
Result<void> LicenseData::UpdateFeatureConsumption(std::string_view code, std::int64_t amount) {
  auto found = GetFeature(code);
  if (!found) return Fail(found.error());
  LicenseFeature& feature = **found;
  if (feature.FeatureType != "consumption") {
    return Fail(Traced(404, codes::kFeatureNotConsumption,
                       "feature with the provided code is not of consumption type",
                       {{"code", code}}));
  }
  std::int64_t local = SaturatingAdd(feature.LocalConsumptions, amount);
  if (local < 0 && !feature.AllowNegativeConsumptions) {
    return Fail(Traced(403, codes::kNegativeConsumptionsNotAllowed,
                       "Negative consumptions not allowed", {{"feature_code", code}}));
  }
  // The qualifier is needed: inside a member function the bare name finds
  // LicenseData::MaxPossibleConsumption, which takes no feature.
  if (!feature.AllowUnlimitedConsumptions &&
      !WithinLimit(license::MaxPossibleConsumption(feature), local, feature.TotalConsumptions)) {
    return Fail(Traced(403, codes::kFeatureNotEnoughConsumptions, "Not enough consumptions left",
                       {{"feature_code", code}}));
  }
  feature.LocalConsumptions = local;
  // Features have no flag of their own; the document's flag stands for their counts as well.
  IsDirty = true;
  return {};
}

// Sets the in-use count to `in_use` rather than adding to it. The timeout is in minutes: 30 at
// 10:00 ends the seat at 10:30.
Result<void> LicenseData::RegisterFloatingFeature(std::string_view code, std::int64_t in_use,
                                                  const Time& now) {
  auto found = GetFeature(code);
  if (!found) return Fail(found.error());
  LicenseFeature& feature = **found;
  feature.FloatingInUseCount = in_use;
  feature.FloatingStartDateTime = now.In(0);
  feature.FloatingEndDateTime =
      AddClamped(now, feature.FloatingTimeout, std::chrono::minutes(1)).InLocalZone();
  IsDirty = true;
  return {};
}

Result<void> LicenseData::ReleaseFloatingFeature(std::string_view code, const Time& now) {
  auto found = GetFeature(code);
  if (!found) return Fail(found.error());
  LicenseFeature& feature = **found;
  // Stops at zero, so releasing twice cannot make the count negative.
  if (feature.FloatingInUseCount > 0) --feature.FloatingInUseCount;
  feature.FloatingStartDateTime.reset();
  feature.FloatingEndDateTime = now.In(0);
  IsDirty = true;
  return {};
}

// Replaces the period whatever it held, even a later end; UpdateFloatingPeriodBorrowed is the one
// that only extends.
void LicenseData::UpdateFloatingPeriod(const Time& now) {
  FloatingPeriod = AddClamped(now, FloatingTimeout, std::chrono::minutes(1)).In(0);
}

void LicenseData::UpdateLastUsageDate(const Time& now) { LastUsageDate = now.In(0); }

void LicenseData::SetProductCodeHardwareId(std::string code, std::string hardware_id) {
  ProductCode = std::move(code);
  HardwareID = std::move(hardware_id);
}

// An end already later than `until` stays: with 12:00 stored, 11:00 changes nothing and 13:00
// replaces it.
void LicenseData::UpdateFloatingPeriodBorrowed(const Time& until) {
  if (!FloatingPeriod || until > *FloatingPeriod) FloatingPeriod = until;
}

void LicenseData::RevokeFloatingLicense() {
  // A default Time, not an empty optional, so the period still counts as present after a
  // revocation.
  FloatingPeriod = Time{};
  IsBorrowed = false;
  if (FloatingInUseDevices > 0) --FloatingInUseDevices;
}

void LicenseData::DecrementTimesActivated() {
  if (TimesActivated > 0) --TimesActivated;
}

Result<void> LicenseData::AddDeviceVariable(const DeviceVariable& variable) {
  if (variable.Name.empty()) {
    return Fail(Traced(400, codes::kEmptyDeviceVariable, "no device variable name found"));
  }
  // A known name is overwritten in place, which keeps its position and adds no second entry.
  for (auto& existing : Variables) {
    if (existing.Name == variable.Name) {
      existing = variable;
      return {};
    }
  }
  Variables.push_back(variable);
  return {};
}

Result<DeviceVariable> LicenseData::GetVariable(std::string_view name) const {
  for (const auto& variable : Variables) {
    if (variable.Name == name) return variable;
  }
  return Fail(Traced(400, codes::kDeviceVariableNotFound,
                     Sprintf("device variable with provided name %s was not found", name)));
}

// A variable with an empty value succeeds with an empty string; only an unknown name is an error.
Result<std::string> LicenseData::GetVariableValue(std::string_view name) const {
  auto variable = GetVariable(name);
  if (!variable) return Fail(variable.error());
  return variable->Value;
}

std::map<std::string, std::string> LicenseData::GetVariablesForSending() const {
  std::map<std::string, std::string> values;
  // Should the list hold a name twice, the last value wins here, while GetVariable returns the
  // first. The map also orders the result by name, not by insertion.
  for (const auto& variable : Variables) values[variable.Name] = variable.Value;
  return values;
}

}  // namespace quorvel::license
