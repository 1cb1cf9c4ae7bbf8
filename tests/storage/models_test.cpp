// What clients see of the lease rows: keys in order, types, an omitted zero id, times in RFC 3339
// with their written offset, and a feature's group with its users.
#include "storage/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvel::storage {
namespace {

// A text that does not parse is recorded as a failure that lets the test go on, and Time{} stands
// in for the result. The offset in the text has to survive parsing, because the expected JSON ends
// in +02:00, not in the same instant written in UTC.
Time At(std::string_view text) {
  auto time = ParseRFC3339(text);
  EXPECT_TRUE(time) << text;
  return time ? *time : Time{};
}

// The id is the one thing that varies. Passing 0 gives a lease that has not been stored, whose
// JSON must leave the id key out.
FloatingUser Lease(std::int64_t id) {
  return {.ID = id,
          .Username = "ann",
          .Email = "ann@example.com",
          .LicenseID = 7,
          .Product = "prod",
          .ProductID = 3,
          .FloatingAmount = 2,
          .FloatingEndTime = At("2025-06-10T14:30:00+02:00"),
          .CreatedAt = At("2025-06-10T12:00:00.5Z"),
          .LastCheck = At("2025-06-10T12:00:00Z"),
          .VendorID = 9,
          .IsBorrowed = true};
}

// The empty email, the unset CreatedAt and the zero VendorID are deliberate inputs: each must
// still be written, as "", "0001-01-01T00:00:00Z" and 0. An id of 5 is set but does not appear in
// the expected text.
FloatingFeatureUser FeatureLease(std::string username) {
  return {.ID = 5,
          .FloatingFeatureID = 11,
          .Username = std::move(username),
          .Email = "",
          .LicenseID = 7,
          .FeatureCode = "abc",
          .Product = "prod",
          .FloatingAmount = 1,
          .FloatingEndTime = At("2025-06-10T12:10:00Z"),
          .CreatedAt = Time{},
          .LastCheck = At("2025-06-10T12:00:00Z"),
          .VendorCode = "acme",
          .VendorID = 0};
}

// The one %s is the place of the user name. Key order matters here, since the text is compared as
// a whole.
constexpr const char* kFeatureLease =
    R"({"feature_id":11,"username":"%s","email":"","license_id":7,"feature":"abc",)"
    R"("product":"prod","floating_amount":1,"floating_end_time":"2025-06-10T12:10:00Z",)"
    R"("created_at":"0001-01-01T00:00:00Z","last_check":"2025-06-10T12:00:00Z",)"
    R"("vendor_code":"acme","vendor_id":0})";

// The name goes in without JSON escaping, so pass one that needs none.
std::string FeatureLeaseText(const std::string& username) {
  std::string text = kFeatureLease;
  return text.replace(text.find("%s"), 2, username);
}

// Comparing the dumped text rather than parsed objects makes a reordered, renamed or extra key
// fail.
TEST(LeaseJson, WritesEveryFieldInOrder) {
  struct Case {
    const char* what;
    std::function<nlohmann::ordered_json()> make;
    std::string expected;
  };
  const Case cases[] = {
      {"a lease", [] { return ToJson(Lease(4)); },
       R"({"id":4,"username":"ann","email":"ann@example.com","license_id":7,"product":"prod",)"
       R"("product_id":3,"floating_amount":2,"floating_end_time":"2025-06-10T14:30:00+02:00",)"
       R"("created_at":"2025-06-10T12:00:00.5Z","last_check":"2025-06-10T12:00:00Z",)"
       R"("vendor_id":9,"is_borrowed":true})"},
      {"a lease not stored yet has no id", [] { return ToJson(Lease(0)); },
       R"({"username":"ann","email":"ann@example.com","license_id":7,"product":"prod",)"
       R"("product_id":3,"floating_amount":2,"floating_end_time":"2025-06-10T14:30:00+02:00",)"
       R"("created_at":"2025-06-10T12:00:00.5Z","last_check":"2025-06-10T12:00:00Z",)"
       R"("vendor_id":9,"is_borrowed":true})"},
      {"a feature lease", [] { return ToJson(FeatureLease("bob")); }, FeatureLeaseText("bob")},
      {"a feature without users",
       [] { return ToJson(FeatureCodeID{.ID = 11, .Code = "abc", .UsersList = {}}); },
       R"({"feature_id":11,"feature_code":"abc","users_list":[]})"},
      {"a feature's users in order",
       [] {
         // "bob" stands before "ann" so that a list sorted by name would fail.
         return ToJson(FeatureCodeID{
             .ID = 11, .Code = "abc", .UsersList = {FeatureLease("bob"), FeatureLease("ann")}});
       },
       R"({"feature_id":11,"feature_code":"abc","users_list":[)" + FeatureLeaseText("bob") + "," +
           FeatureLeaseText("ann") + "]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.make().dump(), c.expected) << c.what;
}

}  // namespace
}  // namespace quorvel::storage
