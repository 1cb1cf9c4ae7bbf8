#include "storage/db_storage.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/config.h"
#include "base/format.h"
#include "base/log.h"
#include "storage/license_locks.h"
#include "storage/schema.h"
#include "storage/statement_log.h"
#include "storage/storage_error.h"

namespace quorvel::storage {
namespace {

using license::LicenseData;

std::vector<std::string> ColumnNames(const TableDef& table) {
  std::vector<std::string> names;
  for (const auto& c : table.columns) names.push_back(c.name);
  return names;
}

std::string QuotedColumns(const Dialect& dialect, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ",";
    list += dialect.Quote(name);
  }
  return list;
}

std::string SelectAll(const Dialect& dialect, const TableDef& table) {
  return "SELECT " + QuotedColumns(dialect, ColumnNames(table)) + " FROM " +
         dialect.Quote(table.name);
}

std::vector<std::string> Without(const std::vector<std::string>& names,
                                 std::initializer_list<std::string_view> dropped) {
  std::vector<std::string> kept;
  for (const auto& name : names)
    if (std::ranges::find(dropped, name) == dropped.end()) kept.push_back(name);
  return kept;
}

// Reads the columns of one row in table order; the first value that does not parse stops it.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}
  std::int64_t Int() { return Take(row_.Int(i_++)); }
  std::string Text() { return row_.Text(i_++); }
  bool Bool() { return Take(row_.Bool(i_++)); }
  Time TimeValue() { return Take(row_.TimeAt(i_++)); }
  std::optional<Time> OptionalTime() { return Take(row_.OptionalTime(i_++)); }
  std::optional<std::int64_t> OptionalInt() {
    if (row_.IsNull(i_)) {
      ++i_;
      return std::nullopt;
    }
    return Int();
  }
  std::optional<std::string> OptionalText() {
    if (row_.IsNull(i_)) {
      ++i_;
      return std::nullopt;
    }
    return Text();
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  template <class T>
  T Take(Result<T> value) {
    if (value) return *value;
    if (!error_) error_ = value.error();
    return T{};
  }
  const Row& row_;
  std::size_t i_ = 0;
  std::optional<Error> error_;
};

template <class T, class Read>
Result<std::vector<T>> ReadRows(const ResultSet& result, Read read) {
  std::vector<T> records;
  records.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    RowReader reader(row);
    T record = read(reader);
    if (reader.error()) return Fail(*reader.error());
    records.push_back(std::move(record));
  }
  return records;
}

Value OptionalValue(const std::optional<std::int64_t>& value) {
  return value ? Value(*value) : Value(Null{});
}
Value OptionalValue(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value(Null{});
}
Value OptionalValue(const std::optional<Time>& value) {
  return value ? Value(*value) : Value(Null{});
}

// Licences.
License ReadLicense(RowReader& r) {
  License l;
  l.LicenseID = r.Int();
  l.Key = r.Text();
  l.Username = r.Text();
  l.Password = r.Text();
  l.CreatedAt = r.TimeValue();
  l.ExpiresAt = r.OptionalTime();
  l.ProductID = r.Int();
  l.VendorCode = r.Text();
  l.IsFloating = r.Bool();
  l.ConsumptionPeriod = r.Text();
  l.IsLocalLicense = r.Bool();
  l.VendorID = r.Int();
  l.Salt = r.Text();
  l.IV = r.Text();
  l.Ciphertext = r.Text();
  l.BundleLicenseID = r.OptionalInt();
  return l;
}

std::vector<Value> LicenseValues(const License& l) {
  return {l.LicenseID,      l.Key,
          l.Username,       l.Password,
          l.CreatedAt,      OptionalValue(l.ExpiresAt),
          l.ProductID,      l.VendorCode,
          l.IsFloating,     l.ConsumptionPeriod,
          l.IsLocalLicense, l.VendorID,
          l.Salt,           l.IV,
          l.Ciphertext,     OptionalValue(l.BundleLicenseID)};
}

FloatingUser ReadFloatingUser(RowReader& r) {
  FloatingUser u;
  u.ID = r.Int();
  u.Username = r.Text();
  u.Email = r.Text();
  u.LicenseID = r.Int();
  u.Product = r.Text();
  u.ProductID = r.Int();
  u.FloatingAmount = r.Int();
  u.FloatingEndTime = r.TimeValue();
  u.CreatedAt = r.TimeValue();
  u.LastCheck = r.TimeValue();
  u.VendorID = r.Int();
  u.IsBorrowed = r.Bool();
  return u;
}

