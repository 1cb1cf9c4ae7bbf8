// Each stored record is described once, by the list of its columns in table order: the column's
// name, the member that holds it and the column's flags. The same description gives the table's
// columns (schema.cpp), reads a result row into the record and lists the values a statement binds,
// so the three can never disagree on order or type.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "storage/database.h"
#include "storage/dialect.h"
#include "storage/models.h"

namespace quorvel::storage {

// What a column declares beyond the type its member implies (integer, text, boolean or time;
// an optional member is a column that may hold NULL).
enum ColumnFlags : unsigned {
  kPlainColumn = 0,
  kNotNull = 1u << 0,
  kPrimaryKey = 1u << 1,  // part of the primary key; never NULL
  kAutoId = 1u << 2,      // the primary key, numbered by the database
  kVarchar512 = 1u << 3,  // text of at most 512 characters (indexed user names, feature codes)
};

template <typename Record, typename T>
concept RecordOf = std::same_as<std::remove_const_t<Record>, T>;

void Describe(RecordOf<Vendor> auto& r, auto& column) {
  column("id", r.ID, kPrimaryKey);
  column("name", r.Name);
}

void Describe(RecordOf<Product> auto& r, auto& column) {
  column("id", r.ID, kPrimaryKey);
  column("code", r.Code);
  column("name", r.Name);
  column("version", r.Version);
  column("description", r.Description);
  column("release_date", r.ReleaseDate);
  column("created_at", r.CreatedAt);
  column("updated_at", r.UpdatedAt);
  column("vendor_id", r.VendorID);
}

void Describe(RecordOf<License> auto& r, auto& column) {
  column("license_id", r.LicenseID, kPrimaryKey);
  column("key", r.Key);
  column("username", r.Username);
  column("password", r.Password);
  column("created_at", r.CreatedAt);
  column("expires_at", r.ExpiresAt);
  column("product_id", r.ProductID, kNotNull);
  column("vendor_code", r.VendorCode);
  column("is_floating", r.IsFloating);
  column("consumption_period", r.ConsumptionPeriod);
  column("is_local_license", r.IsLocalLicense);
  column("vendor_id", r.VendorID, kNotNull);
  column("salt", r.Salt);
  column("iv", r.IV);
  column("ciphertext", r.Ciphertext);
  column("bundle_license_id", r.BundleLicenseID);
}

void Describe(RecordOf<User> auto& r, auto& column) {
  column("id", r.ID, kAutoId);
  column("username", r.Username, kNotNull);
  column("role", r.Role, kNotNull);
  column("password", r.Password, kNotNull);
  column("created_at", r.CreatedAt);
  column("updated_at", r.UpdatedAt);
}

void Describe(RecordOf<FloatingUser> auto& r, auto& column) {
  column("id", r.ID, kAutoId);
  column("username", r.Username, kNotNull | kVarchar512);
  column("email", r.Email);
  column("license_id", r.LicenseID, kNotNull);
  column("product", r.Product);
  column("product_id", r.ProductID);
  column("floating_amount", r.FloatingAmount);
  column("floating_end_time", r.FloatingEndTime, kNotNull);
  column("created_at", r.CreatedAt);
  column("last_check", r.LastCheck);
  column("vendor_id", r.VendorID);
  column("is_borrowed", r.IsBorrowed);
}

void Describe(RecordOf<FloatingFeatureUser> auto& r, auto& column) {
  column("id", r.ID, kAutoId);
  column("floating_feature_id", r.FloatingFeatureID);
  column("username", r.Username, kVarchar512);
  column("email", r.Email);
  column("license_id", r.LicenseID);
  column("feature_code", r.FeatureCode, kNotNull | kVarchar512);
  column("product", r.Product);
  column("floating_amount", r.FloatingAmount);
  column("floating_end_time", r.FloatingEndTime);
  column("created_at", r.CreatedAt);
  column("last_check", r.LastCheck);
  column("vendor_code", r.VendorCode);
  column("vendor_id", r.VendorID);
}

void Describe(RecordOf<UsageEventRow> auto& r, auto& column) {
  column("id", r.ID, kAutoId);
  column("at_us", r.AtMicros, kNotNull);
  column("license_id", r.LicenseID, kNotNull);
  column("feature", r.Feature, kNotNull | kVarchar512);
  column("kind", r.Kind, kNotNull);
  column("username", r.Username, kVarchar512);
  column("reason", r.Reason);
  column("amount", r.Amount);
  column("in_use", r.InUse);
}

void Describe(RecordOf<UsageHourRow> auto& r, auto& column) {
  column("license_id", r.LicenseID, kPrimaryKey);
  column("feature", r.Feature, kPrimaryKey | kVarchar512);
  column("hour_start", r.HourStart, kPrimaryKey);
  column("peak_in_use", r.PeakInUse, kNotNull);
  column("grants", r.Grants, kNotNull);
  column("denials", r.Denials, kNotNull);
  column("consumption", r.Consumption, kNotNull);
}

void Describe(RecordOf<CloudConfig> auto& r, auto& column) {
  column("id", r.ID, kPrimaryKey);
  column("base_url", r.BaseURL);
  column("api_key", r.APIKey);
  column("shared_key", r.SharedKey);
  column("client_id", r.ClientId);
  column("client_secret", r.ClientSecret);
  column("use_oauth", r.UseOAuth);
  column("api_prefix", r.APIPrefix);
  column("sync_interval_minutes", r.SyncIntervalMinutes);
  column("sync_interval_hours", r.SyncIntervalHours);
  column("disable_sync", r.DisableSync);
  column("management_api_key", r.ManagementAPIKey);
  column("management_url", r.ManagementURL);
}

void Describe(RecordOf<Installation> auto& r, auto& column) {
  column("id", r.ID, kPrimaryKey);
  column("device_id", r.DeviceID, kNotNull);
  column("created_at", r.CreatedAt);
}

void Describe(RecordOf<ScheduledRun> auto& r, auto& column) {
  column("job", r.Job, kPrimaryKey | kVarchar512);
  column("period", r.Period, kNotNull);
  column("finished_at", r.FinishedAt);
}

void Describe(RecordOf<Feature> auto& r, auto& column) {
  column("license_id", r.LicenseID, kPrimaryKey);
  column("code", r.Code, kPrimaryKey);
  column("feature_type", r.FeatureType);
  column("consumption_period", r.ConsumptionPeriod);
}

namespace record_detail {

template <typename T>
struct Unwrapped {
  using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

template <typename Member>
constexpr ColumnType TypeOf() {
  using T = typename Unwrapped<Member>::type;
  if constexpr (std::same_as<T, std::int64_t>) {
    return ColumnType::kInteger;
  } else if constexpr (std::same_as<T, std::string>) {
    return ColumnType::kText;
  } else if constexpr (std::same_as<T, bool>) {
    return ColumnType::kBoolean;
  } else {
    static_assert(std::same_as<T, Time>, "a stored member is an integer, text, boolean or time");
    return ColumnType::kTime;
  }
}

// Reads column `i` of `row` into `member`; NULL reads as the empty value, or as nullopt for an
// optional member.
inline Result<void> Read(const Row& row, std::size_t i, std::int64_t& member) {
  auto value = row.Int(i);
  if (!value) return Fail(value.error());
  member = *value;
  return {};
}
inline Result<void> Read(const Row& row, std::size_t i, std::string& member) {
  member = row.Text(i);
  return {};
}
inline Result<void> Read(const Row& row, std::size_t i, bool& member) {
  auto value = row.Bool(i);
  if (!value) return Fail(value.error());
  member = *value;
  return {};
}
inline Result<void> Read(const Row& row, std::size_t i, Time& member) {
  auto value = row.TimeAt(i);
  if (!value) return Fail(value.error());
  member = *value;
  return {};
}
// An empty time text also reads as no time.
inline Result<void> Read(const Row& row, std::size_t i, std::optional<Time>& member) {
  auto value = row.OptionalTime(i);
  if (!value) return Fail(value.error());
  member = *value;
  return {};
}
template <typename T>
Result<void> Read(const Row& row, std::size_t i, std::optional<T>& member) {
  if (row.IsNull(i)) {
    member.reset();
    return {};
  }
  T value{};
  if (auto read = Read(row, i, value); !read) return read;
  member = std::move(value);
  return {};
}

template <typename T>
Value ToValue(const T& member) {
  return Value(member);
}
template <typename T>
Value ToValue(const std::optional<T>& member) {
  return member ? Value(*member) : Value(Null{});
}

}  // namespace record_detail

// The columns of the record's table, in order.
template <typename T>
std::vector<ColumnDef> ColumnsOf() {
  const T record{};
  std::vector<ColumnDef> columns;
  auto column = [&columns](std::string_view name, const auto& member,
                           unsigned flags = kPlainColumn) {
    using Member = std::remove_cvref_t<decltype(member)>;
    const bool key = (flags & (kPrimaryKey | kAutoId)) != 0;
    columns.push_back({.name = std::string(name),
                       .type = (flags & kVarchar512) != 0 ? ColumnType::kText512
                                                          : record_detail::TypeOf<Member>(),
                       .not_null = key || (flags & kNotNull) != 0,
                       .primary_key = key,
                       .auto_increment = (flags & kAutoId) != 0});
  };
  Describe(record, column);
  return columns;
}

// One result row whose columns are the table's, in order. The first value that does not parse as
// its member's type is the error.
template <typename T>
Result<T> ReadRecord(const Row& row) {
  T record{};
  std::size_t i = 0;
  std::optional<Error> error;
  auto column = [&](std::string_view, auto& member, unsigned = kPlainColumn) {
    auto read = record_detail::Read(row, i++, member);
    if (!read && !error) error = read.error();
  };
  Describe(record, column);
  if (error) return Fail(*error);
  return record;
}

// Every row of a result, read as above; one unreadable row fails the whole list.
template <typename T>
Result<std::vector<T>> ReadRecords(const ResultSet& result) {
  std::vector<T> records;
  records.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    auto record = ReadRecord<T>(row);
    if (!record) return Fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

// The record's values in column order, as a statement over all the table's columns binds them.
template <typename T>
std::vector<Value> ValuesOf(const T& record) {
  std::vector<Value> values;
  auto column = [&values](std::string_view, const auto& member, unsigned = kPlainColumn) {
    values.push_back(record_detail::ToValue(member));
  };
  Describe(record, column);
  return values;
}

}  // namespace quorvel::storage
