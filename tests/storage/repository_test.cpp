// The repositories against every back-end: the same cases on SQLite, SQLCipher and PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/repository_rows.h"
#include "support/storage.h"

namespace quorvel::storage {
namespace {

using quorvel::testing::Backend;
using quorvel::testing::MakeFeature;
using quorvel::testing::MakeLicense;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Tests call the facade, storage_, and use db_ beside it to look at or change the tables directly.
// clock_ is the time the storage stamps rows with, so tests move it by hand instead of waiting.
class RepositoryTest : public quorvel::testing::StorageTest {
 protected:
  // Reads the stored columns without decrypting or going through the facade's cache. A failed
  // query is reported, but a missing licence quietly gives a default License, so callers should
  // compare fields that a default would not match.
  License Row(std::int64_t id) {
    std::vector<Value> params{id};
    auto found = db_->Query(
        "SELECT license_id, created_at, vendor_id, bundle_license_id, salt, iv, ciphertext, "
        "consumption_period, expires_at, product_id FROM licenses WHERE license_id = ?",
        params);
    EXPECT_TRUE(found) << found.error().Text();
    License row;
    if (!found || found->rows.empty()) return row;
    const auto& r = found->rows.front();
    // The numbers are positions in the SELECT list above; change both together.
    row.LicenseID = *r.Int(0);
    row.CreatedAt = *r.TimeAt(1);
    row.VendorID = *r.Int(2);
    // The parent is nullable, and NULL leaves the optional empty.
    if (!r.IsNull(3)) row.BundleLicenseID = *r.Int(3);
    row.Salt = r.Text(4);
    row.IV = r.Text(5);
    row.Ciphertext = r.Text(6);
    row.ConsumptionPeriod = r.Text(7);
    // The dereference unwraps the read's result. What is assigned is the optional inside, which is
    // empty for a licence without an expiry.
    row.ExpiresAt = *r.OptionalTime(8);
    row.ProductID = *r.Int(9);
    return row;
  }

  // For queries that return one row, as count(*) does even over an empty table. A failed query or
  // a value that is not an integer gives -1.
  std::int64_t Count(const std::string& sql, std::vector<Value> params = {}) {
    auto found = db_->Query(sql, params);
    EXPECT_TRUE(found) << found.error().Text();
    return found ? found->rows.front().Int(0).value_or(-1) : -1;
  }

  // Stores a document's JSON text as the row's encrypted column, as an earlier release would have.
  void StoreRawDocument(std::int64_t id, const std::string& json) {
    // Encrypting with the storage's own provider keeps the row decryptable, so the document's
    // content is the only unusual thing about it.
    auto encrypted = storage_.CryptoProvider->Encrypt(json);
    ASSERT_TRUE(encrypted);
    std::vector<Value> params{encrypted->Salt, encrypted->IV, encrypted->Ciphertext, id};
    auto updated = db_->Exec(
        "UPDATE licenses SET salt = ?, iv = ?, ciphertext = ? WHERE license_id = ?", params);
    ASSERT_TRUE(updated) << updated.error().Text();
    // The licence must have been saved before, since this changes a row and does not insert one. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(*updated, 1);
    // Written past the facade, as another server instance would: its reads see it once their
    // cache's age has passed.
    clock_->Advance(kCacheMaxAge);
  }

  // Writes `records` with the values their description binds, reads the table back through the
  // same description and expects every record unchanged (times as instants).
  template <typename T>
  void ExpectReadsBack(const TableDef& table, const std::vector<T>& records) {
    const Dialect& dialect = DialectFor(db_->engine());
    // The table must be empty beforehand, because the read below takes the whole table and expects
    // exactly these records.
    for (const auto& record : records) {
      auto values = ValuesOf(record);
      auto inserted = db_->Exec(InsertRowSql(dialect, table), values);
      ASSERT_TRUE(inserted) << table.name << ": " << inserted.error().Text();
    }
    // Sorted by the primary key so that results can be compared by index. The records must
    // therefore be passed in ascending key order.
    std::string order;
    for (const auto& column : table.PrimaryKey())
      order += (order.empty() ? " ORDER BY " : ",") + dialect.Quote(column);
    auto found = db_->Query(SelectAll(dialect, table) + order);
    ASSERT_TRUE(found) << found.error().Text();
    auto read = ReadRecords<T>(*found);
    ASSERT_TRUE(read) << table.name << ": " << read.error().Text();
    ASSERT_EQ(read->size(), records.size()) << table.name;
    // Compared value by value as text, so a failure shows which column differs and how.
    for (std::size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(Texts(ValuesOf((*read)[i])), Texts(ValuesOf(records[i]))) << table.name << " " << i;
  }

  // Gives each value a form that also shows its kind: a string is quoted, so 'NULL' differs from
  // NULL, and a boolean reads true, not 1. Times are written in UTC, so the same instant with
  // another offset counts as equal.
  static std::vector<std::string> Texts(const std::vector<Value>& values) {
    std::vector<std::string> texts;
    for (const auto& value : values) {
      texts.push_back(std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Null>)
              return "NULL";
            else if constexpr (std::is_same_v<V, std::string>)
              return "'" + v + "'";
            else if constexpr (std::is_same_v<V, Time>)
              return FormatRFC3339(v.In(0));
            else if constexpr (std::is_same_v<V, bool>)
              return v ? "true" : "false";
            else
              return std::to_string(v);
          },
          value));
    }
    return texts;
  }
};