std::vector<Value> FloatingUserValues(const FloatingUser& u) {
  return {u.ID,        u.Username,  u.Email,          u.LicenseID,
          u.Product,   u.ProductID, u.FloatingAmount, u.FloatingEndTime,
          u.CreatedAt, u.LastCheck, u.VendorID,       u.IsBorrowed};
}

FloatingFeatureUser ReadFloatingFeatureUser(RowReader& r) {
  FloatingFeatureUser u;
  u.ID = r.Int();
  u.FloatingFeatureID = r.Int();
  u.Username = r.Text();
  u.Email = r.Text();
  u.LicenseID = r.Int();
  u.FeatureCode = r.Text();
  u.Product = r.Text();
  u.FloatingAmount = r.Int();
  u.FloatingEndTime = r.TimeValue();
  u.CreatedAt = r.TimeValue();
  u.LastCheck = r.TimeValue();
  u.VendorCode = r.Text();
  u.VendorID = r.Int();
  return u;
}

std::vector<Value> FloatingFeatureUserValues(const FloatingFeatureUser& u) {
  return {u.ID,          u.FloatingFeatureID, u.Username,       u.Email,           u.LicenseID,
          u.FeatureCode, u.Product,           u.FloatingAmount, u.FloatingEndTime, u.CreatedAt,
          u.LastCheck,   u.VendorCode,        u.VendorID};
}

User ReadUser(RowReader& r) {
  User u;
  u.ID = r.Int();
  u.Username = r.Text();
  u.Role = r.Text();
  u.Password = r.Text();
  u.CreatedAt = r.TimeValue();
  u.UpdatedAt = r.TimeValue();
  return u;
}

std::vector<Value> UserValues(const User& u) {
  return {u.ID, u.Username, u.Role, u.Password, u.CreatedAt, u.UpdatedAt};
}

CloudConfig ReadCloudConfig(RowReader& r) {
  CloudConfig c;
  c.ID = r.Int();
  c.BaseURL = r.Text();
  c.APIKey = r.Text();
  c.SharedKey = r.Text();
  c.ClientId = r.Text();
  c.ClientSecret = r.Text();
  c.UseOAuth = r.Bool();
  c.APIPrefix = r.Text();
  c.SyncIntervalMinutes = r.Int();
  c.SyncIntervalHours = r.Int();
  c.DisableSync = r.Bool();
  c.ManagementAPIKey = r.Text();
  c.ManagementURL = r.Text();
  return c;
}

std::vector<Value> CloudConfigValues(const CloudConfig& c) {
  return {c.ID,
          c.BaseURL,
          c.APIKey,
          c.SharedKey,
          c.ClientId,
          c.ClientSecret,
          c.UseOAuth,
          c.APIPrefix,
          c.SyncIntervalMinutes,
          c.SyncIntervalHours,
          c.DisableSync,
          c.ManagementAPIKey,
          c.ManagementURL};
}

// Inserts a row numbered by the database (id 0) or upserts it by id.
Result<void> UpsertById(Session& session, const Dialect& dialect, const TableDef& table,
                        std::vector<Value> values, std::int64_t& id) {
  auto names = ColumnNames(table);
  if (id == 0) {
    std::vector<std::string> columns(names.begin() + 1, names.end());
    std::vector<Value> rest(values.begin() + 1, values.end());
    auto inserted = LoggedQuery(session, dialect.InsertReturningIdSql(table, columns), rest);
    if (!inserted) return Fail(inserted.error());
    if (inserted->rows.empty()) return Fail(Error::Plain("insert returned no id"));
    auto new_id = inserted->rows.front().Int(0);
    if (!new_id) return Fail(new_id.error());
    id = *new_id;
    return {};
  }
  auto upserted =
      LoggedExec(session, dialect.UpsertSql(table, names, {"id"}, Without(names, {"id"})), values);
  if (!upserted) return Fail(upserted.error());
  return {};
}

void LogNotFound(std::string_view sql, const std::source_location& where) {
  LogStatement(sql, {}, 0, "record not found", where);
}

}  // namespace

DBStorage::DBStorage(DatabasePtr db, CryptoProviderPtr crypto)
    : DB(std::move(db)),
      CryptoProvider(std::move(crypto)),
      locks_(std::make_shared<LicenseLocks>()) {}

DBStorage DBStorage::Bound(Session& session) const {
  DBStorage bound = *this;
  bound.session_ = &session;
  return bound;
}

