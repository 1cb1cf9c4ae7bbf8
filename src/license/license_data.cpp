#include "license/license_data.h"

#include <array>
#include <concepts>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>

namespace quorvel::license {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Marks a field that is left out of the JSON when it holds its empty value.
struct OmitEmpty {};
constexpr OmitEmpty kOmitEmpty;

// Nesting allowed in a document (records, lists and metadata values together). Documents come
// from the licensing service and from uploaded files; a bound keeps a hostile one from exhausting
// the stack of the recursive reader and writer.
constexpr int kMaxDepth = 1000;

// Each record is described once, by the list of its fields in JSON order. The same description
// drives writing (a const record and a Writer) and reading (a mutable record and a Reader).
template <typename Record, typename T>
concept RecordOf = std::same_as<std::remove_const_t<Record>, T>;

void Describe(RecordOf<CustomField> auto& r, auto& field) {
  field("name", r.Name);
  field("data_type", r.DataType);
  field("value", r.Value);
}

void Describe(RecordOf<CustomerAccount> auto& r, auto& field) {
  field("code", r.Code);
  field("id", r.Id);
  field("name", r.Name);
}

void Describe(RecordOf<Company> auto& r, auto& field) { field("id", r.ID); }

void Describe(RecordOf<Customer> auto& r, auto& field) {
  field("email", r.Email);
  field("first_name", r.FirstName);
  field("last_name", r.LastName);
  field("company_name", r.CompanyName);
  field("phone", r.Phone);
  field("reference", r.Reference);
  field("address", r.Address);
  field("postcode", r.Postcode);
  field("city", r.City);
  field("country", r.Country);
  field("state", r.State);
  field("customer_account", r.CustomerAccount, kOmitEmpty);
  field("metadata", r.Metadata);
}

void Describe(RecordOf<ProductDetails> auto& r, auto& field) {
  field("product_id", r.ProductId);
  field("product_name", r.ProductName);
  field("short_code", r.ShortCode);
  field("authorization_method", r.AuthorizationMethod);
  field("metadata", r.Metadata);
  field("company_id", r.CompanyId);
  field("trial_days", r.TrialDays, kOmitEmpty);
  field("allow_overages", r.AllowOverages, kOmitEmpty);
  field("max_overages", r.MaxOverages, kOmitEmpty);
  field("prevent_vm", r.PreventVM, kOmitEmpty);
  field("floating_timeout", r.FloatingTimeout, kOmitEmpty);
  field("validity_period", r.ValidityPeriod, kOmitEmpty);  // empty = absent for an optional
}

void Describe(RecordOf<User> auto& r, auto& field) {
  field("id", r.Id);
  field("email", r.Email);
  field("is_active", r.IsActive, kOmitEmpty);
  field("first_name", r.FirstName);
  field("last_name", r.LastName);
  field("phone_number", r.PhoneNumber);
  field("is_initial_password", r.IsInitialPassword);
  field("initial_password", r.InitialPassword, kOmitEmpty);
  field("license_id", r.LicenseId, kOmitEmpty);
  field("order_store_id", r.OrderStoreId, kOmitEmpty);
  field("order_id", r.OrderId, kOmitEmpty);
  field("max_activations", r.MaxActivations);
  field("allow_unlimited_activations", r.AllowUnlimitedActivations);
  field("total_activations", r.TotalActivations);
}

void Describe(RecordOf<InstallationFileResponse> auto& r, auto& field) {
  field("id", r.ID, kOmitEmpty);
  field("installation_file", r.InstallationFileUrl, kOmitEmpty);
  field("full_link", r.InstallationFileFullLink, kOmitEmpty);
  field("version", r.Version, kOmitEmpty);
  field("requires_version", r.RequiresVersion, kOmitEmpty);
  field("hash_md_5", r.HashMd5, kOmitEmpty);
  field("release_date", r.ReleaseDate, kOmitEmpty);
  field("environment", r.Environment, kOmitEmpty);
  field("eula_link", r.InstallationFileEulaLink, kOmitEmpty);
  field("release_notes_link", r.InstallFileReleaseNotesLink, kOmitEmpty);
  field("channel", r.Channel, kOmitEmpty);
  field("size", r.Size, kOmitEmpty);  // a present 0 is written
}

void Describe(RecordOf<LicenseFeature> auto& r, auto& field) {
  field("id", r.Id);
  field("code", r.Code);
  field("name", r.Name);
  field("feature_type", r.FeatureType);
  field("expiry_date", r.ExpiryDate);
  field("max_consumption", r.MaxConsumption);
  field("total_consumptions", r.TotalConsumptions);
  field("local_consumptions", r.LocalConsumptions, kOmitEmpty);
  field("allow_overages", r.AllowOverages);
  field("max_overages", r.MaxOverages);
  field("allow_unlimited_consumptions", r.AllowUnlimitedConsumptions);
  field("allow_negative_consumptions", r.AllowNegativeConsumptions, kOmitEmpty);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", r.ConsumptionPeriod);
  // The service names the two floating kinds crosswise to the fields.
  field("is_floating_cloud", r.IsFloating);
  field("is_floating", r.IsOfflineFloating);
  field("floating_timeout", r.FloatingTimeout, kOmitEmpty);
  field("floating_users", r.FloatingUsers, kOmitEmpty);
  field("floating_in_use_devices", r.FloatingInUseCount, kOmitEmpty);
  field("floating_start", r.FloatingStartDateTime, kOmitEmpty);
  field("floating_end", r.FloatingEndDateTime, kOmitEmpty);
  field("metadata", r.Metadata);
}

void Describe(RecordOf<DeviceVariable> auto& r, auto& field) {
  field("NeedUpdate", r.NeedUpdate);
  field("id", r.Id, kOmitEmpty);
  field("name", r.Name, kOmitEmpty);
  field("value", r.Value, kOmitEmpty);
  field("variable", r.Variable, kOmitEmpty);
  field("created_at", r.CreatedAt);
  field("device_id", r.DeviceId, kOmitEmpty);
}

void Describe(RecordOf<LicenseData> auto& r, auto& field) {
  field("license_key", r.Key, kOmitEmpty);
  field("username", r.Username, kOmitEmpty);
  field("password", r.Password, kOmitEmpty);

  field("product", r.ProductCode, kOmitEmpty);
  field("hardware_id", r.HardwareID, kOmitEmpty);
  field("policy_id", r.PolicyID);
  field("is_licensed", r.IsLicensed, kOmitEmpty);
  field("is_unlicensed_copy", r.IsUnlicensedCopy, kOmitEmpty);
  field("is_valid", r.IsValid, kOmitEmpty);
  field("is_dirty", r.IsDirty, kOmitEmpty);
  field("is_local_license", r.IsLocalLicense, kOmitEmpty);
  field("local_consumptions", r.LocalConsumptions, kOmitEmpty);
  field("last_check", r.LastCheckDate, kOmitEmpty);
  field("last_usage_date", r.LastUsageDate, kOmitEmpty);
  field("grace_period_start", r.GracePeriodStartDate, kOmitEmpty);
  field("floating_vp", r.FloatingPeriod, kOmitEmpty);
  field("custom_fields", r.CustomFields);
  field("user_data", r.UserData, kOmitEmpty);
  field("metadata", r.Metadata);

  field("id", r.ID);
  field("license_active", r.IsActive);
  field("license_enabled", r.IsEnabled);
  field("is_expired", r.IsExpired);
  field("license_type", r.LicenseType);
  field("start_date", r.StartDate);
  field("is_trial", r.IsTrial, kOmitEmpty);
  field("trial_days", r.TrialPeriod);
  field("validity_period", r.ValidityPeriod);
  field("maintenance_period", r.MaintenancePeriod);

  field("allow_overages", r.AllowOverages);
  field("max_overages", r.MaxOverages);
  field("max_consumptions", r.MaxConsumptions);
  field("total_consumptions", r.TotalConsumptions);
  field("allow_unlimited_consumptions", r.AllowUnlimitedConsumptions);
  field("allow_negative_consumptions", r.AllowNegativeConsumptions, kOmitEmpty);
  field("reset_consumption", r.ResetConsumption);
  field("consumption_period", r.ConsumptionPeriod);

  field("is_floating_cloud", r.IsFloatingCloud);
  field("is_floating", r.IsFloating);
  field("floating_timeout", r.FloatingTimeout);
  field("floating_in_use_devices", r.FloatingInUseDevices);
  field("floating_users", r.MaxFloatingUsers);
  field("max_borrow_time", r.MaxBorrowTime);
  field("prevent_vm", r.PreventVm);
  field("is_air_gapped", r.IsAirGapped);

  field("times_activated", r.TimesActivated);
  field("max_activations", r.MaxActivations);
  field("transfer_count", r.TransferCount);
  field("max_transfers", r.TransferLimit);
  field("is_borrowed", r.IsBorrowed);
  field("offline_activated", r.IsOfflineActivated, kOmitEmpty);
  field("grace_period", r.SubscriptionGracePeriod);
  field("is_bundle_activated", r.IsBundleActivated, kOmitEmpty);
  field("bundle_license_id", r.BundleLicenseId, kOmitEmpty);
  field("bundle_licenses", r.BundleLicenses, kOmitEmpty);
  field("is_bundle", r.IsBundle, kOmitEmpty);
  field("customer", r.Customer);
  field("user", r.User, kOmitEmpty);
  field("product_details", r.ProductDetails);
  field("channel", r.Channel);
  field("enable_maintenance_period", r.EnableMaintenancePeriod);
  field("environment", r.Environment);
  field("eula_link", r.EulaLink);
  field("hash_md5", r.HashMd5);
  field("installation_file_id", r.InstallationFileID, kOmitEmpty);
  field("installation_file", r.InstallationFile, kOmitEmpty);
  field("is_hardware_key_auth", r.IsHardwareKeyAuth);
  field("release_date", r.ReleaseDate);
  field("release_notes_link", r.ReleaseNotesLink);
  field("requires_version", r.RequiresVersion);
  field("size", r.Size);
  field("version", r.Version);
  field("max_license_users", r.MaxLicenseUsers);
  field("allow_grace_period", r.AllowGracePeriod);
  field("allow_unlimited_activations", r.AllowUnlimitedActivations);
  field("can_borrow", r.CanBorrow);
  field("device_id", r.DeviceID);
  field("order_store_id", r.OrderStoreID);
  field("product_features", r.LicenseFeatures);
  field("variables", r.Variables, kOmitEmpty);
  field("company", r.Company, kOmitEmpty);
}

void Describe(RecordOf<LicenseResponse> auto& r, auto& field) {
  Describe(r.License, field);  // the document's keys at the top level, not nested
  field("total_local_consumptions", r.ConsumptionSum, kOmitEmpty);
}

template <typename T>
concept Described = requires(T& record, void (*field)(std::string_view, int&)) {
  Describe(record, field);
};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Writing.

bool IsEmpty(const std::string& value) { return value.empty(); }
bool IsEmpty(std::int64_t value) { return value == 0; }
bool IsEmpty(bool value) { return !value; }
template <typename T>
bool IsEmpty(const std::optional<T>& value) {
  return !value.has_value();
}
template <typename T>
bool IsEmpty(const std::vector<T>& value) {
  return value.empty();
}
template <typename K, typename V>
bool IsEmpty(const std::map<K, V>& value) {
  return value.empty();
}

OrderedJson Encode(const std::string& value);
OrderedJson Encode(std::int64_t value);
OrderedJson Encode(bool value);
OrderedJson Encode(const Time& value);
OrderedJson Encode(const Json& value);
template <typename T>
OrderedJson Encode(const std::optional<T>& value);
template <typename T>
OrderedJson Encode(const std::shared_ptr<T>& value);
template <typename T>
OrderedJson Encode(const std::vector<T>& value);
template <typename T>
OrderedJson Encode(const std::map<std::string, T>& value);
template <Described T>
OrderedJson Encode(const T& record);

class Writer {
 public:
  template <typename T>
  void operator()(std::string_view key, const T& value) {
    // Keys are unique by construction, so append instead of ordered_json's linear key lookup.
    object_.emplace_back(std::string(key), Encode(value));
  }
  template <typename T>
  void operator()(std::string_view key, const T& value, OmitEmpty) {
    if (!IsEmpty(value)) (*this)(key, value);
  }
  OrderedJson Take() { return OrderedJson(std::move(object_)); }