// Checks what a caller gets from a structured error: the code, the HTTP status and the exact
// message. The stack trace must merely be present.
void ExpectError(const Error& error, std::string_view code, int status, std::string_view message) {
  EXPECT_TRUE(error.IsStructured()) << error.Text();
  EXPECT_EQ(error.Code(), code);
  EXPECT_EQ(error.Status(), status);
  EXPECT_EQ(error.Text(), message);
  EXPECT_FALSE(error.StackTraceText().empty());
}

TEST_P(RepositoryTest, SavedDocumentLoadsBackByIdAndKeyUnchanged) {
  QUORVEL_REQUIRE_DATABASE();
  auto data = MakeLicense(101, "ABCD-1234");
  data.ValidityPeriod = *ParseRFC3339("2030-01-02T03:04:05Z");
  data.ConsumptionPeriod = "monthly";
  // The company's 42 is chosen to differ from the product's vendor, 7, so the checks below can
  // tell which of them ends up in which table.
  data.Company = license::Company{42};
  data.LicenseFeatures = std::vector{MakeFeature("f1", "consumption", "daily"), MakeFeature("f2")};
  ASSERT_TRUE(storage_.SaveLicense(data));

  auto by_id = storage_.LoadLicenseByID(101);
  ASSERT_TRUE(by_id) << by_id.error().Text();
  // Comparing the marshalled documents covers the fields in the JSON without naming each one.
  EXPECT_EQ(license::MarshalLicenseData(*by_id), license::MarshalLicenseData(data));
  auto by_key = storage_.LoadLicenseByLicenseKey("ABCD-1234");
  ASSERT_TRUE(by_key) << by_key.error().Text();
  EXPECT_EQ(by_key->ID, 101);

  License row = Row(101);
  // The columns repeat parts of the encrypted document so that SQL can select on them. The
  // licence's vendor comes from its company.
  EXPECT_EQ(row.VendorID, 42);
  EXPECT_EQ(row.ProductID, 10);
  EXPECT_EQ(row.ConsumptionPeriod, "monthly");
  EXPECT_EQ(row.ExpiresAt, data.ValidityPeriod);
  EXPECT_FALSE(row.BundleLicenseID.has_value());
  // Saving a licence also creates the rows it refers to. The document has just the company's id,
  // so the vendor's name is stored empty.
  EXPECT_EQ(Count("SELECT count(*) FROM vendors WHERE id = 42 AND name = ''"), 1);
  EXPECT_EQ(
      Count("SELECT count(*) FROM products WHERE id = 10 AND code = 'prod10' AND vendor_id = 7"),
      1);
  EXPECT_EQ(Count("SELECT count(*) FROM features WHERE license_id = 101 AND code = 'f1' AND "
                  "feature_type = 'consumption' AND consumption_period = 'daily'"),
            1);
  // f2 has no consumption period, which is stored as NULL and not as an empty string.
  EXPECT_EQ(Count("SELECT count(*) FROM features WHERE license_id = 101 AND code = 'f2' AND "
                  "consumption_period IS NULL"),
            1);
}

TEST_P(RepositoryTest, SavingAgainKeepsCreationTimeAndReplacesCiphertext) {
  QUORVEL_REQUIRE_DATABASE();
  auto data = MakeLicense(5);
  ASSERT_TRUE(storage_.SaveLicense(data));
  License first = Row(5);
  EXPECT_EQ(first.CreatedAt, clock_->Now());
  // Moving the clock makes a creation time that was stamped again differ from the first by two
  // hours.
  clock_->Advance(std::chrono::hours(2));
  data.MaxConsumptions = 99;
  ASSERT_TRUE(storage_.SaveLicense(data));
  License second = Row(5);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  // Saves may share a salt (its key is derived once for many), never a vector.
  EXPECT_NE(second.IV, first.IV);
  EXPECT_NE(second.Ciphertext, first.Ciphertext);
  EXPECT_EQ(storage_.LoadLicenseByID(5)->MaxConsumptions, 99);
}

TEST_P(RepositoryTest, CompanyAndBundleParentColumns) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(5)));  // no company, no bundle parent
  auto child = MakeLicense(6);
  child.BundleLicenseId = 5;
  ASSERT_TRUE(storage_.SaveLicense(child));
  // Without a company the column holds 0, not NULL, while a missing bundle parent is NULL.
  EXPECT_EQ(Row(5).VendorID, 0);
  EXPECT_FALSE(Row(5).BundleLicenseID.has_value());
  EXPECT_EQ(Row(6).BundleLicenseID, std::optional<std::int64_t>(5));
  // Neither save creates a vendor: no row for the 0, and none for the vendor that the product row
  // names.
  EXPECT_EQ(Count("SELECT count(*) FROM vendors"), 0);
}