Result<void> DBStorage::WithLicenseLock(std::int64_t license_id,
                                        const std::function<Result<void>(DBStorage&)>& body) const {
  auto held = locks_->Lock(license_id);
  return InLockedTransaction(dialect().LicenseLockSql(), {license_id}, body);
}

Result<void> DBStorage::WithAccountsLock(
    const std::function<Result<void>(DBStorage&)>& body) const {
  return InLockedTransaction(dialect().AccountsLockSql(), {}, body);
}

Result<void> DBStorage::InLockedTransaction(
    const std::string& lock_sql, std::vector<Value> lock_params,
    const std::function<Result<void>(DBStorage&)>& body) const {
  auto locked_body = [&](Session& session) -> Result<void> {
    if (!lock_sql.empty()) {
      if (auto locked = LoggedExec(session, lock_sql, lock_params); !locked) {
        return Fail(locked.error());
      }
    }
    DBStorage bound = Bound(session);
    return body(bound);
  };
  if (session_ != nullptr) return locked_body(*session_);
  return DB->Transaction(locked_body);
}

// ---- licences

Result<void> DBStorage::SaveLicense(const LicenseData& data) const {
  log::Std(Sprintf("SaveLicense called for license ID %d", data.ID));
  License row;
  row.LicenseID = data.ID;
  row.Key = data.Key;
  row.Username = data.Username;
  row.Password = data.Password;
  row.ExpiresAt = data.ValidityPeriod;
  row.ProductID = data.ProductDetails.ProductId;
  row.IsLocalLicense = data.IsLocalLicense;
  if (data.Company) {
    row.VendorID = data.Company->ID;
    if (auto saved = SaveVendor(data.Company->ID, ""); !saved) {
      log::Std(Sprintf("SaveLicense: returning early, SaveVendor failed for license ID %d: %v",
                       data.ID, saved.error().Text()));
      return saved;
    }
  }
  if (data.BundleLicenseId != 0) row.BundleLicenseID = data.BundleLicenseId;
  row.ConsumptionPeriod = data.ConsumptionPeriod.value_or("");
  if (!CryptoProvider) {
    log::Std(
        Sprintf("SaveLicense: returning early, crypto provider is nil for license ID %d", data.ID));
    return Fail(DbError("crypto provider is not configured"));
  }
  auto encrypted = CryptoProvider->Encrypt(license::MarshalLicenseData(data));
  if (!encrypted) {
    log::Std(Sprintf("SaveLicense: returning early, encryption failed for license ID %d: %v",
                     data.ID, encrypted.error().Text()));
    return Fail(DbError("could not encrypt license data", encrypted.error()));
  }
  if (auto saved = SaveProduct(data.ProductDetails); !saved) {
    log::Std(Sprintf("SaveLicense: returning early, SaveProduct failed for license ID %d: %v",
                     data.ID, saved.error().Text()));
    return saved;
  }
  row.Salt = encrypted->Salt;
  row.IV = encrypted->IV;
  row.Ciphertext = encrypted->Ciphertext;

  const auto& table = tables::Licenses();
  std::vector<Value> id{data.ID};
  auto existing = LoggedQuery(
      session(), "SELECT created_at FROM " + dialect().Quote(table.name) + " WHERE license_id = ?",
      id);
  std::optional<Time> created;
  if (existing && !existing->rows.empty()) {
    if (auto at = existing->rows.front().TimeAt(0); at) created = *at;
  }
  row.CreatedAt = created.value_or(Time::Now());

  auto names = ColumnNames(table);
  auto upserted = LoggedExec(
      session(), dialect().UpsertSql(table, names, {"license_id"}, Without(names, {"license_id"})),
      LicenseValues(row));
  if (!upserted) {
    log::Std(Sprintf("SaveLicense: returning early, Upsert failed for license ID %d: %v", data.ID,
                     upserted.error().Text()));
    return Fail(DbError("could not save license record to database", upserted.error()));
  }
  if (data.LicenseFeatures) {
    for (const auto& feature : *data.LicenseFeatures) {
      if (!feature) continue;
      if (auto saved =
              SaveFeature(feature->Code, data.ID, feature->FeatureType, feature->ConsumptionPeriod);
          !saved)
        return saved;
    }
  }
  return {};
}

std::string PatchLegacyInstallationFile(const std::string& text) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return text;
  auto found = document.find("installation_file");
  if (found == document.end() || !found->is_string()) return text;
  std::string address = found->get<std::string>();
  if (address.empty()) {
    *found = nullptr;
  } else {
    *found = nlohmann::json::object({{"installation_file", address}});
  }
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return text;
  }
}

