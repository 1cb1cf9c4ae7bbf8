/*
 * Turns lease rows into the JSON that clients receive. Each ToJson wraps its row in a view and
 * hands it to the codec, which uses the Describe overload for that view; the field calls there set
 * the key names and their order. The views hold references, so the row must stay alive until
 * encoding is done.
 */
#include "storage/models.h"

#include <vector>

#include "base/json_fields.h"

namespace quorvel::storage {
namespace {

// What clients see of the lease rows: views on a row that the field-list codec writes. (The rows'
// own Describe lists their columns.)
struct FloatingUserView {
  const FloatingUser& user;
};
struct FeatureUserView {
  const FloatingFeatureUser& user;
};
struct FeatureGroupView {
  const FeatureCodeID& group;
  std::vector<FeatureUserView> users;
};

void Describe(json_fields::RecordOf<FloatingUserView> auto& view, auto& field) {
  const FloatingUser& r = view.user;
  // An empty id is left out of the output rather than written as zero.
  field("id", r.ID, json_fields::kOmitEmpty);
  field("username", r.Username);
  field("email", r.Email);
  field("license_id", r.LicenseID);
  field("product", r.Product);
  field("product_id", r.ProductID);
  field("floating_amount", r.FloatingAmount);
  field("floating_end_time", r.FloatingEndTime);
  field("created_at", r.CreatedAt);
  field("last_check", r.LastCheck);
  field("vendor_id", r.VendorID);
  field("is_borrowed", r.IsBorrowed);
}

void Describe(json_fields::RecordOf<FeatureUserView> auto& view, auto& field) {
  const FloatingFeatureUser& r = view.user;
  // This is the FloatingFeatureID; the lease row's own ID is not sent to clients.
  field("feature_id", r.FloatingFeatureID);
  field("username", r.Username);
  field("email", r.Email);
  field("license_id", r.LicenseID);
  field("feature", r.FeatureCode);
  field("product", r.Product);
  field("floating_amount", r.FloatingAmount);
  field("floating_end_time", r.FloatingEndTime);
  field("created_at", r.CreatedAt);
  field("last_check", r.LastCheck);
  field("vendor_code", r.VendorCode);
  field("vendor_id", r.VendorID);
}

// The key names and their order are part of what clients see, so renaming a struct member must not
// change them.
void Describe(json_fields::RecordOf<FeatureGroupView> auto& view, auto& field) {
  field("feature_id", view.group.ID);
  field("feature_code", view.group.Code);
  field("users_list", view.users);
}

}  // namespace

nlohmann::ordered_json ToJson(const FloatingUser& user) {
  return json_fields::Encode(FloatingUserView{user});
}

nlohmann::ordered_json ToJson(const FloatingFeatureUser& user) {
  return json_fields::Encode(FeatureUserView{user});
}

nlohmann::ordered_json ToJson(const FeatureCodeID& group) {
  FeatureGroupView view{.group = group, .users = {}};
  view.users.reserve(group.UsersList.size());
  // Each lease is wrapped so that it is written with the client's keys, not with the column list
  // of the row's own Describe.
  for (const auto& user : group.UsersList) view.users.push_back(FeatureUserView{user});
  return json_fields::Encode(view);
}

}  // namespace quorvel::storage