TEST_P(RepositoryTest, BundleLoadsItsStoredMembersWhateverItsDocumentListed) {
  QUORVEL_REQUIRE_DATABASE();
  auto parent = MakeLicense(1);
  parent.IsBundle = true;
  parent.BundleLicenses = {MakeLicense(99)};  // stale: not a stored member
  ASSERT_TRUE(storage_.SaveLicense(parent));
  // The members are tied to the bundle by their own BundleLicenseId, not by the list in the
  // parent. They are saved as 3, then 2, and the check below accepts either order.
  for (std::int64_t id : {3, 2}) {
    auto member = MakeLicense(id);
    member.BundleLicenseId = 1;
    ASSERT_TRUE(storage_.SaveLicense(member));
  }
  auto loaded = storage_.LoadLicenseByID(1);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  std::vector<std::int64_t> members;
  for (const auto& m : loaded->BundleLicenses) members.push_back(m.ID);
  EXPECT_THAT(members, UnorderedElementsAre(2, 3));

  // Loading a member on its own must not bring in its parent or its sibling.
  auto alone = storage_.LoadLicenseByID(2);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->BundleLicenses.empty());
}

// The lookups by id and by key share a code but differ in message, and a missing product has a
// code of its own.
TEST_P(RepositoryTest, MissingLicencesAndProducts) {
  QUORVEL_REQUIRE_DATABASE();
  auto by_id = storage_.LoadLicenseByID(404);
  ASSERT_FALSE(by_id);
  ExpectError(by_id.error(), codes::kLicenseNotFound, 404,
              "License with the provided license ID not found");
  auto by_key = storage_.LoadLicenseByLicenseKey("nope");
  ASSERT_FALSE(by_key);
  ExpectError(by_key.error(), codes::kLicenseNotFound, 404,
              "License with the provided license key not found");
  auto product = storage_.LoadProductLicensesByCode("ghost");
  ASSERT_FALSE(product);
  ExpectError(product.error(), codes::kNotFound, 404, "product `ghost` does not exist");
}

TEST_P(RepositoryTest, LegacyInstallationFileTextsLoadAsObjects) {
  QUORVEL_REQUIRE_DATABASE();
  struct Case {
    // The JSON value put under installation_file, which may be a bare string or an object.
    std::string stored;
    std::string expected;  // the installation_file key as written after loading, or absent
  } cases[] = {
      {R"("https://files.example/setup.exe")",
       R"({"installation_file":"https://files.example/setup.exe"})"},
      {R"("")", ""},
      {R"({"id":4,"version":"1.2"})", R"({"id":4,"version":"1.2"})"},
  };
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(8)));
  for (const auto& c : cases) {
    // Starts from a complete, valid document and replaces one key, so a failure to load can be
    // traced to that key.
    auto json = nlohmann::json::parse(license::MarshalLicenseData(MakeLicense(8)));
    json["installation_file"] = nlohmann::json::parse(c.stored);
    // This also moves the clock past the cache's age, so each round reads its own document and not
    // the previous one.
    StoreRawDocument(8, json.dump());
    auto loaded = storage_.LoadLicenseByID(8);
    ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error().Text();
    auto written = nlohmann::json::parse(license::MarshalLicenseData(*loaded));
    // An empty text carries no file, so the key must disappear instead of turning into an object
    // with an empty address.
    if (c.expected.empty()) {
      EXPECT_FALSE(written.contains("installation_file")) << c.stored;
    } else {
      EXPECT_EQ(written["installation_file"], nlohmann::json::parse(c.expected)) << c.stored;
    }
  }
}

TEST_P(RepositoryTest, UndecryptableOrUnreadableRowsFailWholeListings) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1)));
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(2)));
  auto all = storage_.LoadAllLicenses();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto product = storage_.LoadProductLicensesByCode("prod10");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->size(), 2u);

  // This decrypts and is valid JSON, but its id has the wrong type. Licence 1 is still fine, yet
  // the listing must fail as a whole and not return a shortened list that looks complete.
  StoreRawDocument(2, R"({"id": "not a number"})");
  auto unreadable = storage_.LoadAllLicenses();
  ASSERT_FALSE(unreadable);
  ExpectError(unreadable.error(), codes::kDatabaseError, 500, "could not decode license data");
  // The decoder's own complaint is kept as the inner error, behind the general message.
  ASSERT_NE(unreadable.error().Inner(), nullptr);

  std::vector<Value> params{std::string("AAAA"), std::int64_t{2}};
  // Now the ciphertext itself is replaced, so loading fails one step earlier and reports a
  // decryption error instead of a decoding error.
  ASSERT_TRUE(db_->Exec("UPDATE licenses SET ciphertext = ? WHERE license_id = ?", params));
  auto broken = storage_.LoadProductLicensesByCode("prod10");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Code(), codes::kDecryptionFailed);
}

