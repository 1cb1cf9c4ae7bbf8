// The licence repository: encrypted documents with their product, vendor and feature rows.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "storage/db_storage.h"
#include "storage/read_caches.h"
#include "storage/repository_rows.h"
#include "storage/schema.h"

namespace quorvel::storage {

using license::LicenseData;

// The steps run in a fixed order: vendor, encryption, product, licence row, change notice,
// features. The first failure ends the method with its error. No transaction is opened here, so a
// caller that needs all or nothing must call this on a storage bound to one.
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
  // An id of 0 means the licence belongs to no bundle. The column then stays null, so
  // LoadWithChildren, which looks for members by bundle_license_id, does not find this row under
  // any parent.
  if (data.BundleLicenseId != 0) row.BundleLicenseID = data.BundleLicenseId;
  row.ConsumptionPeriod = data.ConsumptionPeriod.value_or("");
  if (!CryptoProvider) {
    log::Std(
        Sprintf("SaveLicense: returning early, crypto provider is nil for license ID %d", data.ID));
    return Fail(DbError("crypto provider is not configured"));
  }
  // The ciphertext carries the full document, and loading decodes that alone: the plain columns
  // serve to select rows and are not merged back into the result. Changing a plain column by
  // itself therefore does not show in a loaded licence. Encrypting before SaveProduct means a
  // failed encryption leaves the product and licence rows as they were.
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
  // Unlike SaveProduct, the upsert below names no column to keep, so the stored creation time is
  // read first and written back. A licence saved for the first time finds no row here and takes
  // the clock's time.
  std::vector<Value> id{data.ID};
  auto existing = LoggedQuery(
      session(), "SELECT created_at FROM " + dialect().Quote(table.name) + " WHERE license_id = ?",
      id);
  std::optional<Time> created;
  if (existing && !existing->rows.empty()) {
    if (auto at = existing->rows.front().TimeAt(0); at) created = *at;
  }
  row.CreatedAt = created.value_or(clock_->Now());

  auto upserted = LoggedExec(session(), UpsertRowSql(dialect(), table), ValuesOf(row));
  if (!upserted) {
    log::Std(Sprintf("SaveLicense: returning early, Upsert failed for license ID %d: %v", data.ID,
                     upserted.error().Text()));
    return Fail(DbError("could not save license record to database", upserted.error()));
  }
  // Reached only after the upsert succeeded, so a failed save announces no change.
  DocumentChanged(data.ID);
  // A bundle's document is read with its members' rows.
  if (data.BundleLicenseId != 0) DocumentChanged(data.BundleLicenseId);
  if (data.LicenseFeatures) {
    for (const auto& feature : *data.LicenseFeatures) {
      // Entries are shared pointers and may be null; a null one has no row to write.
      if (!feature) continue;
      if (auto saved =
              SaveFeature(feature->Code, data.ID, feature->FeatureType, feature->ConsumptionPeriod);
          !saved)
        return saved;
    }
  }
  return {};
}

// Older documents hold installation_file as a plain string where the decoder is given an object:
// {"installation_file":"a.bin"} becomes {"installation_file":{"installation_file":"a.bin"}}, and
// an empty string becomes null. Text that is not a JSON object, or whose field is missing or not a
// string, is returned untouched, so patching twice does no harm.
std::string PatchLegacyInstallationFile(const std::string& text) {
  // With exceptions off, a parse error yields a discarded value, which is not an object, so broken
  // text falls through to the decoder and is reported there.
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
  // dump() throws on strings that are not valid UTF-8. The unpatched text is then passed on
  // instead of letting the exception leave a function whose callers work with Result.
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return text;
  }
}

// Reads just Salt, IV and Ciphertext from the row, so a caller may fill in those three and leave
// the rest at their defaults, as MigrateLicenseFeatures nearly does. The legacy patch has to come
// between decryption and decoding, since it works on the plain JSON text.
Result<LicenseData> DBStorage::DecryptLicense(const License& row) const {
  if (!CryptoProvider) return Fail(DbError("crypto provider is not configured"));
  auto plain = CryptoProvider->Decrypt(EncryptedData{row.Salt, row.IV, row.Ciphertext});
  if (!plain) return Fail(plain.error());
  auto document = license::UnmarshalLicenseData(PatchLegacyInstallationFile(*plain));
  if (!document) return Fail(DbError("could not decode license data", document.error()));
  return document;
}

// Keeps the order of the rows. One row that cannot be decrypted or decoded fails the whole list,
// so callers never get a shortened one.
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