Result<LicenseData> DBStorage::DecryptLicense(const License& row) const {
  if (!CryptoProvider) return Fail(DbError("crypto provider is not configured"));
  auto plain = CryptoProvider->Decrypt(EncryptedData{row.Salt, row.IV, row.Ciphertext});
  if (!plain) return Fail(plain.error());
  auto document = license::UnmarshalLicenseData(PatchLegacyInstallationFile(*plain));
  if (!document) return Fail(DbError("could not decode license data", document.error()));
  return document;
}

Result<std::vector<LicenseData>> DBStorage::DecryptAll(const std::vector<License>& rows) const {
  std::vector<LicenseData> documents;
  documents.reserve(rows.size());
  for (const auto& row : rows) {
    auto document = DecryptLicense(row);
    if (!document) return Fail(document.error());
    documents.push_back(std::move(*document));
  }
  return documents;
}

namespace {

struct LicenseLookup {
  std::string condition;
  Value value;
  std::string not_found;
  std::string failed;
};

}  // namespace

static Result<LicenseData> LoadWithChildren(
    const DBStorage& storage, const LicenseLookup& lookup,
    std::source_location where = std::source_location::current()) {
  const auto& table = tables::Licenses();
  const auto& dialect = storage.dialect();
  std::string sql =
      SelectAll(dialect, table) + " WHERE " + lookup.condition + " ORDER BY license_id";
  std::vector<Value> params{lookup.value};
  auto found = LoggedQuery(storage.session(), sql, params);
  if (!found) return Fail(DbError(lookup.failed, found.error()));
  if (found->rows.empty()) {
    LogNotFound(sql, where);
    return Fail(StorageError(404, codes::kLicenseNotFound, lookup.not_found));
  }
  auto rows = ReadRows<License>(*found, ReadLicense);
  if (!rows) return Fail(DbError(lookup.failed, rows.error()));
  const License& parent = rows->front();

  std::vector<Value> parent_id{parent.LicenseID};
  auto children = LoggedQuery(
      storage.session(),
      SelectAll(dialect, table) + " WHERE bundle_license_id = ? ORDER BY license_id", parent_id);
  if (!children) return Fail(DbError(lookup.failed, children.error()));
  auto child_rows = ReadRows<License>(*children, ReadLicense);
  if (!child_rows) return Fail(DbError(lookup.failed, child_rows.error()));

  auto document = storage.DecryptLicense(parent);
  if (!document) return Fail(document.error());
  document->BundleLicenses.clear();
  for (const auto& child : *child_rows) {
    auto member = storage.DecryptLicense(child);
    if (!member) return Fail(member.error());
    document->BundleLicenses.push_back(std::move(*member));
  }
  return document;
}

Result<LicenseData> DBStorage::LoadLicenseByID(std::int64_t id) const {
  return LoadWithChildren(*this,
                          {"license_id = ?", id, "License with the provided license ID not found",
                           Sprintf("could not load license with ID %d", id)});
}

Result<LicenseData> DBStorage::LoadLicenseByLicenseKey(const std::string& key) const {
  return LoadWithChildren(*this, {dialect().Quote("key") + " = ?", key,
                                  "License with the provided license key not found",
                                  Sprintf("could not load license with license key %s", key)});
}

Result<std::vector<LicenseData>> DBStorage::LoadAllLicenses() const {
  auto found = LoggedQuery(session(), SelectAll(dialect(), tables::Licenses()));
  if (!found) return Fail(DbError("could not load licenses from database", found.error()));
  auto rows = ReadRows<License>(*found, ReadLicense);
  if (!rows) return Fail(DbError("could not load licenses from database", rows.error()));
  return DecryptAll(*rows);
}

Result<std::vector<LicenseData>> DBStorage::LoadProductLicensesByCode(
    const std::string& code) const {
  std::string sql = "SELECT id FROM " + dialect().Quote("products") + " WHERE code = ? ORDER BY id";
  std::vector<Value> params{code};
  auto product = LoggedQuery(session(), sql, params);
  if (!product) return Fail(DbError("could not load product from database", product.error()));
  if (product->rows.empty()) {
    LogNotFound(sql, std::source_location::current());
    return Fail(StorageError(404, codes::kNotFound, Sprintf("product `%s` does not exist", code)));
  }
  auto product_id = product->rows.front().Int(0);
  if (!product_id) return Fail(DbError("could not load product from database", product_id.error()));
  std::vector<Value> id{*product_id};
  auto found = LoggedQuery(
      session(),
      SelectAll(dialect(), tables::Licenses()) + " WHERE product_id = ? ORDER BY license_id", id);
  if (!found) return Fail(DbError("could not load product from database", found.error()));
  auto rows = ReadRows<License>(*found, ReadLicense);
  if (!rows) return Fail(DbError("could not load product from database", rows.error()));
  return DecryptAll(*rows);
}