TEST_P(RepositoryTest, ResetListsSelectByPeriod) {
  QUORVEL_REQUIRE_DATABASE();
  // The periods are matched by their stored text, and the annual one is spelt "annualy" here. Two
  // licences share "daily" to show that a list can hold more than one.
  const std::pair<std::int64_t, const char*> periods[] = {
      {1, "daily"}, {2, "weekly"}, {3, "monthly"}, {4, "annualy"}, {5, "daily"}};
  for (auto [id, period] : periods) {
    auto data = MakeLicense(id);
    data.ConsumptionPeriod = period;
    ASSERT_TRUE(storage_.SaveLicense(data));
  }
  // Licence 6 keeps the period MakeLicense gives it and must not turn up in the lists below.
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(6)));
  // Dereferences the result without a check, so a failed listing is not reported as an ordinary
  // mismatch.
  auto ids = [](const Result<std::vector<License>>& rows) {
    std::vector<std::int64_t> found;
    for (const auto& row : *rows) found.push_back(row.LicenseID);
    return found;
  };
  EXPECT_THAT(ids(storage_.GetDailyResetLicenses()), UnorderedElementsAre(1, 5));
  EXPECT_THAT(ids(storage_.GetWeeklyResetLicenses()), ElementsAre(2));
  EXPECT_THAT(ids(storage_.GetMonthlyResetLicenses()), ElementsAre(3));
  EXPECT_THAT(ids(storage_.GetAnnualResetLicenses()), ElementsAre(4));
  // The lists return whole rows, so a caller can decrypt a document without fetching it again.
  EXPECT_FALSE(storage_.GetDailyResetLicenses()->front().Ciphertext.empty());
}

TEST_P(RepositoryTest, SettingsRow) {
  QUORVEL_REQUIRE_DATABASE();
  auto missing = storage_.LoadCloudConfig();
  ASSERT_FALSE(missing);
  ExpectError(missing.error(), codes::kNotFound, 404, "cloud config is not stored in database");

  CloudConfig config;
  config.ID = 9;  // always stored as 1
  config.BaseURL = "https://licensing.example";
  // The part from " decrypted: " on stands for the plain value shown beside the written one.
  // Saving must cut it off.
  config.APIKey = "written-api-key decrypted: plain-api-key";
  config.SharedKey = "c2VjcmV0 decrypted: plain-shared";
  config.UseOAuth = true;
  config.SyncIntervalHours = 2;
  config.ManagementURL = "https://manage.example";
  ASSERT_TRUE(storage_.SaveCloudConfig(config));
  ASSERT_TRUE(storage_.SaveCloudConfig(config));  // overwrites, never a second row
  // Two saves leave one row, as both go to id 1 whatever the ID in the argument.
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_configs"), 1);

  auto loaded = storage_.LoadCloudConfig();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->ID, 1);
  EXPECT_EQ(loaded->BaseURL, "https://licensing.example");
  // Credentials are kept as they were written: the decrypted plain value is never stored.
  EXPECT_EQ(loaded->APIKey, "written-api-key");
  EXPECT_EQ(loaded->SharedKey, "c2VjcmV0");
  EXPECT_TRUE(loaded->UseOAuth);
  EXPECT_EQ(loaded->SyncIntervalHours, 2);
  EXPECT_EQ(loaded->ManagementURL, "https://manage.example");

  // An empty set of fields is accepted and changes nothing; it must not lead to an UPDATE without
  // assignments.
  ASSERT_TRUE(storage_.UpdateCloudConfigFields({}));
  ASSERT_TRUE(storage_.UpdateCloudConfigFields({{"disable_sync", true}}));
  auto updated = storage_.LoadCloudConfig();
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->DisableSync);
  // Fields that were not named keep their values.
  EXPECT_EQ(updated->BaseURL, loaded->BaseURL);
  EXPECT_EQ(updated->SyncIntervalHours, 2);

  // The partial update has to cut the plain value off as well, since it takes another way into the
  // table than a full save.
  ASSERT_TRUE(storage_.UpdateCloudConfigFields(
      {{"api_key", std::string("new-written decrypted: new-plain")},
       {"sync_interval_minutes", std::int64_t{15}}}));
  EXPECT_EQ(storage_.LoadCloudConfig()->APIKey, "new-written");
  EXPECT_EQ(storage_.LoadCloudConfig()->SyncIntervalMinutes, 15);

  // Field names become part of the SQL text and cannot be bound as values. This one would add a
  // second assignment to the statement, so it must be refused before anything is written, as the
  // unchanged base URL shows.
  auto refused = storage_.UpdateCloudConfigFields({{"base_url = 'x', api_key", std::string("y")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "could not update cloud config fields");
  EXPECT_EQ(storage_.LoadCloudConfig()->BaseURL, "https://licensing.example");
}

TEST_P(RepositoryTest, DeleteWhereBindsItsValues) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1)));
  // Pasted into the condition as text, the third name would make it true for other rows too. Bound
  // as a value it is merely an odd name.
  for (const char* name : {"alice", "bob", "x' OR '1'='1"}) {
    FloatingUser user{.Username = name, .LicenseID = 1};
    user.FloatingEndTime = clock_->Now();
    ASSERT_TRUE(storage_.UpsertFloatingUser(user));
  }
  ASSERT_TRUE(storage_.DeleteWhere(tables::FloatingUsers(), "username = ? AND license_id = ?",
                                   {std::string("x' OR '1'='1"), std::int64_t{1}}));
  // Three leases less the one named leaves two. With the name read as SQL, more would have gone.
  EXPECT_EQ(Count("SELECT count(*) FROM floating_users"), 2);
  auto bad = storage_.DeleteWhere(tables::FloatingUsers(), "no_such_column = ?", {std::int64_t{1}});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().IsStructured());  // the database's own error, unwrapped
}