// A copy that shares nothing with `data`: documents hold their features by shared pointer, and a
// caller may change the copy it was handed.
LicenseData Unshared(const LicenseData& data) {
  // This copies the feature pointers, not the features, so until the loop below has run both
  // documents still point at the same objects.
  LicenseData copy = data;
  if (copy.LicenseFeatures) {
    for (auto& feature : *copy.LicenseFeatures) {
      if (feature) feature = std::make_shared<license::LicenseFeature>(*feature);
    }
  }
  // Bundle members carry feature pointers of their own, so they need the same treatment at every
  // depth.
  for (auto& member : copy.BundleLicenses) member = Unshared(member);
  return copy;
}

// What tells one lookup from another in LoadWithChildren. The condition is pasted into the SQL
// text and must hold exactly one placeholder, for which value is bound; outside data belongs in
// value, not in condition. not_found is the text of the 404 error, and failed describes a database
// error in either of the two queries.
struct LicenseLookup {
  std::string condition;
  Value value;
  std::string not_found;
  std::string failed;
};

// One licence with the members of its bundle (the rows naming it as their bundle parent).
Result<LicenseData> LoadWithChildren(const DBStorage& storage, const LicenseLookup& lookup,
                                     std::source_location where) {
  const auto& table = tables::Licenses();
  const auto& dialect = storage.dialect();
  std::vector<Value> params{lookup.value};
  auto parent = QueryOne<License>(
      storage.session(),
      SelectAll(dialect, table) + " WHERE " + lookup.condition + " ORDER BY license_id", params,
      lookup.failed, [&] { return TracedError(404, codes::kLicenseNotFound, lookup.not_found); },
      where);
  if (!parent) return Fail(parent.error());

  // Members are searched by the id in the row just found, not by the lookup value, which may be a
  // licence key.
  std::vector<Value> parent_id{parent->LicenseID};
  auto children = QueryAll<License>(
      storage.session(),
      SelectAll(dialect, table) + " WHERE bundle_license_id = ? ORDER BY license_id", parent_id,
      lookup.failed, where);
  if (!children) return Fail(children.error());

  auto document = storage.DecryptLicense(*parent);
  if (!document) return Fail(document.error());
  // The member rows decide what is in the bundle, so any list inside the stored document is
  // dropped first. Otherwise members could appear twice or in an outdated state.
  document->BundleLicenses.clear();
  // Members go through DecryptLicense rather than this function, so the search for children stops
  // one level down. A member that cannot be read fails the whole load.
  for (const auto& child : *children) {
    auto member = storage.DecryptLicense(child);
    if (!member) return Fail(member.error());
    document->BundleLicenses.push_back(std::move(*member));
  }
  return document;
}

}  // namespace

Result<LicenseData> DBStorage::LoadLicenseByID(std::int64_t id) const {
  auto load = [&] {
    return LoadWithChildren(*this,
                            {"license_id = ?", id, "License with the provided license ID not found",
                             Sprintf("could not load license with ID %d", id)},
                            std::source_location::current());
  };
  // Inside a transaction the document is always read from the database: the writer holding the
  // licence's lock must see what other instances committed.
  if (!caches_ || session_ != nullptr) return load();
  // The cached document is shared by all readers, so each caller gets a separate copy that it may
  // change.
  if (auto hit = caches_->documents.Get(id, clock_->Now())) return Unshared(**hit);
  // Taken before the load, so that a change announced while the queries run can be told apart from
  // the state they started from. Read after the load, it would pass an outdated document off as
  // current.
  std::uint64_t generation = caches_->documents.Generation();
  auto loaded = load();
  // Failures, a missing licence included, are not cached: the next call asks the database again.
  if (!loaded) return loaded;
  std::vector<std::int64_t> members;
  members.reserve(loaded->BundleLicenses.size());
  for (const auto& member : loaded->BundleLicenses) members.push_back(member.ID);
  // The cache gets its own copy because the caller may alter the one returned. The member ids go
  // with it since the document contains the members' data and goes out of date when one of them
  // changes.
  caches_->documents.Put(id, std::make_shared<const LicenseData>(Unshared(*loaded)), members,
                         generation, clock_->Now());
  return loaded;
}

// Works like LoadLicenseByID without the cache: each call queries the database. The column name is
// quoted because KEY is a reserved word in some SQL dialects.
Result<LicenseData> DBStorage::LoadLicenseByLicenseKey(const std::string& key) const {
  return LoadWithChildren(
      *this,
      {dialect().Quote("key") + " = ?", key, "License with the provided license key not found",
       Sprintf("could not load license with license key %s", key)},
      std::source_location::current());
}