Result<void> DBStorage::SaveProduct(const license::ProductDetails& details) const {
  const auto& table = tables::Products();
  Time now = Time::Now();
  std::vector<Value> values{details.ProductId,
                            details.ShortCode,
                            details.ProductName,
                            std::string(),
                            std::string(),
                            Time{},
                            now,
                            now,
                            details.CompanyId};
  auto names = ColumnNames(table);
  auto saved = LoggedExec(
      session(), dialect().UpsertSql(table, names, {"id"}, Without(names, {"id", "created_at"})),
      values);
  if (!saved) return Fail(DbError("could not create or update product", saved.error()));
  return {};
}

Result<void> DBStorage::SaveVendor(std::int64_t id, const std::string& name) const {
  const auto& table = tables::Vendors();
  std::vector<Value> values{id, name};
  auto saved =
      LoggedExec(session(), dialect().UpsertSql(table, {"id", "name"}, {"id"}, {"name"}), values);
  if (!saved) return Fail(DbError("could not create or update vendor", saved.error()));
  return {};
}

Result<void> DBStorage::SaveFeature(const std::string& code, std::int64_t license_id,
                                    const std::string& feature_type,
                                    const std::optional<std::string>& consumption_period) const {
  const auto& table = tables::Features();
  std::vector<Value> values{license_id, code, feature_type, OptionalValue(consumption_period)};
  auto names = ColumnNames(table);
  auto saved = LoggedExec(session(),
                          dialect().UpsertSql(table, names, {"license_id", "code"},
                                              {"feature_type", "consumption_period"}),
                          values);
  if (!saved) return Fail(DbError("could not create or update license feature", saved.error()));
  return {};
}

Result<std::vector<License>> DBStorage::ResetLicenses(std::string_view period) const {
  std::vector<Value> params{std::string(period)};
  auto found = LoggedQuery(
      session(), SelectAll(dialect(), tables::Licenses()) + " WHERE consumption_period = ?",
      params);
  if (!found) return Fail(DbError("could not load consumption licenses", found.error()));
  auto rows = ReadRows<License>(*found, ReadLicense);
  if (!rows) return Fail(DbError("could not load consumption licenses", rows.error()));
  return rows;
}

Result<std::vector<License>> DBStorage::GetDailyResetLicenses() const {
  return ResetLicenses("daily");
}
Result<std::vector<License>> DBStorage::GetWeeklyResetLicenses() const {
  return ResetLicenses("weekly");
}
Result<std::vector<License>> DBStorage::GetMonthlyResetLicenses() const {
  return ResetLicenses("monthly");
}
Result<std::vector<License>> DBStorage::GetAnnualResetLicenses() const {
  return ResetLicenses("annualy");
}

// ---- service settings

namespace {

// The credential columns keep what the configuration or the operator wrote; a plain value that was
// decrypted from it is never stored.
constexpr std::string_view kCredentialColumns[] = {"api_key", "shared_key"};

}  // namespace

Result<void> DBStorage::SaveCloudConfig(CloudConfig config) const {
  config.ID = 1;
  config.APIKey = ExtractOriginalKey(config.APIKey);
  config.SharedKey = ExtractOriginalKey(config.SharedKey);
  const auto& table = tables::CloudConfigs();
  auto names = ColumnNames(table);
  auto saved =
      LoggedExec(session(), dialect().UpsertSql(table, names, {"id"}, Without(names, {"id"})),
                 CloudConfigValues(config));
  if (!saved) return Fail(DbError("could not create or update config", saved.error()));
  return {};
}

Result<CloudConfig> DBStorage::LoadCloudConfig() const {
  std::string sql = SelectAll(dialect(), tables::CloudConfigs()) + " ORDER BY id";
  auto found = LoggedQuery(session(), sql);
  if (!found) return Fail(DbError("could not load cloud config from database", found.error()));
  if (found->rows.empty()) {
    LogNotFound(sql, std::source_location::current());
    return Fail(StorageError(404, codes::kNotFound, "cloud config is not stored in database"));
  }
  auto rows = ReadRows<CloudConfig>(*found, ReadCloudConfig);
  if (!rows) return Fail(DbError("could not load cloud config from database", rows.error()));
  return rows->front();
}