TEST_P(RepositoryTest, FloatingUserLeases) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1)));
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(2)));
  Time end = *ParseRFC3339("2031-05-06T07:08:09.5Z");
  FloatingUser user{.Username = "alice",
                    .Email = "a@example.com",
                    .LicenseID = 1,
                    .Product = "prod10",
                    .ProductID = 10,
                    .FloatingAmount = 1};
  user.FloatingEndTime = end;
  // A date far in the past, to show that the caller's value is replaced on saving.
  user.LastCheck = *ParseRFC3339("2001-01-01T00:00:00Z");
  ASSERT_TRUE(storage_.UpsertFloatingUser(user));
  // The new id is written back into the argument, which is what lets a caller update the same
  // lease later.
  EXPECT_GT(user.ID, 0);
  EXPECT_EQ(user.LastCheck, clock_->Now());  // stamped by the storage's clock

  auto loaded = storage_.GetFloatingUser("alice", 1);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->ID, user.ID);
  EXPECT_EQ(loaded->FloatingEndTime, end);
  EXPECT_EQ(loaded->Email, "a@example.com");

  // The same name holds a lease on another licence, but not a second one on the same licence.
  FloatingUser other{.Username = "alice", .LicenseID = 2};
  ASSERT_TRUE(storage_.UpsertFloatingUser(other));
  FloatingUser twin{.Username = "alice", .LicenseID = 1};
  // twin has no id, so it is taken for a new lease and meets the existing pair of name and
  // licence. It must fail, not overwrite alice's lease.
  auto duplicate = storage_.UpsertFloatingUser(twin);
  ASSERT_FALSE(duplicate);
  ExpectError(duplicate.error(), codes::kDatabaseError, 500,
              "could not upsert floating user 'alice' (license ID 1)");

  // Upsert by id updates the row in place.
  loaded->IsBorrowed = true;
  ASSERT_TRUE(storage_.UpsertFloatingUser(*loaded));
  EXPECT_TRUE(storage_.GetFloatingUser("alice", 1)->IsBorrowed);
  // Still one lease: with its id set, the record replaced the old row.
  EXPECT_EQ(storage_.GetFloatingUsersByLicenseID(1)->size(), 1u);

  auto missing = storage_.GetFloatingUser("nobody", 1);
  ASSERT_FALSE(missing);
  ExpectError(missing.error(), codes::kUserNotFound, 404,
              "Floating user with the provided username not found");

  ASSERT_TRUE(storage_.DeleteAllFloatingUsersByLicense(1));
  ASSERT_TRUE(storage_.DeleteAllFloatingUsersByLicense(1));  // nothing left: still fine
  EXPECT_TRUE(storage_.GetFloatingUsersByLicenseID(1)->empty());
  // Deleting by licence leaves alice's lease on licence 2 alone.
  EXPECT_EQ(storage_.GetFloatingUsersByLicenseID(2)->size(), 1u);
}

TEST_P(RepositoryTest, UserNamesUpTo512Characters) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1)));
  FloatingUser longest{.Username = std::string(512, 'n'), .LicenseID = 1};
  ASSERT_TRUE(storage_.UpsertFloatingUser(longest));
  EXPECT_EQ(storage_.GetFloatingUser(std::string(512, 'n'), 1)->Username.size(), 512u);
  // PostgreSQL enforces a column's declared length. SQLite ignores it, so a name of 513 characters
  // is not tried on the other two back-ends.
  if (GetParam() == Backend::kPostgres) {
    FloatingUser too_long{.Username = std::string(513, 'n'), .LicenseID = 1};
    EXPECT_FALSE(storage_.UpsertFloatingUser(too_long));
  }
}

