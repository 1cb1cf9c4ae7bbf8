// The stored rows: one record per table, fields named as the columns' records are.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/time.h"

namespace quorvel::storage {

struct Vendor {
  std::int64_t ID = 0;
  std::string Name;
};

struct Product {
  std::int64_t ID = 0;
  std::string Code;
  std::string Name;
  std::string Version;
  std::string Description;
  Time ReleaseDate;
  Time CreatedAt;
  Time UpdatedAt;
  std::int64_t VendorID = 0;
};

struct License {
  std::int64_t LicenseID = 0;
  std::string Key;
  std::string Username;
  std::string Password;
  Time CreatedAt;
  std::optional<Time> ExpiresAt;
  std::int64_t ProductID = 0;
  std::string VendorCode;
  bool IsFloating = false;
  std::string ConsumptionPeriod;
  bool IsLocalLicense = false;
  std::int64_t VendorID = 0;
  std::string Salt;
  std::string IV;
  std::string Ciphertext;
  std::optional<std::int64_t> BundleLicenseID;
};

struct Feature {
  std::int64_t LicenseID = 0;
  std::string Code;
  std::string FeatureType;
  std::optional<std::string> ConsumptionPeriod;
};

struct FloatingUser {
  std::int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::int64_t LicenseID = 0;
  std::string Product;
  std::int64_t ProductID = 0;
  std::int64_t FloatingAmount = 0;
  Time FloatingEndTime;
  Time CreatedAt;
  Time LastCheck;
  std::int64_t VendorID = 0;
  bool IsBorrowed = false;
};

struct FloatingFeatureUser {
  std::int64_t ID = 0;
  std::int64_t FloatingFeatureID = 0;
  std::string Username;
  std::string Email;
  std::int64_t LicenseID = 0;
  std::string FeatureCode;
  std::string Product;
  std::int64_t FloatingAmount = 0;
  Time FloatingEndTime;
  Time CreatedAt;
  Time LastCheck;
  std::string VendorCode;
  std::int64_t VendorID = 0;
};

struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string Role;
  std::string Password;
  Time CreatedAt;
  Time UpdatedAt;
};

// The installation's own record (one row, id 1): the device identifier it gives the licensing
// service, fixed when the installation first needs it.
struct Installation {
  std::int64_t ID = 0;
  std::string DeviceID;
  Time CreatedAt;
};

// The last run of a scheduled job that must run once per period for all the server instances
// sharing the database (the consumption resets): the period is the local date of the turn.
struct ScheduledRun {
  std::string Job;
  std::string Period;
  Time FinishedAt;
};

// The settings of the connection to the licensing service; the stored row always has ID 1.
using CloudConfig = ::quorvel::CloudConfig;

struct FeatureCodeID {
  std::int64_t ID = 0;
  std::string Code;
  std::vector<FloatingFeatureUser> UsersList;
};

// One recorded seat or metering event (the usage history): a grant, renewal, release, borrow,
// denial or consumption of a licence's seats (Feature empty) or of one feature.
struct UsageEventRow {
  std::int64_t ID = 0;
  std::int64_t AtMicros = 0;  // Unix time in microseconds
  std::int64_t LicenseID = 0;
  std::string Feature;
  std::string Kind;      // grant, renewal, release, borrow, denial, consumption
  std::string Username;  // or its keyed hash (usage.HideUserNames)
  std::string Reason;    // a denial's error code; a release's cause
  std::int64_t Amount = 0;
  std::int64_t InUse = 0;  // seats in use after a grant, as admission counted them
};

// The figures of one licence's seats (Feature empty) or one feature over one hour.
struct UsageHourRow {
  std::int64_t LicenseID = 0;
  std::string Feature;
  std::int64_t HourStart = 0;  // Unix time in seconds, a whole UTC hour
  std::int64_t PeakInUse = 0;
  std::int64_t Grants = 0;
  std::int64_t Denials = 0;
  std::int64_t Consumption = 0;
};

// The JSON forms that reach clients (keys in field order).
nlohmann::ordered_json ToJson(const FloatingUser& user);
nlohmann::ordered_json ToJson(const FloatingFeatureUser& user);
nlohmann::ordered_json ToJson(const FeatureCodeID& group);

}  // namespace quorvel::storage