Result<void> DBStorage::UpdateCloudConfigFields(const std::map<std::string, Value>& fields) const {
  if (fields.empty()) return {};
  const auto& table = tables::CloudConfigs();
  std::string assignments;
  std::vector<Value> values;
  for (const auto& [column, value] : fields) {
    // Column names come from callers; only the table's own columns may be named.
    if (column == "id" || table.Column(column) == nullptr)
      return Fail(DbError("could not update cloud config fields",
                          Error::Plain(Sprintf("unknown column %q", column))));
    if (!assignments.empty()) assignments += ",";
    assignments += dialect().Quote(column) + " = ?";
    const auto* text = std::get_if<std::string>(&value);
    bool credential = std::ranges::find(kCredentialColumns, column) != std::end(kCredentialColumns);
    values.push_back(credential && text != nullptr ? Value(ExtractOriginalKey(*text)) : value);
  }
  auto updated = LoggedExec(
      session(), "UPDATE " + dialect().Quote(table.name) + " SET " + assignments + " WHERE id = 1",
      values);
  if (!updated) return Fail(DbError("could not update cloud config fields", updated.error()));
  return {};
}

Result<void> DBStorage::DeleteWhere(const TableDef& table, std::string_view condition,
                                    std::vector<Value> values) const {
  auto deleted = LoggedExec(
      session(), "DELETE FROM " + dialect().Quote(table.name) + " WHERE " + std::string(condition),
      values);
  if (!deleted) return Fail(deleted.error());
  return {};
}

// ---- floating-user leases

Result<void> DBStorage::UpsertFloatingUser(FloatingUser& user) const {
  user.LastCheck = Time::Now();
  auto saved =
      UpsertById(session(), dialect(), tables::FloatingUsers(), FloatingUserValues(user), user.ID);
  if (!saved)
    return Fail(DbError(Sprintf("could not upsert floating user '%s' (license ID %d)",
                                user.Username, user.LicenseID),
                        saved.error()));
  return {};
}

Result<FloatingUser> DBStorage::GetFloatingUser(const std::string& username,
                                                std::int64_t license_id) const {
  std::string sql = SelectAll(dialect(), tables::FloatingUsers()) +
                    " WHERE username = ? AND license_id = ? ORDER BY id";
  std::vector<Value> params{username, license_id};
  auto found = LoggedQuery(session(), sql, params);
  auto failed = [&](const Error& cause) {
    return DbError(
        Sprintf("could not load floating user '%s' (license ID %d)", username, license_id), cause);
  };
  if (!found) return Fail(failed(found.error()));
  if (found->rows.empty()) {
    LogNotFound(sql, std::source_location::current());
    return Fail(StorageError(404, codes::kUserNotFound,
                             "Floating user with the provided username not found"));
  }
  auto rows = ReadRows<FloatingUser>(*found, ReadFloatingUser);
  if (!rows) return Fail(failed(rows.error()));
  return rows->front();
}

Result<std::vector<FloatingUser>> DBStorage::GetFloatingUsersByLicenseID(
    std::int64_t license_id) const {
  std::vector<Value> params{license_id};
  auto found = LoggedQuery(
      session(), SelectAll(dialect(), tables::FloatingUsers()) + " WHERE license_id = ?", params);
  std::string message = Sprintf("could not load floating users for license ID %d", license_id);
  if (!found) return Fail(DbError(message, found.error()));
  auto rows = ReadRows<FloatingUser>(*found, ReadFloatingUser);
  if (!rows) return Fail(DbError(message, rows.error()));
  return rows;
}

Result<void> DBStorage::DeleteAllFloatingUsersByLicense(std::int64_t license_id) const {
  if (auto deleted = DeleteWhere(tables::FloatingUsers(), "license_id = ?", {license_id}); !deleted)
    return Fail(DbError(Sprintf("could not delete floating users for license ID %d", license_id),
                        deleted.error()));
  return {};
}

// ---- floating-feature leases

Result<void> DBStorage::UpsertFloatingFeatureUser(FloatingFeatureUser& user) const {
  user.LastCheck = Time::Now();
  auto saved = UpsertById(session(), dialect(), tables::FloatingFeatureUsers(),
                          FloatingFeatureUserValues(user), user.ID);
  if (!saved) return Fail(DbError("could not upsert floating feature user", saved.error()));
  return {};
}