 private:
  OrderedJson::object_t object_;
};

OrderedJson Encode(const std::string& value) { return value; }
OrderedJson Encode(std::int64_t value) { return value; }
OrderedJson Encode(bool value) { return value; }
OrderedJson Encode(const Time& value) { return FormatRFC3339(value); }
// A std::map-backed value iterates its keys sorted, so nested objects come out sorted as well.
OrderedJson Encode(const Json& value) { return OrderedJson(value); }

template <typename T>
OrderedJson Encode(const std::optional<T>& value) {
  return value ? Encode(*value) : OrderedJson(nullptr);
}

template <typename T>
OrderedJson Encode(const std::shared_ptr<T>& value) {
  return value ? Encode(*value) : OrderedJson(nullptr);
}

template <typename T>
OrderedJson Encode(const std::vector<T>& value) {
  OrderedJson out = OrderedJson::array();
  for (const auto& element : value) out.push_back(Encode(element));
  return out;
}

template <typename T>
OrderedJson Encode(const std::map<std::string, T>& value) {
  OrderedJson::object_t out;
  for (const auto& [key, element] : value) out.emplace_back(key, Encode(element));
  return OrderedJson(std::move(out));
}

template <Described T>
OrderedJson Encode(const T& record) {
  Writer writer;
  Describe(record, writer);
  return writer.Take();
}

std::string Dump(const OrderedJson& value) {
  // Texts set by code may hold invalid UTF-8; write U+FFFD for it rather than fail.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Reading. A failure names where in the document it happened and what was wrong there.

struct ReadError {
  std::string path;
  std::string what;

  void Prepend(std::string_view segment) {
    std::string prefix(segment);
    if (!path.empty() && path.front() != '[') prefix += '.';
    path.insert(0, prefix);
  }
  Error ToError() const {
    if (path.empty()) return Error::Plain(what);
    return Error::Plain(Sprintf("cannot read %q: %s", path, what));
  }
};

using ReadResult = std::optional<ReadError>;  // nothing on success

std::string_view KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number with a fraction or exponent";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    default:
      return "an unsupported value";
  }
}