TEST_P(RepositoryTest, FloatingFeatureLeases) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1)));
  auto slots = storage_.CountFloatingFeatureSlotsTaken(1, "f1");
  ASSERT_TRUE(slots) << slots.error().Text();
  // With no leases the count is 0 and not an error, although a SQL sum over no rows is NULL.
  EXPECT_EQ(*slots, 0);
  EXPECT_FALSE(*storage_.FloatingFeatureUserExists("alice", 1, "f1"));

  // Alice holds a lease on each feature, and her amount of 2 on f1 makes the sum of slots differ
  // from the number of leases.
  const std::tuple<const char*, std::int64_t, const char*, std::int64_t> leases[] = {
      {"alice", 11, "f1", 2}, {"bob", 11, "f1", 1}, {"alice", 12, "f2", 1}};
  for (auto [name, feature_id, code, amount] : leases) {
    FloatingFeatureUser lease{.FloatingFeatureID = feature_id,
                              .Username = name,
                              .LicenseID = 1,
                              .FeatureCode = code,
                              .FloatingAmount = amount};
    ASSERT_TRUE(storage_.UpsertFloatingFeatureUser(lease));
    EXPECT_GT(lease.ID, 0);
  }
  // 2 + 1 = 3 slots from two leases: the amounts are added up, not the rows counted.
  EXPECT_EQ(*storage_.CountFloatingFeatureSlotsTaken(1, "f1"), 3);
  EXPECT_TRUE(*storage_.FloatingFeatureUserExists("alice", 1, "f1"));
  EXPECT_EQ(storage_.GetFloatingFeatureUser("bob", 1, "f1")->FloatingAmount, 1);

  auto groups = storage_.GetFloatingFeatureUsersByLicenseID(1);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  // The order of the groups is left open, so each is checked by its own code.
  for (const auto& group : *groups) {
    for (const auto& user : group.UsersList) {
      EXPECT_EQ(user.FeatureCode, group.Code);
      EXPECT_EQ(user.FloatingFeatureID, group.ID);
    }
    EXPECT_EQ(group.UsersList.size(), group.Code == "f1" ? 2u : 1u);
  }
  EXPECT_TRUE(storage_.GetFloatingFeatureUsersByLicenseID(2)->empty());
  EXPECT_EQ(storage_.GetAllFloatingFeatureUsers()->size(), 3u);

  auto missing = storage_.GetFloatingFeatureUser("carol", 1, "f1");
  ASSERT_FALSE(missing);
  ExpectError(missing.error(), codes::kUserNotFound, 404, "user `carol` not found");

  ASSERT_TRUE(storage_.DeleteFloatingFeatureUser("alice", 1, "f1"));
  // Removing alice's 2 slots leaves bob's 1. Her lease on f2 must survive this and the deletion
  // below.
  EXPECT_EQ(*storage_.CountFloatingFeatureSlotsTaken(1, "f1"), 1);
  ASSERT_TRUE(storage_.DeleteAllFloatingFeatureUsersByLicenseAndFeature(1, "f1"));
  EXPECT_EQ(*storage_.CountFloatingFeatureSlotsTaken(1, "f1"), 0);
  EXPECT_EQ(*storage_.CountFloatingFeatureSlotsTaken(1, "f2"), 1);
}

TEST_P(RepositoryTest, OperatorAccounts) {
  QUORVEL_REQUIRE_DATABASE();
  User admin{.Username = "admin", .Role = "admin", .Password = "$2a$10$hash"};
  ASSERT_TRUE(storage_.CreateUser(admin));
  EXPECT_GT(admin.ID, 0);
  User operator_user{.Username = "op", .Role = "user", .Password = "$2a$10$other"};
  ASSERT_TRUE(storage_.CreateUser(operator_user));

  // The role and password differ from the first admin's, so the conflict can come from the name
  // alone.
  User again{.Username = "admin", .Role = "user", .Password = "x"};
  auto conflict = storage_.CreateUser(again);
  ASSERT_FALSE(conflict);
  ExpectError(conflict.error(), codes::kConflict, 409, "user 'admin' already exists");

  EXPECT_EQ(*storage_.CountAdminUsers(), 1);
  EXPECT_TRUE(*storage_.UserExists("op"));
  EXPECT_FALSE(*storage_.UserExists("ghost"));
  EXPECT_EQ(storage_.GetAllAuthUsers()->size(), 2u);

  auto by_name = storage_.GetUserByUsername("admin");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->Password, "$2a$10$hash");
  auto missing_name = storage_.GetUserByUsername("ghost");
  ASSERT_FALSE(missing_name);
  ExpectError(missing_name.error(), codes::kNotFound, 404, "user `ghost` does not exist");
  // Unlike an unknown name, an unknown id is reported as a database error with status 500. Callers
  // that tell the two apart depend on it.
  auto missing_id = storage_.GetUserByID(987654);
  ASSERT_FALSE(missing_id);
  ExpectError(missing_id.error(), codes::kDatabaseError, 500, "could not load user from database");

  User changed = *storage_.GetUserByID(operator_user.ID);
  Time created = changed.CreatedAt;
  EXPECT_EQ(created, clock_->Now());
  // Puts five minutes between creation and update, so that the two stamps cannot be mistaken for
  // each other.
  clock_->Advance(std::chrono::minutes(5));
  changed.Role = "admin";
  ASSERT_TRUE(storage_.UpdateUser(changed));
  auto reloaded = storage_.GetUserByID(operator_user.ID);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Role, "admin");
  EXPECT_EQ(reloaded->CreatedAt, created);
  EXPECT_EQ(reloaded->UpdatedAt, clock_->Now());
  EXPECT_EQ(*storage_.CountAdminUsers(), 2);

  // Renaming onto a taken name breaks the unique column.
  changed.Username = "admin";
  auto clash = storage_.UpdateUser(changed);
  ASSERT_FALSE(clash);
  // A clash on update carries the same message as a failed creation; the code and status tell the
  // caller it is a conflict.
  ExpectError(clash.error(), codes::kConflict, 409, "could not create user");

  ASSERT_TRUE(storage_.DeleteUser(operator_user.ID));
  // Deleting an account that is already gone succeeds.
  ASSERT_TRUE(storage_.DeleteUser(operator_user.ID));
  EXPECT_EQ(storage_.GetAllAuthUsers()->size(), 1u);
}