Result<FloatingFeatureUser> DBStorage::GetFloatingFeatureUser(
    const std::string& username, std::int64_t license_id, const std::string& feature_code) const {
  std::string sql = SelectAll(dialect(), tables::FloatingFeatureUsers()) +
                    " WHERE username = ? AND license_id = ? AND feature_code = ? ORDER BY id";
  std::vector<Value> params{username, license_id, feature_code};
  auto found = LoggedQuery(session(), sql, params);
  std::string message = Sprintf("could not load floating feature user '%s'", username);
  if (!found) return Fail(DbError(message, found.error()));
  if (found->rows.empty()) {
    LogNotFound(sql, std::source_location::current());
    return Fail(StorageError(404, codes::kUserNotFound, Sprintf("user `%s` not found", username)));
  }
  auto rows = ReadRows<FloatingFeatureUser>(*found, ReadFloatingFeatureUser);
  if (!rows) return Fail(DbError(message, rows.error()));
  return rows->front();
}

Result<bool> DBStorage::FloatingFeatureUserExists(const std::string& username,
                                                  std::int64_t license_id,
                                                  const std::string& feature_code) const {
  std::vector<Value> params{username, license_id, feature_code};
  auto found = LoggedQuery(session(),
                           "SELECT count(*) FROM " + dialect().Quote("floating_feature_users") +
                               " WHERE username = ? AND license_id = ? AND feature_code = ?",
                           params);
  if (!found) return Fail(found.error());
  auto count = found->rows.front().Int(0);
  if (!count) return Fail(count.error());
  return *count > 0;
}

Result<std::int64_t> DBStorage::CountFloatingFeatureSlotsTaken(
    std::int64_t license_id, const std::string& feature_code) const {
  std::vector<Value> params{license_id, feature_code};
  auto found =
      LoggedQuery(session(),
                  "SELECT sum(floating_amount) FROM " + dialect().Quote("floating_feature_users") +
                      " WHERE license_id = ? AND feature_code = ?",
                  params);
  std::string message = Sprintf("could not count floating slots for license ID %d and feature '%s'",
                                license_id, feature_code);
  if (!found) return Fail(DbError(message, found.error()));
  if (found->rows.empty()) return 0;
  auto sum = found->rows.front().Int(0);  // a NULL sum (no rows) reads as 0
  if (!sum) return Fail(DbError(message, sum.error()));
  return *sum;
}

Result<std::vector<FeatureCodeID>> DBStorage::GetFloatingFeatureUsersByLicenseID(
    std::int64_t license_id) const {
  std::vector<Value> params{license_id};
  auto found = LoggedQuery(
      session(), SelectAll(dialect(), tables::FloatingFeatureUsers()) + " WHERE license_id = ?",
      params);
  std::string message =
      Sprintf("could not load floating feature users for license ID %d", license_id);
  if (!found) return Fail(DbError(message, found.error()));
  auto rows = ReadRows<FloatingFeatureUser>(*found, ReadFloatingFeatureUser);
  if (!rows) return Fail(DbError(message, rows.error()));
  std::vector<FeatureCodeID> groups;
  for (auto& row : *rows) {
    auto group = std::ranges::find_if(groups, [&](const FeatureCodeID& g) {
      return g.ID == row.FloatingFeatureID && g.Code == row.FeatureCode;
    });
    if (group == groups.end()) {
      groups.push_back({row.FloatingFeatureID, row.FeatureCode, {}});
      group = std::prev(groups.end());
    }
    group->UsersList.push_back(std::move(row));
  }
  return groups;
}

Result<std::vector<FloatingFeatureUser>> DBStorage::GetAllFloatingFeatureUsers() const {
  auto found = LoggedQuery(session(), SelectAll(dialect(), tables::FloatingFeatureUsers()));
  if (!found) return Fail(DbError("could not load all floating feature users", found.error()));
  auto rows = ReadRows<FloatingFeatureUser>(*found, ReadFloatingFeatureUser);
  if (!rows) return Fail(DbError("could not load all floating feature users", rows.error()));
  return rows;
}

Result<void> DBStorage::DeleteFloatingFeatureUser(const std::string& username,
                                                  std::int64_t license_id,
                                                  const std::string& feature_code) const {
  if (auto deleted = DeleteWhere(tables::FloatingFeatureUsers(),
                                 "username = ? AND license_id = ? AND feature_code = ?",
                                 {username, license_id, feature_code});
      !deleted)
    return Fail(
        DbError(Sprintf("could not delete floating feature user '%s'", username), deleted.error()));
  return {};
}