ReadError Mismatch(std::string_view expected, const Json& found) {
  return ReadError{{}, Sprintf("expected %s, found %s", expected, KindOf(found))};
}

ReadError TooDeep() { return ReadError{{}, Sprintf("nested more than %d levels deep", kMaxDepth)}; }

// Looks at most `remaining` levels down, so the check itself cannot exhaust the stack.
bool NestedWithin(const Json& value, int remaining) {
  if (!value.is_structured()) return true;
  if (remaining <= 0) return false;
  for (const auto& element : value) {
    if (!NestedWithin(element, remaining - 1)) return false;
  }
  return true;
}

ReadResult Decode(const Json& value, std::string& out, int depth);
ReadResult Decode(const Json& value, std::int64_t& out, int depth);
ReadResult Decode(const Json& value, bool& out, int depth);
ReadResult Decode(const Json& value, Time& out, int depth);
ReadResult Decode(const Json& value, Json& out, int depth);
template <typename T>
ReadResult Decode(const Json& value, std::optional<T>& out, int depth);
template <typename T>
ReadResult Decode(const Json& value, std::shared_ptr<T>& out, int depth);
template <typename T>
ReadResult Decode(const Json& value, std::vector<T>& out, int depth);
template <typename T>
ReadResult Decode(const Json& value, std::map<std::string, T>& out, int depth);
template <Described T>
ReadResult Decode(const Json& value, T& record, int depth);

