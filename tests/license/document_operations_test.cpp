// The operations that change a licence document in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "license/license_data.h"

namespace quorvel::license {
namespace {

// Exercises the LicenseData operations that count consumption, occupy floating seats, move the
// floating period and keep device variables, with no service answer involved. An accepted
// consumption is added to LocalConsumptions and sets IsDirty; a refused one returns an error and
// changes neither. The caller passes in the time, so expected ends can be worked out exactly.
// Values at the ends of the 64-bit range show that sums and time spans stop at a limit and do not
// wrap.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Leaves the overage, unlimited and negative switches at their defaults; the refused cases rely on
// these being off.
LicenseData Metered(std::int64_t max, std::int64_t total, std::int64_t local) {
  LicenseData data;
  data.LicenseType = "consumption";
  data.ProductCode = "prod";
  data.MaxConsumptions = max;
  data.TotalConsumptions = total;
  data.LocalConsumptions = local;
  return data;
}

TEST(DocumentOperations, LicenceConsumptionRule) {
  struct Case {
    const char* name;
    LicenseData data;
    std::int64_t amount;
    const char* refused;  // the code, or null when accepted
    std::int64_t local_after;
  };
  auto overages = Metered(10, 8, 0);
  overages.AllowOverages = true;
  overages.MaxOverages = 5;
  auto unlimited = Metered(0, 0, 0);
  unlimited.AllowUnlimitedConsumptions = true;
  auto negatives = Metered(10, 0, 0);
  negatives.AllowNegativeConsumptions = true;
  auto subscription = Metered(10, 0, 0);
  subscription.LicenseType = "subscription";
  // kMax - 5 plus 10 does not fit in 64 bits. The sum stops at kMax, which is over the limit of
  // 10, while the unlimited variant accepts it and stores kMax.
  auto near_max = Metered(10, 0, kMax - 5);
  auto near_max_unlimited = near_max;
  near_max_unlimited.AllowUnlimitedConsumptions = true;
  // A total of kMax plus 1 must be refused even though the limit is kMax too. A sum merely held at
  // kMax would equal the limit and pass.
  auto huge_total = Metered(kMax, kMax, 0);
  // Reaching the limit is allowed: 8 + 2 = 10 passes and 8 + 3 = 11 does not. With 5 overages the
  // limit is 15, so 8 + 7 passes and 8 + 8 fails.
  Case cases[] = {
      {"fits exactly", Metered(10, 8, 0), 2, nullptr, 2},
      {"one too many", Metered(10, 8, 0), 3, "license_not_enough_consumptions", 0},
      {"overages extend the limit", overages, 7, nullptr, 7},
      {"beyond the overages", overages, 8, "license_not_enough_consumptions", 0},
      {"unlimited", unlimited, 1000000, nullptr, 1000000},
      {"negative refused", Metered(10, 0, 0), -1, "negative_consumptions_not_allowed", 0},
      {"negative allowed", negatives, -1, nullptr, -1},
      {"zero passes the checks", Metered(10, 10, 0), 0, nullptr, 0},
      {"not a consumption licence", subscription, 1, "license_not_consumption", 0},
      {"saturates, then over the limit", near_max, 10, "license_not_enough_consumptions", kMax - 5},
      {"saturates when unlimited", near_max_unlimited, 10, nullptr, kMax},
      {"sum beyond the range exceeds the limit", huge_total, 1, "license_not_enough_consumptions",
       0},
  };
  for (auto& c : cases) {
    std::int64_t before = c.data.LocalConsumptions;
    auto result = c.data.UpdateConsumption(c.amount);
    if (c.refused == nullptr) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
      EXPECT_EQ(c.data.LocalConsumptions, c.local_after) << c.name;
      // This holds for the amount 0 as well: an accepted call marks the document even when nothing
      // was added.
      EXPECT_TRUE(c.data.IsDirty) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Code(), c.refused) << c.name;
      EXPECT_EQ(c.data.LocalConsumptions, before) << c.name;
      EXPECT_FALSE(c.data.IsDirty) << c.name;
    }
  }
}

TEST(DocumentOperations, ErrorsCarryTheirDetails) {
  auto subscription = Metered(10, 0, 0);
  subscription.LicenseType = "subscription";
  auto error = subscription.UpdateConsumption(1).error();
  EXPECT_EQ(error.Status(), 404);
  EXPECT_EQ(error.Details(), (nlohmann::json{{"code", "prod"}}));
  error = Metered(10, 0, 0).UpdateConsumption(-1).error();
  EXPECT_EQ(error.Status(), 403);
  // The product code is filed under feature_code here but under code in the error above, so
  // readers of the details must know both keys.
  EXPECT_EQ(error.Details(), (nlohmann::json{{"feature_code", "prod"}}));
  // There is no feature list at all here; the lookup must answer with an error and not touch the
  // empty optional.
  LicenseData empty;
  error = empty.UpdateFeatureConsumption("f", 1).error();
  EXPECT_EQ(error.Code(), "feature_not_found");
  EXPECT_EQ(error.Details(), (nlohmann::json{{"code", "f"}}));
}

