// Databases of earlier releases: over-long lease user names, and licences without feature rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "storage/migrations.h"
#include "support/storage.h"

namespace quorvel::storage {
namespace {

using quorvel::testing::Backend;
using quorvel::testing::MakeFeature;
using quorvel::testing::MakeLicense;

// Runs the username-length and feature-row migrations against a live database, once for each
// backend. SetUp opens the database and hands the same handle to storage_, so raw SQL, the
// migrations and the storage calls all see the same data. A test first creates the tables, through
// CheckMigrations for the current layout or BuildEarlierRelease for the old one, then adds rows,
// migrates, and inspects columns and row counts. When no test database is made, db_ stays null and
// each test returns at once.
class MigrationTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    database_ = quorvel::testing::TestDatabase::Make(GetParam());
    if (!database_) return;
    auto db = OpenDatabase(database_->config());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    storage_ =
        DBStorage(db_, std::make_shared<DefaultCryptoProvider>(quorvel::testing::kDocumentKey),
                  quorvel::testing::MakeFakeClock());
  }
  void TearDown() override {
    // db_ is still null when SetUp stopped early, so there may be nothing to close.
    if (db_) (void)db_->Close();
  }
  bool Ready() const { return db_ != nullptr; }

  // The tables an earlier release wrote: lease user names without a length limit.
  void BuildEarlierRelease() {
    // Order matters for the foreign keys: licenses refers to products, and features refers to
    // licenses.
    for (const auto* table : {&tables::Vendors(), &tables::Products(), &tables::Licenses(),
                              &tables::Users(), &tables::CloudConfigs(), &tables::Features()})
      ASSERT_TRUE(SyncTable(*db_, *table));
    for (const auto* table : {&tables::FloatingUsers(), &tables::FloatingFeatureUsers()}) {
      // This is a copy, so the shared description keeps its 512 limit for the migration under
      // test.
      TableDef old = *table;
      // Every kText512 column is widened, which covers feature_code as well as username in the
      // feature lease table.
      for (auto& column : old.columns)
        if (column.type == ColumnType::kText512) column.type = ColumnType::kText;
      ASSERT_TRUE(SyncTable(*db_, old));
    }
    // The leases added later all use license_id 1, so that licence has to exist for their foreign
    // key.
    ASSERT_TRUE(storage_.SaveLicense(MakeLicense(1)));
  }

  void AddLease(const std::string& table, const std::string& name) {
    // The values follow the order of the question marks: the name, then the end time, which
    // floating_users requires to be non-null.
    std::vector<Value> params{name, quorvel::testing::FakeClock().Now()};
    std::string sql = table == "floating_users"
                          ? "INSERT INTO floating_users (username, license_id, floating_end_time) "
                            "VALUES (?, 1, ?)"
                          : "INSERT INTO floating_feature_users (username, license_id, "
                            "feature_code, floating_end_time) VALUES (?, 1, 'fx', ?)";
    auto added = db_->Exec(sql, params);
    ASSERT_TRUE(added) << added.error().Text();
  }

  bool UsernameLimited(const std::string& table) {
    const Dialect& dialect = DialectFor(db_->engine());
    // The columns are read back from the database itself, so the answer reflects what the
    // migration did and not what the description says.
    auto columns = dialect.Columns(*db_, table);
    EXPECT_TRUE(columns);
    for (const auto& column : *columns)
      if (column.name == "username")
        return dialect.TypeMatches(column, {"username", ColumnType::kText512});
    return false;
  }

  std::int64_t Count(const std::string& sql) {
    auto found = db_->Query(sql);
    EXPECT_TRUE(found) << found.error().Text();
    // count(*) yields one row even for an empty table, so front() is valid after a successful
    // query. -1 marks a failure, as no real count is negative.
    return found ? found->rows.front().Int(0).value_or(-1) : -1;
  }

  std::unique_ptr<quorvel::testing::TestDatabase> database_;
  DatabasePtr db_;
  DBStorage storage_;
};