class Reader {
 public:
  Reader(const Json& object, int depth) : object_(object), depth_(depth) {}

  template <typename T>
  void operator()(std::string_view key, T& value, OmitEmpty) {
    (*this)(key, value);
  }
  template <typename T>
  void operator()(std::string_view key, T& value) {
    if (error_) return;
    auto found = object_.find(key);
    if (found == object_.end()) return;  // a missing key leaves the empty value
    error_ = Decode(*found, value, depth_);
    if (error_) error_->Prepend(key);
  }
  ReadResult TakeError() { return std::move(error_); }

 private:
  const Json& object_;
  int depth_;
  ReadResult error_;
};

// A null leaves every kind of field at its empty value.
ReadResult Decode(const Json& value, std::string& out, int) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Mismatch("a string", value);
  out = value.get_ref<const std::string&>();
  return {};
}

ReadResult Decode(const Json& value, std::int64_t& out, int) {
  if (value.is_null()) return {};
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return ReadError{{}, Sprintf("integer %d overflows a signed 64-bit integer", unsigned_value)};
    }
    out = static_cast<std::int64_t>(unsigned_value);
    return {};
  }
  return Mismatch("an integer", value);
}

ReadResult Decode(const Json& value, bool& out, int) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return Mismatch("a boolean", value);
  out = value.get<bool>();
  return {};
}

