// Floating-feature leases: registration and renewal under the feature's seat rule, release,
// release of every seat of a feature, the lease list, and the release of ended leases.
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "core/seat_pool.h"
#include "core/usage_recording.h"
#include "storage/storage_error.h"

namespace quorvel::core {
namespace {

// Errors built here all carry status 400; callers tell them apart by `code`.
Error FeatureError(std::string_view code, std::string message) {
  return TracedError(400, code, std::move(message));
}

// The licence's offline floating feature of that code.
Result<std::shared_ptr<license::LicenseFeature>> FloatingFeature(const license::LicenseData& data,
                                                                 const std::string& code) {
  // Whatever error the lookup gave is replaced, so clients get one code for a feature that is
  // unknown or not assigned.
  auto feature = data.GetFeature(code);
  if (!feature) {
    return Fail(FeatureError(
        codes::kInvalidLicenseFeatureCode,
        Sprintf("License feature code: ' %s ' is invalid or not assigned to the license.", code)));
  }
  // The leases in this file depend on IsOfflineFloating alone; a feature with just IsFloating set
  // is turned away here.
  if (!(*feature)->IsOfflineFloating) {
    return Fail(FeatureError(codes::kFeatureNotFloating,
                             "License feature is not offline floating feature."));
  }
  return feature;
}

}  // namespace

// Gives `username` a lease on the feature, or extends the one already held. Both paths run under
// the licence lock; `renewal` and `in_use` are set inside the callback and carry out what the
// usage record needs after it.
Result<license::LicenseFeature> RegisterFloatingFeatureUser(const storage::DBStorage& storage,
                                                            std::int64_t id,
                                                            const std::string& feature_code,
                                                            const std::string& username,
                                                            const std::string& email) {
  license::LicenseFeature answer;
  bool renewal = false;
  std::int64_t in_use = 0;
  auto registered = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto data = tx.LoadLicenseByID(id);
    if (!data) return Fail(data.error());
    auto feature = FloatingFeature(*data, feature_code);
    if (!feature) return Fail(feature.error());
    Time now = tx.clock().Now().In(0);
    // The timeout counts minutes: a lease taken at 10:00 with a timeout of 30 ends at 10:30. A
    // renewal starts again from the present moment and does not add to the time left.
    Time end = AddClamped(now, (*feature)->FloatingTimeout, std::chrono::minutes(1));

    auto exists = tx.FloatingFeatureUserExists(username, id, feature_code);
    if (!exists) {
      return Fail(storage::DbError("could not verify if user already exists", exists.error()));
    }
    // A renewal comes before the seat count, so a user who already holds a seat can extend it even
    // when every seat is taken. Only the lease row changes; the licence document is not saved, and
    // the email passed in is not used.
    if (*exists) {
      auto user = tx.GetFloatingFeatureUser(username, id, feature_code);
      if (!user) return Fail(storage::DbError("could not load floating user", user.error()));
      user->FloatingEndTime = end;
      if (auto saved = tx.UpsertFloatingFeatureUser(*user); !saved) return Fail(saved.error());
      answer = **feature;
      renewal = true;
      return {};
    }

    // Counting and inserting under one lock keeps two users from both taking the last seat. With 3
    // seats and 2 taken, 2 >= 3 is false and the lease is granted; the next new user finds 3 >= 3
    // and is refused. A feature with 0 seats refuses every new user.
    auto taken = tx.CountFloatingFeatureSlotsTaken(id, feature_code);
    if (!taken) return Fail(taken.error());
    if (*taken >= (*feature)->FloatingUsers) {
      return Fail(FeatureError(codes::kFloatingNotAvailable,
                               "Requested registration count exceeds available floating slots."));
    }
    storage::FloatingFeatureUser user;
    user.FloatingFeatureID = (*feature)->Id;
    user.Username = username;
    user.Email = email;
    user.LicenseID = id;
    user.FeatureCode = feature_code;
    user.Product = data->ProductCode;
    user.FloatingAmount = 1;
    user.FloatingEndTime = end;
    user.CreatedAt = now;
    if (auto saved = tx.UpsertFloatingFeatureUser(user); !saved) return Fail(saved.error());
    // This number comes from the lease count and goes to the usage record, while the document's
    // own counter below advances from its previous value. The two are kept separately.
    in_use = *taken + 1;
    auto marked =
        data->RegisterFloatingFeature(feature_code, (*feature)->FloatingInUseCount + 1, now);
    if (!marked) return Fail(marked.error());
    if (auto stored = tx.SaveLicense(*data); !stored) return Fail(stored.error());

    // From here on only a copy is changed, after the document was saved, so the fields cleared
    // below stay intact in storage.
    answer = **feature;
    if (answer.ConsumptionPeriod && answer.ConsumptionPeriod->empty()) {
      answer.ConsumptionPeriod.reset();
    }
    // Local consumption is folded into the total and then zeroed, so a reader that adds the two
    // does not count it twice: 40 and 2 become 42 and 0.
    answer.TotalConsumptions =
        license::SaturatingAdd(answer.TotalConsumptions, answer.LocalConsumptions);
    answer.LocalConsumptions = 0;
    answer.FloatingStartDateTime.reset();
    answer.FloatingEndDateTime.reset();
    answer.FloatingTimeout = 0;
    answer.FloatingUsers = 0;
    return {};
  });
  if (!registered) {
    usage::Refused(storage, id, feature_code, username, registered.error());
    return Fail(registered.error());
  }
  usage::Granted(storage, id, feature_code, username, renewal, in_use);
  return answer;
}