// Four threads each add 1 ten times through a load and a save. Without the lock, two could load
// the same total and one addition would be lost.
TEST_P(RepositoryTest, LicenceLockSerialisesReadModifyWrite) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1)));
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The body works through the `locked` storage it is given, so its load and save belong to
        // the locked unit of work.
        auto done = storage_.WithLicenseLock(1, [](DBStorage& locked) -> Result<void> {
          auto data = locked.LoadLicenseByID(1);
          if (!data) return Fail(data.error());
          // Gives other threads a chance to run between load and save, where a missing lock would
          // do harm.
          std::this_thread::yield();
          data->TotalConsumptions += 1;
          return locked.SaveLicense(*data);
        });
        if (!done) failures++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 10 rounds each must add up to 40.
  EXPECT_EQ(storage_.LoadLicenseByID(1)->TotalConsumptions, kThreads * kRounds);
}

TEST_P(RepositoryTest, FailedLockedBodyRollsBack) {
  QUORVEL_REQUIRE_DATABASE();
  ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1)));
  auto failed = storage_.WithLicenseLock(1, [](DBStorage& locked) -> Result<void> {
    FloatingUser user{.Username = "temp", .LicenseID = 1};
    // The insert itself has to succeed; otherwise the empty list at the end would say nothing
    // about a rollback.
    if (auto saved = locked.UpsertFloatingUser(user); !saved) return saved;
    return Fail(Error::Plain("changed my mind"));
  });
  ASSERT_FALSE(failed);
  // The body's own error comes back unchanged.
  EXPECT_EQ(failed.error().Text(), "changed my mind");
  EXPECT_TRUE(storage_.GetFloatingUsersByLicenseID(1)->empty());
}