ReadResult Decode(const Json& value, Time& out, int) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Mismatch("an RFC 3339 time string", value);
  auto parsed = ParseRFC3339(value.get_ref<const std::string&>());
  if (!parsed) return ReadError{{}, parsed.error().Text()};
  out = *parsed;
  return {};
}

ReadResult Decode(const Json& value, Json& out, int depth) {
  if (!NestedWithin(value, kMaxDepth - depth)) return TooDeep();
  out = value;
  return {};
}

template <typename T>
ReadResult Decode(const Json& value, std::optional<T>& out, int depth) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T decoded{};
  if (auto error = Decode(value, decoded, depth)) return error;
  out = std::move(decoded);
  return {};
}

template <typename T>
ReadResult Decode(const Json& value, std::shared_ptr<T>& out, int depth) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto decoded = std::make_shared<T>();
  if (auto error = Decode(value, *decoded, depth)) return error;
  out = std::move(decoded);
  return {};
}

template <typename T>
ReadResult Decode(const Json& value, std::vector<T>& out, int depth) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Mismatch("an array", value);
  if (depth >= kMaxDepth) return TooDeep();
  std::vector<T> decoded;
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A null feature carries nothing, and a null shared reference would fault the first operation
    // that looks features up: leave it out.
    if constexpr (IsSharedPtr<T>::value) {
      if (value[i].is_null()) continue;
    }
    T element{};
    if (auto error = Decode(value[i], element, depth + 1)) {
      error->Prepend("[" + std::to_string(i) + "]");
      return error;
    }
    decoded.push_back(std::move(element));
  }
  out = std::move(decoded);
  return {};
}

template <typename T>
ReadResult Decode(const Json& value, std::map<std::string, T>& out, int depth) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Mismatch("an object", value);
  if (depth >= kMaxDepth) return TooDeep();
  std::map<std::string, T> decoded;
  for (const auto& [key, element] : value.items()) {
    T decoded_element{};
    if (auto error = Decode(element, decoded_element, depth + 1)) {
      error->Prepend(key.empty() ? std::string("\"\"") : key);
      return error;
    }
    decoded.emplace(key, std::move(decoded_element));
  }
  out = std::move(decoded);
  return {};
}

template <Described T>
ReadResult Decode(const Json& value, T& record, int depth) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Mismatch("an object", value);
  if (depth >= kMaxDepth) return TooDeep();
  Reader reader(value, depth + 1);
  Describe(record, reader);
  return reader.TakeError();
}

template <typename T>
Result<T> ReadTopLevel(const Json& value) {
  // A document (or record) must be an object: a bare null is no document either.
  if (!value.is_object()) return Fail(Mismatch("a JSON object", value).ToError());
  T record{};
  if (auto error = Decode(value, record, 0)) return Fail(error->ToError());
  return record;
}