TEST(DocumentOperations, FeatureConsumptionAndFloatingSeats) {
  LicenseData data;
  data.LicenseFeatures.emplace();
  // The test keeps its own pointers to the two features, so changes made through the document are
  // visible in them.
  auto meter = std::make_shared<LicenseFeature>();
  meter->Code = "meter";
  meter->FeatureType = "consumption";
  meter->MaxConsumption = 3;
  meter->AllowOverages = true;
  meter->MaxOverages = 1;
  auto seat = std::make_shared<LicenseFeature>();
  seat->Code = "seat";
  seat->FloatingTimeout = 15;
  data.LicenseFeatures->push_back(meter);
  data.LicenseFeatures->push_back(seat);

  // The limit is 3 plus 1 overage, so 4 fits exactly and one more is refused.
  EXPECT_TRUE(data.UpdateFeatureConsumption("meter", 4).has_value());
  EXPECT_EQ(meter->LocalConsumptions, 4);
  auto refused = data.UpdateFeatureConsumption("meter", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), "feature_not_enough_consumptions");
  EXPECT_EQ(refused.error().Details(), (nlohmann::json{{"feature_code", "meter"}}));
  EXPECT_EQ(data.UpdateFeatureConsumption("seat", 1).error().Code(), "feature_not_consumption");
  EXPECT_EQ(data.UpdateFeatureConsumption("METER", 1).error().Code(), "feature_not_found");

  Time now = *ParseRFC3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(data.RegisterFloatingFeature("seat", 3, now).has_value());
  EXPECT_EQ(seat->FloatingInUseCount, 3);
  EXPECT_EQ(seat->FloatingStartDateTime, now);
  EXPECT_EQ(seat->FloatingEndDateTime, now.Add(std::chrono::minutes(15)));
  Time later = now.Add(std::chrono::minutes(1));
  // Three seats are taken and four releases made. The extra one still succeeds, and the period
  // ends at the time of release, not at the timeout.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(data.ReleaseFloatingFeature("seat", later));
  EXPECT_EQ(seat->FloatingInUseCount, 0);  // never below 0
  EXPECT_FALSE(seat->FloatingStartDateTime.has_value());
  EXPECT_EQ(seat->FloatingEndDateTime, later);
  EXPECT_FALSE(data.RegisterFloatingFeature("none", 1, now).has_value());
}

TEST(DocumentOperations, PeriodsVariablesAndCounters) {
  LicenseData data;
  data.FloatingTimeout = 30;
  Time now = *ParseRFC3339("2026-03-01T10:00:00+02:00");
  data.UpdateFloatingPeriod(now);
  EXPECT_EQ(data.FloatingPeriod, now.Add(std::chrono::minutes(30)));
  // The time passed in has the offset +02:00, but the period is stored in UTC.
  EXPECT_EQ(data.FloatingPeriod->offset_seconds, 0);
  data.UpdateFloatingPeriodBorrowed(now);  // earlier: no change
  EXPECT_EQ(data.FloatingPeriod, now.Add(std::chrono::minutes(30)));
  data.UpdateFloatingPeriodBorrowed(now.Add(std::chrono::hours(2)));
  EXPECT_EQ(data.FloatingPeriod, now.Add(std::chrono::hours(2)));
  // With no device in use, revoking must not bring the count to -1.
  data.FloatingInUseDevices = 0;
  data.IsBorrowed = true;
  data.RevokeFloatingLicense();
  // Revoking sets the period to the zero time and does not empty the optional, so has_value alone
  // does not tell whether a seat is held.
  EXPECT_TRUE(data.FloatingPeriod->IsZero());
  EXPECT_FALSE(data.IsBorrowed);
  EXPECT_EQ(data.FloatingInUseDevices, 0);
  data.DecrementTimesActivated();
  EXPECT_EQ(data.TimesActivated, 0);

  EXPECT_EQ(data.AddDeviceVariable(DeviceVariable{}).error().Code(), "empty_device_variable");
  ASSERT_TRUE(data.AddDeviceVariable(DeviceVariable{.Name = "os", .Value = "linux"}));
  ASSERT_TRUE(data.AddDeviceVariable(DeviceVariable{.Name = "cpu", .Value = "x86"}));
  ASSERT_TRUE(data.AddDeviceVariable(DeviceVariable{.Name = "os", .Value = "bsd"}));
  ASSERT_EQ(data.Variables.size(), 2u);
  // A variable whose name exists is replaced in place: "os" keeps the first position and the list
  // does not grow.
  EXPECT_EQ(data.Variables[0].Value, "bsd");
  EXPECT_EQ(data.GetVariableValue("os").value(), "bsd");
  EXPECT_EQ(data.GetVariable("gpu").error().Text(),
            "device variable with provided name gpu was not found");
  EXPECT_EQ(data.GetVariablesForSending(),
            (std::map<std::string, std::string>{{"os", "bsd"}, {"cpu", "x86"}}));
}

TEST(DocumentOperations, TimeCountsFromDocumentsNeverOverflow) {
  LicenseData data;
  data.FloatingTimeout = kMax;
  Time now = *ParseRFC3339("2026-03-01T10:00:00Z");
  data.UpdateFloatingPeriod(now);
  // So many minutes stop at the end of the year 9999, the last that RFC 3339's four digits can
  // express; the most negative count below gives the zero time.
  EXPECT_EQ(FormatRFC3339(*data.FloatingPeriod), "9999-12-31T23:59:59.999999999Z");
  data.FloatingTimeout = std::numeric_limits<std::int64_t>::min();
  data.UpdateFloatingPeriod(now);
  EXPECT_TRUE(data.FloatingPeriod->IsZero());
}

}  // namespace
}  // namespace quorvel::license
