// The storage facade: the database handle and the document cipher, and every repository
// operation the rest of the server reads and writes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "license/license_data.h"
#include "storage/crypto_provider.h"
#include "storage/database.h"
#include "storage/dialect.h"
#include "storage/models.h"
#include "storage/usage_log.h"

namespace quorvel::storage {

class LicenseLocks;
class GroupCommit;
struct ReadCaches;
struct TouchedByWrites;

// How the facade trades memory and transactions for speed (the `database` keys CacheEntries and
// DisableGroupCommit).
struct StorageTuning {
  // Entries of each read cache (licence documents, licence answers, operator accounts); 0 turns
  // the caches off.
  std::size_t CacheEntries = 1000;
  // Writers of licence documents and leases that arrive together share one transaction and its
  // one durable commit (each in a savepoint of its own); off, each writer commits alone (on SQLite
  // one after the other in a queue, elsewhere at once).
  bool GroupCommit = true;
  // The usage history's retention and its user names.
  UsageSettings Usage;
};

// How long a cached entry is served before it is read again: what another server instance
// sharing the database changed is seen after at most this long.
inline constexpr std::chrono::seconds kCacheMaxAge{1};

class DBStorage {
 public:
  DBStorage() = default;
  // Times the repositories stamp on rows (creation, update, last check) come from `clock`.
  DBStorage(DatabasePtr db, CryptoProviderPtr crypto, ClockPtr clock,
            const StorageTuning& tuning = {});

  DatabasePtr DB;
  std::shared_ptr<storage::CryptoProvider> CryptoProvider;

  // A copy of this facade whose statements all run in `session` (an open transaction).
  DBStorage Bound(Session& session) const;

  // Serialises writers of one licence document: runs `body` in one transaction while holding an
  // in-process lock on the licence id and, where the engine has one, a transaction-scoped lock on
  // the same id that other server instances sharing the database also take.
  Result<void> WithLicenseLock(std::int64_t license_id,
                               const std::function<Result<void>(DBStorage&)>& body) const;
  // As WithLicenseLock for several licences at once (a bundle and its members): the locks are taken
  // in ascending id order, the order every holder of more than one uses.
  Result<void> WithLicenseLocks(std::vector<std::int64_t> license_ids,
                                const std::function<Result<void>(DBStorage&)>& body) const;
  // Serialises the checks and writes of operator accounts (the last-administrator rule): runs
  // `body` in one transaction that holds a lock every server instance on the database takes.
  Result<void> WithAccountsLock(const std::function<Result<void>(DBStorage&)>& body) const;

  // Licences.
  Result<void> SaveLicense(const license::LicenseData& data) const;
  // Outside a transaction the document comes from the read cache when it holds it.
  Result<license::LicenseData> LoadLicenseByID(std::int64_t id) const;
  // The licence as clients read it (the document with its lease counts, written as JSON): the
  // cached text, or `render`'s, kept when none of the licences it names changed meanwhile.
  struct RenderedLicense {
    std::string text;
    std::vector<std::int64_t> members;  // the bundle members whose rows and leases it counts
  };
  Result<std::string> LicenseAnswer(std::int64_t id,
                                    const std::function<Result<RenderedLicense>()>& render) const;
  Result<license::LicenseData> LoadLicenseByLicenseKey(const std::string& key) const;
  Result<std::vector<license::LicenseData>> LoadAllLicenses() const;
  // The ids of the stored licences, ascending (nothing is decrypted).
  Result<std::vector<std::int64_t>> LicenseIDs() const;
  Result<std::vector<license::LicenseData>> LoadProductLicensesByCode(
      const std::string& code) const;
  Result<void> SaveProduct(const license::ProductDetails& details) const;
  Result<void> SaveVendor(std::int64_t id, const std::string& name) const;
  Result<void> SaveFeature(const std::string& code, std::int64_t license_id,
                           const std::string& feature_type,
                           const std::optional<std::string>& consumption_period) const;
  Result<std::vector<License>> GetDailyResetLicenses() const;
  Result<std::vector<License>> GetWeeklyResetLicenses() const;
  Result<std::vector<License>> GetMonthlyResetLicenses() const;
  Result<std::vector<License>> GetAnnualResetLicenses() const;
  // Decrypts one stored row into its document (the legacy installation-file form converted).
  Result<license::LicenseData> DecryptLicense(const License& row) const;

  // Service settings. Credentials are stored as they were written in the configuration (an
  // encrypted credential stays encrypted); ResolveStoredCredential gives their plain values.
  Result<void> SaveCloudConfig(CloudConfig config) const;
  Result<CloudConfig> LoadCloudConfig() const;
  Result<void> UpdateCloudConfigFields(const std::map<std::string, Value>& fields) const;

  // The installation's device identifier: the stored one, or `make()`'s, stored first. When two
  // server instances store one at the same time, both return the one that was stored.
  Result<std::string> InstallationDeviceID(const std::function<Result<std::string>()>& make) const;
  // The period of the last finished run of scheduled job `job` (empty when it never ran), and
  // records `period` as its last.
  Result<std::string> LastScheduledRun(const std::string& job) const;
  Result<void> RecordScheduledRun(const std::string& job, const std::string& period) const;

  // Deletes the rows of `table` that satisfy `condition`, whose `?` placeholders take `values`.
  // The condition is fixed text of the caller; values are always bound.
  Result<void> DeleteWhere(const TableDef& table, std::string_view condition,
                           std::vector<Value> values) const;

