// The lease repositories: floating users of a licence and floating users of a licence feature.
#include <algorithm>

#include "base/format.h"
#include "storage/db_storage.h"
#include "storage/repository_rows.h"
#include "storage/schema.h"

namespace quorvel::storage {

// ---- floating-user leases

Result<void> DBStorage::UpsertFloatingUser(FloatingUser& user) const {
  // Stamped before ValuesOf reads the user, so the row carries this time. The caller's object
  // keeps the new LastCheck even when the save below fails.
  user.LastCheck = clock_->Now();
  auto saved = UpsertById(session(), dialect(), tables::FloatingUsers(), ValuesOf(user), user.ID);
  if (!saved)
    return Fail(DbError(Sprintf("could not upsert floating user '%s' (license ID %d)",
                                user.Username, user.LicenseID),
                        saved.error()));
  LeasesChanged(user.LicenseID);
  return {};
}

Result<FloatingUser> DBStorage::GetFloatingUser(const std::string& username,
                                                std::int64_t license_id) const {
  std::vector<Value> params{username, license_id};
  // The ordering puts the lowest id first, which makes the choice repeatable should several rows
  // match. An ended lease is still found, since the end time is not compared here.
  return QueryOne<FloatingUser>(
      session(),
      SelectAll(dialect(), tables::FloatingUsers()) +
          " WHERE username = ? AND license_id = ? ORDER BY id",
      params, Sprintf("could not load floating user '%s' (license ID %d)", username, license_id),
      [] {
        return TracedError(404, codes::kUserNotFound,
                           "Floating user with the provided username not found");
      });
}

Result<std::vector<FloatingUser>> DBStorage::GetFloatingUsersByLicenseID(
    std::int64_t license_id) const {
  std::vector<Value> params{license_id};
  return QueryAll<FloatingUser>(
      session(), SelectAll(dialect(), tables::FloatingUsers()) + " WHERE license_id = ?", params,
      Sprintf("could not load floating users for license ID %d", license_id));
}

Result<void> DBStorage::DeleteAllFloatingUsersByLicense(std::int64_t license_id) const {
  // The number of deleted rows is not looked at: a licence without leases is a success too, and
  // the change is announced all the same.
  if (auto deleted = RemoveWhere(tables::FloatingUsers(), "license_id = ?", {license_id}); !deleted)
    return Fail(DbError(Sprintf("could not delete floating users for license ID %d", license_id),
                        deleted.error()));
  LeasesChanged(license_id);
  return {};
}

Result<std::int64_t> DBStorage::CountFloatingUsers(std::int64_t license_id) const {
  std::vector<Value> params{license_id};
  // Counts ended leases as well, for as long as their rows remain; CountActiveFloatingUsers is the
  // one that compares the end time.
  return QueryInt(
      session(), SelectCount(dialect(), tables::FloatingUsers()) + " WHERE license_id = ?", params);
}

// Answers both questions from the same rows, so a renewal or deletion cannot slip in between them.
// The CASE has no ELSE and yields NULL for an ended lease, which count() skips. A lease ending at
// 10:00, asked about at 10:00, gives the counts 1 and 0: it exists but is not live.
Result<DBStorage::LeaseState> DBStorage::FloatingUserLease(const std::string& username,
                                                           std::int64_t license_id,
                                                           const Time& now) const {
  // One statement: whether the lease row exists, and whether it ends after `now`.
  std::string sql = "SELECT count(*), count(CASE WHEN " + dialect().Instant("floating_end_time") +
                    " > " + dialect().Instant("?") + " THEN 1 END) FROM " +
                    dialect().Quote(tables::FloatingUsers().name) +
                    " WHERE license_id = ? AND username = ?";
  // The time comes first because its placeholder stands in the select list, ahead of those in the
  // WHERE clause.
  std::vector<Value> params{now, license_id, username};
  auto rows = LoggedQuery(session(), sql, params);
  if (!rows) return Fail(rows.error());
  // An aggregate without GROUP BY returns one row even when nothing matches, so a missing lease
  // shows as two zeros and an empty result is an error.
  if (rows->rows.empty()) return Fail(DbError("the lease count returned no row"));
  auto exists = rows->rows.front().Int(0);
  if (!exists) return Fail(exists.error());
  auto live = rows->rows.front().Int(1);
  if (!live) return Fail(live.error());
  return LeaseState{.exists = *exists > 0, .live = *live > 0};
}

// The comparison is strict and complements the `<=` of DeleteExpiredFloatingUsers: a lease ending
// exactly at `now` no longer takes a seat and may be deleted. Both sides go through Instant
// because text order can mislead: 12:00+02:00 is earlier than 11:00+00:00, yet sorts after it as
// text.
Result<std::int64_t> DBStorage::CountActiveFloatingUsers(std::int64_t license_id,
                                                         const Time& now) const {
  std::vector<Value> params{license_id, now};
  return QueryInt(session(),
                  SelectCount(dialect(), tables::FloatingUsers()) + " WHERE license_id = ? AND " +
                      dialect().Instant("floating_end_time") + " > " + dialect().Instant("?"),
                  params);
}

// Writes the lease in one statement keyed on licence and username. If that pair already has a row,
// only its end time and last check change, and the other columns keep their stored values.
// LastCheck is written as the caller set it, unlike in UpsertFloatingUser, and no id is handed
// back because the user is const.
Result<void> DBStorage::InsertOrRenewFloatingUser(const FloatingUser& user) const {
  const auto& table = tables::FloatingUsers();
  auto names = ColumnNames(table);
  // Leaves out the table's first column, so the statement does not set it. This relies on the
  // column order of the table definition.
  std::vector<std::string> columns(names.begin() + 1, names.end());
  std::string sql = dialect().UpsertSql(table, columns, {"license_id", "username"},
                                        {"floating_end_time", "last_check"});
  auto values = ValuesOf(user);
  // Drops the value of the same first column. Names and values are matched by position, so
  // removing only one of them would shift each value into the wrong column.
  values.erase(values.begin());
  auto saved = LoggedExec(session(), sql, values);
  if (!saved) return Fail(saved.error());
  LeasesChanged(user.LicenseID);
  return {};
}

Result<void> DBStorage::DeleteFloatingUser(std::int64_t license_id,
                                           const std::string& username) const {
  // Deleting a lease that is not there succeeds as well, so the call can be repeated.
  auto deleted = RemoveWhere(tables::FloatingUsers(), "license_id = ? AND username = ?",
                             {license_id, username});
  if (!deleted) return Fail(deleted.error());
  LeasesChanged(license_id);
  return {};
}

Result<std::vector<FloatingUser>> DBStorage::DeleteExpiredFloatingUsers(const Time& now) const {
  // Every licence's leases: with the shared commits of the seat writers, in their queue (on SQLite
  // a write outside it would wait for the file's lock behind a stream of commits). The leases that
  // went come back from the deletion itself, to tell the usage history: when two server instances
  // run the job at once, each lease is reported by the one that deleted it, never by both.
  std::vector<FloatingUser> ended;
  // Includes the lease that ends exactly at `now`, which CountActiveFloatingUsers has already
  // stopped counting.
  const std::string condition =
      dialect().Instant("floating_end_time") + " <= " + dialect().Instant("?");
  // The id list is empty because the deletion spans licences that are not known beforehand, so no
  // single licence is named for locking.
  auto deleted = WithLicenseLocks({}, [&](DBStorage& tx) -> Result<void> {
    std::vector<Value> params{now};
    // Runs on the session of `tx`, so that the deletion belongs to the transaction opened for this
    // body.
    auto gone = QueryAll<FloatingUser>(
        tx.session(), dialect().DeleteReturningSql(tables::FloatingUsers(), condition), params,
        "could not delete the ended floating users");
    if (!gone) return Fail(gone.error());
    // Assigned rather than appended: a shared transaction can be rolled back and its bodies run
    // again, and the list must then hold the rows of the last run only.
    ended = std::move(*gone);
    // The ended leases may belong to several licences, so the general notice is given instead of
    // one per licence, and it is skipped when nothing was deleted.
    if (!ended.empty()) tx.LicensesChanged();
    return {};
  });
  // The list is handed out only once the transaction has succeeded; otherwise leases whose
  // deletion was rolled back would be reported as ended.
  if (!deleted) return Fail(deleted.error());
  return ended;
}

// ---- floating-feature leases

Result<void> DBStorage::UpsertFloatingFeatureUser(FloatingFeatureUser& user) const {
  // Set before the values are collected, so that the stored row and the caller's object carry the
  // same time.
  user.LastCheck = clock_->Now();
  auto saved =
      UpsertById(session(), dialect(), tables::FloatingFeatureUsers(), ValuesOf(user), user.ID);
  if (!saved) return Fail(DbError("could not upsert floating feature user", saved.error()));
  return {};
}

Result<FloatingFeatureUser> DBStorage::GetFloatingFeatureUser(
    const std::string& username, std::int64_t license_id, const std::string& feature_code) const {
  std::vector<Value> params{username, license_id, feature_code};
  return QueryOne<FloatingFeatureUser>(
      session(),
      SelectAll(dialect(), tables::FloatingFeatureUsers()) +
          " WHERE username = ? AND license_id = ? AND feature_code = ? ORDER BY id",
      params, Sprintf("could not load floating feature user '%s'", username), [&] {
        return TracedError(404, codes::kUserNotFound, Sprintf("user `%s` not found", username));
      });
}

// Tells whether a row is there, not whether the lease still runs: an ended lease counts until it
// is deleted.
Result<bool> DBStorage::FloatingFeatureUserExists(const std::string& username,
                                                  std::int64_t license_id,
                                                  const std::string& feature_code) const {
  std::vector<Value> params{username, license_id, feature_code};
  auto count = QueryInt(session(),
                        SelectCount(dialect(), tables::FloatingFeatureUsers()) +
                            " WHERE username = ? AND license_id = ? AND feature_code = ?",
                        params);
  if (!count) return Fail(count.error());
  return *count > 0;
}

// Adds up the amounts instead of counting rows, since one lease can hold several slots: two users
// with 3 and 2 take 5. Ended leases keep their slots in this sum until their rows are deleted.
Result<std::int64_t> DBStorage::CountFloatingFeatureSlotsTaken(
    std::int64_t license_id, const std::string& feature_code) const {
  std::vector<Value> params{license_id, feature_code};
  auto sum = QueryInt(session(),
                      "SELECT sum(floating_amount) FROM " +
                          dialect().Quote(tables::FloatingFeatureUsers().name) +
                          " WHERE license_id = ? AND feature_code = ?",
                      params);
  if (!sum)
    return Fail(DbError(Sprintf("could not count floating slots for license ID %d and feature '%s'",
                                license_id, feature_code),
                        sum.error()));
  return *sum;
}

// Groups the leases by feature id and code together, in the order in which each pair first
// appears. Rows (7, A), (7, B), (7, A) give two groups, A with two users and B with one. The query
// sets no order, so callers cannot rely on the order of groups or users. A licence without leases
// gives an empty list.
Result<std::vector<FeatureCodeID>> DBStorage::GetFloatingFeatureUsersByLicenseID(
    std::int64_t license_id) const {
  std::vector<Value> params{license_id};
  auto rows = QueryAll<FloatingFeatureUser>(
      session(), SelectAll(dialect(), tables::FloatingFeatureUsers()) + " WHERE license_id = ?",
      params, Sprintf("could not load floating feature users for license ID %d", license_id));
  if (!rows) return Fail(rows.error());
  std::vector<FeatureCodeID> groups;
  for (auto& row : *rows) {
    auto group = std::ranges::find_if(groups, [&](const FeatureCodeID& g) {
      return g.ID == row.FloatingFeatureID && g.Code == row.FeatureCode;
    });
    if (group == groups.end()) {
      groups.push_back({row.FloatingFeatureID, row.FeatureCode, {}});
      // push_back may move the vector's storage and always invalidates the end iterator, so the
      // new group is looked up again before use.
      group = std::prev(groups.end());
    }
    // The row is moved last, after its id and code have been compared and copied into the group.
    group->UsersList.push_back(std::move(row));
  }
  return groups;
}

Result<std::vector<FloatingFeatureUser>> DBStorage::GetAllFloatingFeatureUsers() const {
  return QueryAll<FloatingFeatureUser>(session(),
                                       SelectAll(dialect(), tables::FloatingFeatureUsers()), {},
                                       "could not load all floating feature users");
}

// Lists leases that ended strictly before `now`, the same comparison as in
// DeleteEndedFloatingFeatureUser, so a listed lease that was not renewed still qualifies there
// when the same time is passed.
Result<std::vector<FloatingFeatureUser>> DBStorage::GetEndedFloatingFeatureUsers(
    const Time& now) const {
  std::vector<Value> params{now};
  return QueryAll<FloatingFeatureUser>(session(),
                                       SelectAll(dialect(), tables::FloatingFeatureUsers()) +
                                           " WHERE " + dialect().Instant("floating_end_time") +
                                           " < " + dialect().Instant("?"),
                                       params, "could not load all floating feature users");
}

Result<void> DBStorage::DeleteFloatingFeatureUser(const std::string& username,
                                                  std::int64_t license_id,
                                                  const std::string& feature_code) const {
  // Removes the lease whatever its end time, and a lease that does not exist is no error.
  if (auto deleted = DeleteWhere(tables::FloatingFeatureUsers(),
                                 "username = ? AND license_id = ? AND feature_code = ?",
                                 {username, license_id, feature_code});
      !deleted)
    return Fail(
        DbError(Sprintf("could not delete floating feature user '%s'", username), deleted.error()));
  return {};
}

Result<bool> DBStorage::DeleteEndedFloatingFeatureUser(const std::string& username,
                                                       std::int64_t license_id,
                                                       const std::string& feature_code,
                                                       const Time& now) const {
  // The end time is tested again inside the deletion, so a renewal made after the lease was listed
  // wins. A lease listed at 10:05 with its end at 10:00 and then renewed to 10:30 no longer
  // matches, and its row stays.
  auto deleted =
      RemoveWhere(tables::FloatingFeatureUsers(),
                  "username = ? AND license_id = ? AND feature_code = ? AND " +
                      dialect().Instant("floating_end_time") + " < " + dialect().Instant("?"),
                  {username, license_id, feature_code, now});
  if (!deleted) {
    return Fail(
        DbError(Sprintf("could not delete the ended lease of floating feature user '%s'", username),
                deleted.error()));
  }
  // False means that nothing was deleted, because the lease was gone or had not ended; it is not
  // an error.
  return *deleted > 0;
}

Result<void> DBStorage::DeleteAllFloatingFeatureUsersByLicenseAndFeature(
    std::int64_t license_id, const std::string& feature_code) const {
  // Frees the feature for every user of this licence, running leases included; the licence's other
  // features keep theirs.
  if (auto deleted = DeleteWhere(tables::FloatingFeatureUsers(),
                                 "license_id = ? AND feature_code = ?", {license_id, feature_code});
      !deleted)
    return Fail(DbError(Sprintf("could not delete all floating feature users for license ID %d and "
                                "feature '%s'",
                                license_id, feature_code),
                        deleted.error()));
  return {};
}

}  // namespace quorvel::storage