Result<void> DBStorage::DeleteAllFloatingFeatureUsersByLicenseAndFeature(
    std::int64_t license_id, const std::string& feature_code) const {
  if (auto deleted = DeleteWhere(tables::FloatingFeatureUsers(),
                                 "license_id = ? AND feature_code = ?", {license_id, feature_code});
      !deleted)
    return Fail(DbError(Sprintf("could not delete all floating feature users for license ID %d and "
                                "feature '%s'",
                                license_id, feature_code),
                        deleted.error()));
  return {};
}

// ---- operator accounts

Result<User> DBStorage::GetUserByID(std::int64_t id) const {
  std::string sql = SelectAll(dialect(), tables::Users()) + " WHERE id = ? ORDER BY id";
  std::vector<Value> params{id};
  auto found = LoggedQuery(session(), sql, params);
  if (!found) return Fail(DbError("could not load user from database", found.error()));
  if (found->rows.empty()) {
    LogNotFound(sql, std::source_location::current());
    return Fail(DbError("could not load user from database", Error::Plain("record not found")));
  }
  auto rows = ReadRows<User>(*found, ReadUser);
  if (!rows) return Fail(DbError("could not load user from database", rows.error()));
  return rows->front();
}

Result<User> DBStorage::GetUserByUsername(const std::string& username) const {
  std::string sql = SelectAll(dialect(), tables::Users()) + " WHERE username = ? ORDER BY id";
  std::vector<Value> params{username};
  auto found = LoggedQuery(session(), sql, params);
  if (!found) return Fail(DbError("could not load user from database", found.error()));
  if (found->rows.empty()) {
    LogNotFound(sql, std::source_location::current());
    return Fail(StorageError(404, codes::kNotFound, Sprintf("user `%s` does not exist", username)));
  }
  auto rows = ReadRows<User>(*found, ReadUser);
  if (!rows) return Fail(DbError("could not load user from database", rows.error()));
  return rows->front();
}

Result<bool> DBStorage::UserExists(const std::string& username) const {
  std::vector<Value> params{username};
  auto found = LoggedQuery(
      session(), "SELECT count(*) FROM " + dialect().Quote("users") + " WHERE username = ?",
      params);
  if (!found) return Fail(found.error());
  auto count = found->rows.front().Int(0);
  if (!count) return Fail(count.error());
  return *count > 0;
}

Result<void> DBStorage::CreateUser(User& user) const {
  auto exists = UserExists(user.Username);
  if (!exists) return Fail(DbError("could not verify if user already exists", exists.error()));
  if (*exists)
    return Fail(
        StorageError(409, codes::kConflict, Sprintf("user '%s' already exists", user.Username)));
  Time now = Time::Now();
  user.CreatedAt = now;
  user.UpdatedAt = now;
  if (auto saved = UpsertById(session(), dialect(), tables::Users(), UserValues(user), user.ID);
      !saved)
    return Fail(StorageError(409, codes::kConflict, "could not create user", saved.error()));
  return {};
}

Result<void> DBStorage::UpdateUser(User& user) const {
  user.UpdatedAt = Time::Now();
  if (auto saved = UpsertById(session(), dialect(), tables::Users(), UserValues(user), user.ID);
      !saved)
    return Fail(StorageError(409, codes::kConflict, "could not create user", saved.error()));
  return {};
}

Result<void> DBStorage::DeleteUser(std::int64_t id) const {
  if (auto deleted = DeleteWhere(tables::Users(), "id = ?", {id}); !deleted)
    return Fail(DbError(Sprintf("could not delete user ID %d", id), deleted.error()));
  return {};
}

Result<std::int64_t> DBStorage::CountAdminUsers() const {
  std::vector<Value> params{std::string("admin")};
  auto found = LoggedQuery(
      session(), "SELECT count(*) FROM " + dialect().Quote("users") + " WHERE role = ?", params);
  if (!found) return Fail(found.error());
  return found->rows.front().Int(0);
}

Result<std::vector<User>> DBStorage::GetAllAuthUsers() const {
  auto found = LoggedQuery(session(), SelectAll(dialect(), tables::Users()));
  if (!found) return Fail(DbError("could not load all users", found.error()));
  auto rows = ReadRows<User>(*found, ReadUser);
  if (!rows) return Fail(DbError("could not load all users", rows.error()));
  return rows;
}

}  // namespace quorvel::storage