  // Floating-user leases.
  Result<void> UpsertFloatingUser(FloatingUser& user) const;
  Result<FloatingUser> GetFloatingUser(const std::string& username, std::int64_t license_id) const;
  Result<std::vector<FloatingUser>> GetFloatingUsersByLicenseID(std::int64_t license_id) const;
  Result<void> DeleteAllFloatingUsersByLicense(std::int64_t license_id) const;
  // Every lease row of the licence, ended or not.
  Result<std::int64_t> CountFloatingUsers(std::int64_t license_id) const;
  // Whether `username` holds a lease row of the licence, and whether that lease ends after `now`.
  struct LeaseState {
    bool exists = false;
    bool live = false;
  };
  Result<LeaseState> FloatingUserLease(const std::string& username, std::int64_t license_id,
                                       const Time& now) const;
  // The licence's leases whose end is later than `now`.
  Result<std::int64_t> CountActiveFloatingUsers(std::int64_t license_id, const Time& now) const;
  // Inserts the lease (its id is ignored); when the (licence, username) pair already has one, only
  // moves that lease's end and last check to the given ones.
  Result<void> InsertOrRenewFloatingUser(const FloatingUser& user) const;
  Result<void> DeleteFloatingUser(std::int64_t license_id, const std::string& username) const;
  // Deletes the leases of every licence whose end is at or before `now`; gives those it deleted.
  Result<std::vector<FloatingUser>> DeleteExpiredFloatingUsers(const Time& now) const;

  // Floating-feature leases.
  Result<void> UpsertFloatingFeatureUser(FloatingFeatureUser& user) const;
  Result<FloatingFeatureUser> GetFloatingFeatureUser(const std::string& username,
                                                     std::int64_t license_id,
                                                     const std::string& feature_code) const;
  Result<bool> FloatingFeatureUserExists(const std::string& username, std::int64_t license_id,
                                         const std::string& feature_code) const;
  Result<std::int64_t> CountFloatingFeatureSlotsTaken(std::int64_t license_id,
                                                      const std::string& feature_code) const;
  Result<std::vector<FeatureCodeID>> GetFloatingFeatureUsersByLicenseID(
      std::int64_t license_id) const;
  Result<std::vector<FloatingFeatureUser>> GetAllFloatingFeatureUsers() const;
  // The feature leases of every licence whose end is before `now`.
  Result<std::vector<FloatingFeatureUser>> GetEndedFloatingFeatureUsers(const Time& now) const;
  Result<void> DeleteFloatingFeatureUser(const std::string& username, std::int64_t license_id,
                                         const std::string& feature_code) const;
  // Deletes that lease only if it ended before `now` (it was not renewed meanwhile); true when it
  // was deleted, false when it is live or already gone (another instance's expiry job took it).
  Result<bool> DeleteEndedFloatingFeatureUser(const std::string& username, std::int64_t license_id,
                                              const std::string& feature_code,
                                              const Time& now) const;
  Result<void> DeleteAllFloatingFeatureUsersByLicenseAndFeature(
      std::int64_t license_id, const std::string& feature_code) const;

  // Operator accounts.
  Result<User> GetUserByID(std::int64_t id) const;
  Result<User> GetUserByUsername(const std::string& username) const;
  // As GetUserByUsername, from the read cache outside a transaction (the role check's lookup).
  Result<User> CachedUserByUsername(const std::string& username) const;
  Result<bool> UserExists(const std::string& username) const;
  Result<void> CreateUser(User& user) const;
  Result<void> UpdateUser(User& user) const;
  Result<void> DeleteUser(std::int64_t id) const;
  Result<std::int64_t> CountAdminUsers() const;
  Result<std::vector<User>> GetAllAuthUsers() const;

  // The usage history every copy of this facade records into.
  UsageLog& Usage() const { return *usage_; }

  Session& session() const { return session_ != nullptr ? *session_ : *DB; }
  const Dialect& dialect() const { return DialectFor(DB->engine()); }
  const Clock& clock() const { return *clock_; }

 private:
  Result<std::vector<License>> ResetLicenses(std::string_view period) const;
  Result<std::vector<license::LicenseData>> DecryptAll(const std::vector<License>& rows) const;
  // Runs `body` in a transaction (or the one this facade is bound to) after `lock_sql`, if any.
  Result<void> InLockedTransaction(const std::string& lock_sql, std::vector<Value> lock_params,
                                   const std::function<Result<void>(DBStorage&)>& body) const;
  // A copy bound to `session` whose writes are recorded in `touched`, to be applied to the read
  // caches once the transaction has ended.
  DBStorage Recording(Session& session, std::shared_ptr<TouchedByWrites> touched) const;
  // DeleteWhere without touching the caches; the number of rows deleted.
  Result<std::int64_t> RemoveWhere(const TableDef& table, std::string_view condition,
                                   std::vector<Value> values) const;
  // What a write touched: dropped from the caches now, or after the transaction it runs in.
  void DocumentChanged(std::int64_t license_id) const;
  void LeasesChanged(std::int64_t license_id) const;
  void LicensesChanged() const;  // every licence's document and leases
  void AccountsChanged() const;
  void Apply(const TouchedByWrites& touched) const;

  Session* session_ = nullptr;
  std::shared_ptr<LicenseLocks> locks_;
  ClockPtr clock_;
  std::shared_ptr<ReadCaches> caches_;
  std::shared_ptr<GroupCommit> group_commit_;
  std::shared_ptr<TouchedByWrites> touched_;
  std::shared_ptr<UsageLog> usage_ = std::make_shared<UsageLog>();
};

// Documents stored by earlier releases hold `installation_file` as a text (a download address);
// this turns it into the object form (or null for an empty text). Anything else comes back as it
// was.
std::string PatchLegacyInstallationFile(const std::string& text);

}  // namespace quorvel::storage