Result<void> RemoveFloatingFeatureUser(const storage::DBStorage& storage, std::int64_t id,
                                       const std::string& feature_code,
                                       const std::string& username) {
  auto removed = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto data = tx.LoadLicenseByID(id);
    if (!data) return Fail(data.error());
    if (auto feature = FloatingFeature(*data, feature_code); !feature) {
      return Fail(feature.error());
    }
    // The lease is looked up only to stop here when that fails, before the document's seat counter
    // is lowered for a seat this user does not hold.
    if (auto user = tx.GetFloatingFeatureUser(username, id, feature_code); !user) {
      return Fail(user.error());
    }
    if (auto deleted = tx.DeleteFloatingFeatureUser(username, id, feature_code); !deleted) {
      return Fail(deleted.error());
    }
    // The lease row and the document's counter both track the seat, so both change under the same
    // lock.
    if (auto released = data->ReleaseFloatingFeature(feature_code, tx.clock().Now()); !released) {
      return Fail(released.error());
    }
    return tx.SaveLicense(*data);
  });
  if (removed) {
    usage::Released(storage, id, feature_code, username, storage::release_causes::kUnregister);
  }
  return removed;
}

Result<void> ReleaseAllFloatingFeatureUsers(const storage::DBStorage& storage, std::int64_t id,
                                            const std::string& feature_code) {
  // Read and deleted in one transaction, so each release recorded is one deleted.
  std::vector<std::string> users;
  auto released = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto groups = tx.GetFloatingFeatureUsersByLicenseID(id);
    if (!groups) return Fail(groups.error());
    for (const auto& group : *groups) {
      // The groups cover the whole licence; only the names under the requested feature are
      // collected, matching what is deleted below.
      if (group.Code != feature_code) continue;
      for (const auto& user : group.UsersList) users.push_back(user.Username);
    }
    return tx.DeleteAllFloatingFeatureUsersByLicenseAndFeature(id, feature_code);
  });
  // `users` is already filled when the deletion fails, so returning here keeps releases that did
  // not happen out of the usage records.
  if (!released) return released;
  for (const auto& user : users) {
    usage::Released(storage, id, feature_code, user, storage::release_causes::kReleaseAll);
  }
  return {};
}

Result<std::vector<storage::FeatureCodeID>> GetAllFeatureUsersByLicenseID(
    const storage::DBStorage& storage, std::int64_t id) {
  return storage.GetFloatingFeatureUsersByLicenseID(id);
}

Result<void> RemoveExpiredFloatingFeatureUser(const storage::DBStorage& storage,
                                              const storage::FloatingFeatureUser& user) {
  // The lease may have been renewed since it was found ended, or released by another server
  // instance's expiry job: only a lease this run deletes is counted off the document.
  bool released = false;
  auto removed =
      storage.WithLicenseLock(user.LicenseID, [&](storage::DBStorage& tx) -> Result<void> {
        // The deletion itself tests the end time against the present moment. When it deletes
        // nothing, the run ends as a success with the document untouched, so a seat is not counted
        // off twice.
        auto deleted = tx.DeleteEndedFloatingFeatureUser(user.Username, user.LicenseID,
                                                         user.FeatureCode, tx.clock().Now());
        if (!deleted) return Fail(deleted.error());
        if (!*deleted) return {};
        released = true;
        auto data = tx.LoadLicenseByID(user.LicenseID);
        if (!data) return Fail(data.error());
        // A licence that no longer has the feature is stored as it is.
        (void)data->ReleaseFloatingFeature(user.FeatureCode, tx.clock().Now());
        return tx.SaveLicense(*data);
      });
  // `released` is set before the document is loaded and saved, so it does not prove success on its
  // own: a failure in those later steps must leave no release on record.
  if (removed && released) {
    usage::Released(storage, user.LicenseID, user.FeatureCode, user.Username,
                    storage::release_causes::kExpired);
  }
  return removed;
}

Result<void> FloatingFeatureExpire(const storage::DBStorage& storage) {
  // Only the ended leases are read: live ones cost the run nothing.
  auto users = storage.GetEndedFloatingFeatureUsers(storage.clock().Now());
  if (!users) return Fail(users.error());
  int failed = 0;
  for (const auto& user : *users) {
    // One licence that cannot be released (its document unreadable, say) must not hold up the
    // ended leases of every other licence: it is logged, and retried by the next run.
    if (auto removed = RemoveExpiredFloatingFeatureUser(storage, user); !removed) {
      ++failed;
      log::Error(Error::Wrap(removed.error(),
                             "could not release the ended lease of user %s of feature %s of "
                             "license %d: %w",
                             user.Username, user.FeatureCode, user.LicenseID),
                 "Cron Floating Users Expiration");
    }
  }
  // The error comes after every lease has had its turn. With 5 ended leases and 1 that fails, the
  // other 4 are released and the message reports 1.
  if (failed > 0) {
    return Fail(Error::Plain(Sprintf(
        "%d ended feature leases could not be released; the next run tries them again", failed)));
  }
  return {};
}

}  // namespace quorvel::core
