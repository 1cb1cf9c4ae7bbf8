/*
 * Pins the reading of times such as "Tue Mar 05 2024 14:07:09 GMT+0100" and their writing as RFC
 * 3339, both from raw JSON text and from parsed values. Input in another form must give an error
 * that begins with the same prefix.
 */
#include "license/service_time.h"

#include <gtest/gtest.h>

namespace quorvel::license {
namespace {

TEST(CustomTimeJson, ReadsBothDayFormsAndWritesRFC3339) {
  struct Case {
    const char* raw;
    const char* written;
  } cases[] = {
      {R"("Tue Mar 05 2024 14:07:09 GMT+0100")", R"("2024-03-05T14:07:09+01:00")"},
      {R"("Tue Mar 5 2024 14:07:09 GMT+0100")", R"("2024-03-05T14:07:09+01:00")"},
      {R"("Sun Mar 17 2024 23:59:59 GMT-0530")", R"("2024-03-17T23:59:59-05:30")"},
      {R"("Thu Feb 29 2024 00:00:00 GMT+0000")", R"("2024-02-29T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    auto time = UnmarshalCustomTime(c.raw);
    ASSERT_TRUE(time.has_value()) << c.raw << ": " << time.error().Text();
    EXPECT_EQ(MarshalCustomTime(*time), c.written);
  }
  auto from_value = CustomTimeFromJson(nlohmann::json("Tue Mar 5 2024 14:07:09 GMT+0100"));
  ASSERT_TRUE(from_value.has_value());
  // 14:07:09 at +01:00 is the instant 13:07:09Z, and the comparison goes by the instant; the next
  // check shows that the offset was kept all the same.
  EXPECT_EQ(*from_value, *ParseRFC3339("2024-03-05T13:07:09Z"));
  EXPECT_EQ(CustomTimeToJson(*from_value), "2024-03-05T14:07:09+01:00");
}

TEST(CustomTimeJson, EverythingElseFailsWithTheParseMessage) {
  // The first and last characters are cut off as if they were quotes, so the JSON text null
  // reaches the parser as "ul".
  EXPECT_EQ(CustomTimeFromJson(nlohmann::json(nullptr)).error().Text(),
            R"(failed to parse time: parsing time "ul": expected a weekday such as "Tue")");
  // The first two texts are too short to lose a quote at each end and must still fail in the
  // ordinary way.
  for (const char* raw : {
           "",
           "\"",
           "12",
           R"("")",
           R"("Tue Mar 005 2024 14:07:09 GMT+0100")",
           R"("Tue Mar 05 24 14:07:09 GMT+0100")",
           R"("Tue Feb 30 2024 14:07:09 GMT+0100")",
           R"("Tue Mar 05 2024 24:07:09 GMT+0100")",
           R"("Tue Mar 05 2024 14:07:09 +0100")",
           R"("Tue Mar 05 2024 14:07:09 GMT+01:00")",
           R"x("Tue Mar 05 2024 14:07:09 GMT+0100 (CET)")x",
           R"("Tue Mar 05 2024 14:07 GMT+0100")",
           R"("Xyz Mar 05 2024 14:07:09 GMT+0100")",
           R"("2024-03-05T14:07:09Z")",
       }) {
    auto time = UnmarshalCustomTime(raw);
    ASSERT_FALSE(time.has_value()) << raw;
    EXPECT_TRUE(time.error().Text().starts_with("failed to parse time: parsing time "))
        << time.error().Text();
  }
  EXPECT_FALSE(CustomTimeFromJson(nlohmann::json(20240305)).has_value());
}

}  // namespace
}  // namespace quorvel::license