// The list is flat: a bundle's members stand as entries of their own and are not gathered under
// their parent. No order is asked for, so callers must not rely on one.
Result<std::vector<LicenseData>> DBStorage::LoadAllLicenses() const {
  auto rows = QueryAll<License>(session(), SelectAll(dialect(), tables::Licenses()), {},
                                "could not load licenses from database");
  if (!rows) return Fail(rows.error());
  return DecryptAll(*rows);
}

// Reads the id column alone, so nothing is decrypted and a licence with an unreadable document is
// still listed. Ids come in ascending order.
Result<std::vector<std::int64_t>> DBStorage::LicenseIDs() const {
  auto rows =
      LoggedQuery(session(), "SELECT license_id FROM " + dialect().Quote(tables::Licenses().name) +
                                 " ORDER BY license_id");
  if (!rows) return Fail(DbError("could not list the licences", rows.error()));
  std::vector<std::int64_t> ids;
  for (const Row& row : rows->rows) {
    auto id = row.Int(0);
    if (!id) return Fail(DbError("unreadable licence id", id.error()));
    ids.push_back(*id);
  }
  return ids;
}

// Two queries keep two cases apart: an unknown code gives a 404 error, while a known product
// without licences gives an empty list. Should several products share the code, the one with the
// lowest id is used.
Result<std::vector<LicenseData>> DBStorage::LoadProductLicensesByCode(
    const std::string& code) const {
  constexpr std::string_view kFailed = "could not load product from database";
  std::string sql =
      "SELECT id FROM " + dialect().Quote(tables::Products().name) + " WHERE code = ? ORDER BY id";
  std::vector<Value> params{code};
  auto product = LoggedQuery(session(), sql, params);
  if (!product) return Fail(DbError(std::string(kFailed), product.error()));
  if (product->rows.empty()) {
    LogNotFound(sql, std::source_location::current());
    return Fail(TracedError(404, codes::kNotFound, Sprintf("product `%s` does not exist", code)));
  }
  auto product_id = product->rows.front().Int(0);
  if (!product_id) return Fail(DbError(std::string(kFailed), product_id.error()));
  std::vector<Value> id{*product_id};
  auto rows = QueryAll<License>(
      session(),
      SelectAll(dialect(), tables::Licenses()) + " WHERE product_id = ? ORDER BY license_id", id,
      kFailed);
  if (!rows) return Fail(rows.error());
  return DecryptAll(*rows);
}

Result<void> DBStorage::SaveProduct(const license::ProductDetails& details) const {
  // One clock reading serves both times, so a new product starts with equal creation and update
  // times.
  Time now = clock_->Now();
  Product product;
  product.ID = details.ProductId;
  product.Code = details.ShortCode;
  product.Name = details.ProductName;
  product.CreatedAt = now;
  product.UpdatedAt = now;
  product.VendorID = details.CompanyId;
  // An existing product keeps its creation time.
  auto saved = LoggedExec(session(), UpsertRowSql(dialect(), tables::Products(), {"created_at"}),
                          ValuesOf(product));
  if (!saved) return Fail(DbError("could not create or update product", saved.error()));
  return {};
}

Result<void> DBStorage::SaveVendor(std::int64_t id, const std::string& name) const {
  auto saved = LoggedExec(session(), UpsertRowSql(dialect(), tables::Vendors()),
                          ValuesOf(Vendor{.ID = id, .Name = name}));
  if (!saved) return Fail(DbError("could not create or update vendor", saved.error()));
  return {};
}

// An upsert, so saving a licence again updates its feature rows. It sends no change notice itself;
// SaveLicense does that for the licence.
Result<void> DBStorage::SaveFeature(const std::string& code, std::int64_t license_id,
                                    const std::string& feature_type,
                                    const std::optional<std::string>& consumption_period) const {
  Feature feature{.LicenseID = license_id,
                  .Code = code,
                  .FeatureType = feature_type,
                  .ConsumptionPeriod = consumption_period};
  auto saved =
      LoggedExec(session(), UpsertRowSql(dialect(), tables::Features()), ValuesOf(feature));
  if (!saved) return Fail(DbError("could not create or update license feature", saved.error()));
  return {};
}

// Returns the rows still encrypted, for callers to decrypt as needed. The period is compared for
// equality with the column SaveLicense fills from the document, so the word must match the stored
// one exactly.
Result<std::vector<License>> DBStorage::ResetLicenses(std::string_view period) const {
  std::vector<Value> params{std::string(period)};
  return QueryAll<License>(session(),
                           SelectAll(dialect(), tables::Licenses()) +
                               " WHERE consumption_period = ? ORDER BY license_id",
                           params, "could not load consumption licenses");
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

}  // namespace quorvel::storage