TEST_P(MigrationTest, NewDatabaseHasNothingToMigrate) {
  if (!Ready()) return;
  // Both steps must succeed without their table and must not create it; CheckMigrations does that
  // below, with the limit already in place.
  ASSERT_TRUE(MigrateFloatingUsersUsernameTo512(*db_));
  ASSERT_TRUE(MigrateFloatingFeatureUsersUsernameTo512(*db_));
  auto exists = DialectFor(db_->engine()).TableExists(*db_, "floating_users");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  ASSERT_TRUE(CheckMigrations(*db_));
  ASSERT_TRUE(MigrateLicenseFeatures(storage_));
  EXPECT_TRUE(UsernameLimited("floating_users"));
  EXPECT_TRUE(UsernameLimited("floating_feature_users"));
  ASSERT_TRUE(CheckMigrations(*db_));  // a second start changes nothing
}

TEST_P(MigrationTest, OverLongNamesRefuseWithTheTenLongestAndChangeNothing) {
  if (!Ready()) return;
  BuildEarlierRelease();
  // Ids 1 to 12 get lengths 600 to 611, all above the limit. The short name added next becomes the
  // thirteenth row and must not be counted as too long.
  for (int i = 0; i < 12; ++i) AddLease("floating_users", std::string(600 + i, 'a' + i));
  AddLease("floating_users", "short");

  auto refused = MigrateFloatingUsersUsernameTo512(*db_);
  ASSERT_FALSE(refused);
  std::string examples;
  // The examples run from the longest down: id=12 length=611 first, id=3 length=602 last. That
  // makes ten, so lengths 600 and 601 are left out although the message still counts 12 rows.
  for (int i = 11; i >= 2; --i) {
    if (!examples.empty()) examples += ", ";
    examples += Sprintf("id=%d length=%d license_id=1", i + 1, 600 + i);
  }
  EXPECT_EQ(refused.error().Code(), codes::kDatabaseError);
  EXPECT_EQ(refused.error().Status(), 500);
  EXPECT_EQ(refused.error().Text(),
            "cannot migrate floating_users.username to size 512: found 12 row(s) with username "
            "longer than 512 characters. Try updating the floating user before updating Quorvel; "
            "examples: " +
                examples);
  EXPECT_FALSE(UsernameLimited("floating_users"));
  // All 12 long names and the short one must survive the refusal.
  EXPECT_EQ(Count("SELECT count(*) FROM floating_users"), 13);
}

TEST_P(MigrationTest, FeatureLeaseRefusalNamesTheFeature) {
  if (!Ready()) return;
  BuildEarlierRelease();
  AddLease("floating_feature_users", std::string(600, 'z'));
  auto refused = MigrateFloatingFeatureUsersUsernameTo512(*db_);
  ASSERT_FALSE(refused);
  // The feature variant appends feature_code to each example. The id is 1 because this table
  // numbers its own rows.
  EXPECT_EQ(refused.error().Text(),
            "cannot migrate floating_feature_users.username to size 512: found 1 row(s) with "
            "username longer than 512 characters. Try updating the floating feature user before "
            "updating Quorvel; examples: id=1 length=600 license_id=1 feature_code=fx");
}

TEST_P(MigrationTest, NamesWithinTheLimitAreKeptAndTheColumnLimited) {
  if (!Ready()) return;
  BuildEarlierRelease();
  // Exactly 512 characters is the longest name allowed, so this row must not trigger the refusal.
  AddLease("floating_users", std::string(512, 'm'));
  AddLease("floating_users", "bob");
  AddLease("floating_feature_users", "carol");
  ASSERT_TRUE(MigrateFloatingUsersUsernameTo512(*db_));
  ASSERT_TRUE(MigrateFloatingFeatureUsersUsernameTo512(*db_));
  EXPECT_TRUE(UsernameLimited("floating_users"));
  EXPECT_TRUE(UsernameLimited("floating_feature_users"));
  ASSERT_TRUE(CheckMigrations(*db_));
  auto users = storage_.GetFloatingUsersByLicenseID(1);
  ASSERT_TRUE(users) << users.error().Text();
  ASSERT_EQ(users->size(), 2u);
  // Looking the name up in full shows that it was not cut while the column changed.
  EXPECT_TRUE(storage_.GetFloatingUser(std::string(512, 'm'), 1));
  EXPECT_TRUE(*storage_.FloatingFeatureUserExists("carol", 1, "fx"));
  // The indexes of the rebuilt or altered table are in place again.
  FloatingUser twin{.Username = "bob", .LicenseID = 1};
  // The twin repeats bob on licence 1, a pair that ux_license_username keeps unique, so the write
  // must fail.
  EXPECT_FALSE(storage_.UpsertFloatingUser(twin));
}