// Two server instances sharing one PostgreSQL database: each has its own pool and its own
// in-process locks, so only the database's lock keeps their read-modify-write cycles apart.
TEST(SharedPostgres, TwoInstancesAreSerialisedPerLicence) {
  // Not part of the parameterised suite: it needs two storages on one server database, so it makes
  // its own and ends early when there is none.
  auto database = quorvel::testing::TestDatabase::Make(Backend::kPostgres);
  if (!database) return;
  std::vector<DBStorage> instances;
  std::vector<DatabasePtr> pools;
  auto clock = quorvel::testing::MakeFakeClock();
  for (int i = 0; i < 2; ++i) {
    auto db = OpenDatabase(database->config());
    ASSERT_TRUE(db) << db.error().Text();
    pools.push_back(*db);
    // Both instances get the same document key, as each must decrypt what the other has written.
    instances.emplace_back(
        *db, std::make_shared<DefaultCryptoProvider>(quorvel::testing::kDocumentKey), clock);
  }
  // The schema is set up once, through the first pool, before either instance uses the shared
  // database.
  ASSERT_TRUE(CheckMigrations(*pools[0]));
  ASSERT_TRUE(instances[0].SaveLicense(MakeLicense(1)));

  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 use the first instance, 1 and 3 the second, so there is contention within
      // an instance as well as between the two.
      const DBStorage& instance = instances[t % 2];
      for (int i = 0; i < kRounds; ++i) {
        auto done = instance.WithLicenseLock(1, [](DBStorage& locked) -> Result<void> {
          auto data = locked.LoadLicenseByID(1);
          if (!data) return Fail(data.error());
          data->TotalConsumptions += 1;
          return locked.SaveLicense(*data);
        });
        if (!done) failures++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 15 rounds each make 60, read through the instance that did not create the
  // licence.
  EXPECT_EQ(instances[1].LoadLicenseByID(1)->TotalConsumptions, 4 * kRounds);
  for (auto& pool : pools) (void)pool->Close();
}

// Each record's description against the engine: every member holding a value of its own (each
// optional once empty and once set) is bound, stored and read back unchanged.
TEST_P(RepositoryTest, EveryRecordReadsBackAsItsDescriptionBoundIt) {
  QUORVEL_REQUIRE_DATABASE();
  // Six decimals, the finest step PostgreSQL stores, and an offset other than UTC.
  const Time at = *ParseRFC3339("2030-01-02T03:04:05.123456+02:00");
  const Time later = at.Add(std::chrono::hours(50));
  // Holds both kinds of quote, characters outside ASCII, a semicolon and a comment mark, which
  // would break a statement if the text were pasted in rather than bound.
  const std::string odd = "O'Brien \"\u00abq\u00bb\" ; --";
  // 2 to the power of 40 does not fit in 32 bits, so a column or conversion that is too narrow
  // shows up.
  const std::int64_t big = std::int64_t{1} << 40;

  // The calls build on one another: product 8 names vendor 7, the licences name product 8, and the
  // features and leases name licences 9 and 10. Keep this order when adding a record.
  ExpectReadsBack<Vendor>(tables::Vendors(), {{.ID = 7, .Name = odd}});
  ExpectReadsBack<Product>(tables::Products(), {{.ID = 8,
                                                 .Code = "code",
                                                 .Name = odd,
                                                 .Version = "1.2",
                                                 .Description = "desc",
                                                 .ReleaseDate = at,
                                                 .CreatedAt = later,
                                                 .UpdatedAt = later.Add(std::chrono::seconds(1)),
                                                 .VendorID = 7}});
  // The two optional members, expiry and bundle parent, are empty here and set in the second
  // licence below.
  License parent{.LicenseID = 9,
                 .Key = "K-9",
                 .Username = "holder",
                 .Password = odd,
                 .CreatedAt = at,
                 .ExpiresAt = std::nullopt,
                 .ProductID = 8,
                 .VendorCode = "vc",
                 .IsFloating = true,
                 .ConsumptionPeriod = "monthly",
                 .IsLocalLicense = false,
                 .VendorID = big,
                 .Salt = "salt",
                 .IV = "iv",
                 .Ciphertext = "ciphertext",
                 .BundleLicenseID = std::nullopt};
  // Swaps the two flags: floating and local are opposite in both records, so exchanged columns
  // would be noticed. The parent, 9, is inserted before the member that names it.
  License member = parent;
  member.LicenseID = 10;
  member.Key = "K-10";
  member.ExpiresAt = later;
  member.IsFloating = false;
  member.IsLocalLicense = true;
  member.BundleLicenseID = 9;
  ExpectReadsBack<License>(tables::Licenses(), {parent, member});
  // One feature with a period and one without. They share a licence, so their codes have to be in
  // ascending order.
  ExpectReadsBack<Feature>(tables::Features(),
                           {{9, "f-daily", "consumption", "daily"}, {9, "f-none", odd, {}}});
  // Fills the user name to 512 characters; the feature lease below does the same for the feature
  // code.
  ExpectReadsBack<FloatingUser>(tables::FloatingUsers(),
                                {{.ID = big,
                                  .Username = std::string(512, 'n'),
                                  .Email = "a@example.test",
                                  .LicenseID = 9,
                                  .Product = odd,
                                  .ProductID = 8,
                                  .FloatingAmount = 3,
                                  .FloatingEndTime = later,
                                  .CreatedAt = at,
                                  .LastCheck = at.Add(std::chrono::seconds(5)),
                                  .VendorID = 7,
                                  .IsBorrowed = true}});
  // The negative amount tests storage of the sign and is not a meaningful lease.
  ExpectReadsBack<FloatingFeatureUser>(tables::FloatingFeatureUsers(),
                                       {{.ID = 4,
                                         .FloatingFeatureID = big,
                                         .Username = odd,
                                         .Email = "b@example.test",
                                         .LicenseID = 10,
                                         .FeatureCode = std::string(512, 'f'),
                                         .Product = "product",
                                         .FloatingAmount = -2,
                                         .FloatingEndTime = later,
                                         .CreatedAt = at,
                                         .LastCheck = later,
                                         .VendorCode = "vc",
                                         .VendorID = 7}});
  ExpectReadsBack<User>(tables::Users(), {{.ID = 3,
                                           .Username = odd,
                                           .Role = "admin",
                                           .Password = "$2a$10$hash",
                                           .CreatedAt = at,
                                           .UpdatedAt = later}});
  // The minutes and hours differ, so the two intervals cannot be exchanged unnoticed.
  ExpectReadsBack<CloudConfig>(tables::CloudConfigs(), {{.ID = 1,
                                                         .BaseURL = "https://service.test/",
                                                         .APIKey = "api key",
                                                         .SharedKey = odd,
                                                         .ClientId = "client",
                                                         .ClientSecret = "secret",
                                                         .UseOAuth = true,
                                                         .APIPrefix = "/api/v1",
                                                         .SyncIntervalMinutes = 15,
                                                         .SyncIntervalHours = big,
                                                         .DisableSync = true,
                                                         .ManagementAPIKey = "management key",
                                                         .ManagementURL = "https://manage.test/"}});
}

// Runs each TEST_P above once per back-end. A new engine added here must pass the same cases.
INSTANTIATE_TEST_SUITE_P(Backends, RepositoryTest,
                         ::testing::Values(Backend::kSqlite, Backend::kSqlcipher,
                                           Backend::kPostgres),
                         quorvel::testing::BackendParamName);

}  // namespace
}  // namespace quorvel::storage
