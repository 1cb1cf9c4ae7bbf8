#include "storage/models.h"

namespace quorvel::storage {

nlohmann::ordered_json ToJson(const FloatingUser& user) {
  nlohmann::ordered_json json;
  if (user.ID != 0) json["id"] = user.ID;
  json["username"] = user.Username;
  json["email"] = user.Email;
  json["license_id"] = user.LicenseID;
  json["product"] = user.Product;
  json["product_id"] = user.ProductID;
  json["floating_amount"] = user.FloatingAmount;
  json["floating_end_time"] = FormatRFC3339(user.FloatingEndTime);
  json["created_at"] = FormatRFC3339(user.CreatedAt);
  json["last_check"] = FormatRFC3339(user.LastCheck);
  json["vendor_id"] = user.VendorID;
  json["is_borrowed"] = user.IsBorrowed;
  return json;
}

nlohmann::ordered_json ToJson(const FloatingFeatureUser& user) {
  nlohmann::ordered_json json;
  json["feature_id"] = user.FloatingFeatureID;
  json["username"] = user.Username;
  json["email"] = user.Email;
  json["license_id"] = user.LicenseID;
  json["feature"] = user.FeatureCode;
  json["product"] = user.Product;
  json["floating_amount"] = user.FloatingAmount;
  json["floating_end_time"] = FormatRFC3339(user.FloatingEndTime);
  json["created_at"] = FormatRFC3339(user.CreatedAt);
  json["last_check"] = FormatRFC3339(user.LastCheck);
  json["vendor_code"] = user.VendorCode;
  json["vendor_id"] = user.VendorID;
  return json;
}

nlohmann::ordered_json ToJson(const FeatureCodeID& group) {
  nlohmann::ordered_json json;
  json["feature_id"] = group.ID;
  json["feature_code"] = group.Code;
  auto users = nlohmann::ordered_json::array();
  for (const auto& user : group.UsersList) users.push_back(ToJson(user));
  json["users_list"] = users;
  return json;
}

}  // namespace quorvel::storage