TEST_P(MigrationTest, FeatureRowsAreRebuiltFromStoredDocuments) {
  if (!Ready()) return;
  ASSERT_TRUE(CheckMigrations(*db_));
  auto first = MakeLicense(1);
  first.LicenseFeatures =
      std::vector{MakeFeature("a", "consumption", "daily"), MakeFeature("b"), MakeFeature("c")};
  auto second = MakeLicense(2);
  second.LicenseFeatures = std::vector{MakeFeature("a"), MakeFeature("d", "consumption")};
  ASSERT_TRUE(storage_.SaveLicense(first));
  ASSERT_TRUE(storage_.SaveLicense(second));
  // Only the rows go; the stored licence documents remain as the source for rebuilding them.
  ASSERT_TRUE(db_->Exec("DELETE FROM features"));
  // A row that differs from its document stays as it is.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO features (license_id, code, feature_type) VALUES (2, 'd', 'legacy')"));

  ASSERT_TRUE(MigrateLicenseFeatures(storage_));
  // Licence 1 brings back a, b and c, and licence 2 brings back a. With the legacy row for d
  // already present, that makes five.
  EXPECT_EQ(Count("SELECT count(*) FROM features"), 5);
  EXPECT_EQ(Count("SELECT count(*) FROM features WHERE license_id = 2 AND code = 'd' AND "
                  "feature_type = 'legacy'"),
            1);
  // The period exists only in the document after the delete, so finding it shows the row was
  // rebuilt from there.
  EXPECT_EQ(Count("SELECT count(*) FROM features WHERE license_id = 1 AND code = 'a' AND "
                  "consumption_period = 'daily'"),
            1);
  // A second run finds every row present and must add no duplicates.
  ASSERT_TRUE(MigrateLicenseFeatures(storage_));
  EXPECT_EQ(Count("SELECT count(*) FROM features"), 5);
}

TEST_P(MigrationTest, AnUndecryptableLicenceAbortsTheWholeFeatureStep) {
  if (!Ready()) return;
  ASSERT_TRUE(CheckMigrations(*db_));
  auto first = MakeLicense(1);
  first.LicenseFeatures = std::vector{MakeFeature("a")};
  ASSERT_TRUE(storage_.SaveLicense(first));
  // This storage writes to the same database under a different key, so storage_ cannot read the
  // licence it saves.
  DBStorage other_key(db_, std::make_shared<DefaultCryptoProvider>("another key"),
                      quorvel::testing::MakeFakeClock());
  auto second = MakeLicense(2);
  second.LicenseFeatures = std::vector{MakeFeature("b")};
  ASSERT_TRUE(other_key.SaveLicense(second));
  // With the table emptied first, any row found later can only come from the migration.
  ASSERT_TRUE(db_->Exec("DELETE FROM features"));

  auto failed = MigrateLicenseFeatures(storage_);
  ASSERT_FALSE(failed);
  // A wrong key can show up as a failed decryption, or as output that does not decode as a
  // licence, so either error is accepted.
  EXPECT_TRUE(failed.error().Code() == codes::kDecryptionFailed ||
              failed.error().Text() == "could not decode license data")
      << failed.error().Text();
  // Licence 1 is readable, yet its feature must not remain either: the step writes all rows or
  // none.
  EXPECT_EQ(Count("SELECT count(*) FROM features"), 0);
}

// Each backend value reaches SetUp through GetParam, so every test above runs three times.
INSTANTIATE_TEST_SUITE_P(Backends, MigrationTest,
                         ::testing::Values(Backend::kSqlite, Backend::kSqlcipher,
                                           Backend::kPostgres),
                         quorvel::testing::BackendParamName);

}  // namespace
}  // namespace quorvel::storage