template <typename T>
Result<void> ReadInto(const Json& value, T& out) {
  auto read = ReadTopLevel<T>(value);
  if (!read) return Fail(read.error());
  out = std::move(*read);
  return {};
}

Result<Json> ParseText(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The library prefixes its messages with its own exception id, which tells an operator
    // nothing.
    std::string_view message = e.what();
    if (auto end = message.find("] ");
        message.starts_with("[json.exception") && end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
    return Fail(Error::Plain(std::string(message)));
  }
}

// CustomTime: "Tue Mar 05 2024 14:07:09 GMT+0100".

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Returns the index of the name at the front of `text` and consumes it, or -1.
template <std::size_t N>
int TakeName(std::string_view& text, const std::array<std::string_view, N>& names) {
  if (text.size() < 3) return -1;
  for (std::size_t i = 0; i < N; ++i) {
    if (SameLetters(text.substr(0, 3), names[i])) {
      text.remove_prefix(3);
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Between `min_digits` and `max_digits` digits.
bool TakeNumber(std::string_view& text, std::size_t min_digits, std::size_t max_digits,
                int& value) {
  std::size_t count = 0;
  int result = 0;
  while (count < max_digits && count < text.size() && IsDigit(text[count])) {
    result = result * 10 + (text[count] - '0');
    ++count;
  }
  if (count < min_digits) return false;
  text.remove_prefix(count);
  value = result;
  return true;
}

Result<Time> ParseServiceTime(std::string_view original, bool two_digit_day) {
  auto fail = [original](std::string_view reason) {
    return Fail(Error::Plain(Sprintf("parsing time %q: %s", original, reason)));
  };
  std::string_view text = original;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, offset = 0;
  if (TakeName(text, kWeekdays) < 0 || !TakeLiteral(text, " ")) {
    return fail("expected a weekday such as \"Tue\"");
  }
  const int month = TakeName(text, kMonths) + 1;
  if (month == 0 || !TakeLiteral(text, " ")) return fail("expected a month such as \"Mar\"");
  if (!TakeNumber(text, two_digit_day ? 2 : 1, 2, day) || !TakeLiteral(text, " ")) {
    return fail(two_digit_day ? "expected a two-digit day of the month"
                              : "expected a one- or two-digit day of the month");
  }
  if (!TakeNumber(text, 4, 4, year) || !TakeLiteral(text, " ")) {
    return fail("expected a four-digit year");
  }
  if (!TakeNumber(text, 2, 2, hour) || !TakeLiteral(text, ":") || !TakeNumber(text, 2, 2, minute) ||
      !TakeLiteral(text, ":") || !TakeNumber(text, 2, 2, second) || !TakeLiteral(text, " ")) {
    return fail("expected a time such as \"14:07:09\"");
  }
  const int sign = TakeLiteral(text, "GMT+") ? 1 : (TakeLiteral(text, "GMT-") ? -1 : 0);
  if (sign == 0 || !TakeNumber(text, 4, 4, offset)) {
    return fail("expected GMT and a signed four-digit offset such as \"GMT+0100\"");
  }
  if (!text.empty()) return fail("unexpected text after the offset");
  if (offset / 100 > 23 || offset % 100 > 59) return fail("time zone offset out of range");
  const int offset_seconds = sign * (offset / 100 * 3600 + offset % 100 * 60);
  const char sign_char = sign < 0 ? '-' : '+';
  // The calendar checks (day within the month, hour below 24, ...) are the RFC 3339 parser's.
  char rfc3339[96];
  std::snprintf(rfc3339, sizeof rfc3339, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month,
                day, hour, minute, second, sign_char, offset / 100, offset % 100);
  auto parsed = ParseRFC3339(rfc3339);
  if (!parsed) {
    std::string_view reason = parsed.error().Text();
    reason.remove_prefix(reason.rfind(": ") + 2);
    return fail(reason);
  }
  parsed->offset_seconds = offset_seconds;
  return parsed;
}

}  // namespace

LicenseData LicenseData::Clone() const {
  LicenseData copy = *this;
  if (copy.LicenseFeatures) {
    for (auto& feature : *copy.LicenseFeatures) {
      if (feature) feature = std::make_shared<LicenseFeature>(*feature);
    }
  }
  for (auto& member : copy.BundleLicenses) member = member.Clone();
  return copy;
}

nlohmann::ordered_json LicenseDataToJson(const LicenseData& data) { return Encode(data); }

std::string MarshalLicenseData(const LicenseData& data) { return Dump(Encode(data)); }

Result<LicenseData> LicenseDataFromJson(const nlohmann::json& value) {
  return ReadTopLevel<LicenseData>(value);
}

Result<LicenseData> UnmarshalLicenseData(std::string_view text) {
  auto parsed = ParseText(text);
  if (!parsed) return Fail(parsed.error());
  return LicenseDataFromJson(*parsed);
}

nlohmann::ordered_json LicenseResponseToJson(const LicenseResponse& response) {
  return Encode(response);
}

std::string MarshalLicenseResponse(const LicenseResponse& response) {
  return Dump(Encode(response));
}

Result<LicenseResponse> UnmarshalLicenseResponse(std::string_view text) {
  auto parsed = ParseText(text);
  if (!parsed) return Fail(parsed.error());
  return ReadTopLevel<LicenseResponse>(*parsed);
}

nlohmann::ordered_json ToJson(const LicenseFeature& value) { return Encode(value); }
nlohmann::ordered_json ToJson(const DeviceVariable& value) { return Encode(value); }
nlohmann::ordered_json ToJson(const CustomField& value) { return Encode(value); }
nlohmann::ordered_json ToJson(const ProductDetails& value) { return Encode(value); }
nlohmann::ordered_json ToJson(const CustomerAccount& value) { return Encode(value); }
nlohmann::ordered_json ToJson(const Customer& value) { return Encode(value); }
nlohmann::ordered_json ToJson(const Company& value) { return Encode(value); }
nlohmann::ordered_json ToJson(const User& value) { return Encode(value); }
nlohmann::ordered_json ToJson(const InstallationFileResponse& value) { return Encode(value); }

Result<void> FromJson(const nlohmann::json& value, LicenseFeature& out) {
  return ReadInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, DeviceVariable& out) {
  return ReadInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, CustomField& out) {
  return ReadInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, ProductDetails& out) {
  return ReadInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, CustomerAccount& out) {
  return ReadInto(value, out);
}
Result<void> FromJson(const nlohmann::json& value, Customer& out) { return ReadInto(value, out); }
Result<void> FromJson(const nlohmann::json& value, Company& out) { return ReadInto(value, out); }
Result<void> FromJson(const nlohmann::json& value, User& out) { return ReadInto(value, out); }
Result<void> FromJson(const nlohmann::json& value, InstallationFileResponse& out) {
  return ReadInto(value, out);
}

Result<CustomTime> UnmarshalCustomTime(std::string_view raw_json) {
  // The raw value without its first and last character (the quotes of a JSON string); whatever
  // else it is fails the form check below with the same error.
  const std::string_view text =
      raw_json.size() >= 2 ? raw_json.substr(1, raw_json.size() - 2) : std::string_view();
  auto parsed = ParseServiceTime(text, true);
  if (!parsed) parsed = ParseServiceTime(text, false);
  if (!parsed) return Fail(Error::Plain(Sprintf("failed to parse time: %v", parsed.error())));
  return CustomTime{*parsed};
}

Result<CustomTime> CustomTimeFromJson(const nlohmann::json& value) {
  return UnmarshalCustomTime(Dump(OrderedJson(value)));
}

std::string MarshalCustomTime(const CustomTime& time) { return Dump(CustomTimeToJson(time)); }

nlohmann::json CustomTimeToJson(const CustomTime& time) { return FormatRFC3339(time); }

}  // namespace quorvel::license
