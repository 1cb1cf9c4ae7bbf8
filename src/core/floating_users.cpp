// Floating-user leases: registration and renewal under the seat rule, unregistering, release of
// every seat of a licence, the lease list, borrowing, and the deletion of ended leases.
#include <chrono>

#include "base/format.h"
#include "core/seat_pool.h"
#include "core/usage_recording.h"
#include "storage/storage_error.h"

namespace quorvel::core {
namespace {

Error SeatError(std::string_view code, std::string message) {
  return TracedError(400, code, std::move(message));
}

// What registration answers: local consumption folded into the totals (nothing is saved).
void FoldConsumption(license::LicenseData& data) {
  FoldFeatureConsumption(data, /*clear_local=*/true);
  if (data.TotalConsumptions != 0 || data.LocalConsumptions != 0) {
    data.TotalConsumptions = license::SaturatingAdd(data.TotalConsumptions, data.LocalConsumptions);
    data.LocalConsumptions = 0;
  }
}

}  // namespace

Result<license::LicenseData> RegisterOrRenewFloatingUser(const storage::DBStorage& storage,
                                                         std::int64_t id,
                                                         const std::string& username,
                                                         const std::string& email) {
  // Registration saves no document: it is read once, before the seat is decided.
  auto loaded = storage.LoadLicenseByID(id);
  if (!loaded) return Fail(loaded.error());
  license::LicenseData data = std::move(*loaded);

  bool renewal = false;
  auto registered = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    Time now = tx.clock().Now().In(0);
    Time end = AddClamped(now, data.FloatingTimeout, std::chrono::minutes(1));
    auto lease = tx.FloatingUserLease(username, id, now);
    if (!lease) {
      return Fail(storage::DbError("failed to search for existing user", lease.error()));
    }
    auto active = tx.CountActiveFloatingUsers(id, now);
    if (!active) {
      return Fail(storage::DbError("failed to count registered floating users", active.error()));
    }
    // A live lease always renews. An ended one whose row the expiry job has not deleted yet is
    // admitted like a new user: renewing it regardless would put one lease over the cap.
    if (!lease->live && *active >= data.MaxFloatingUsers) {
      return Fail(SeatError(codes::kFloatingNotAvailable, "maximum users reached"));
    }
    storage::FloatingUser user;
    user.Username = username;
    user.Email = email;
    user.LicenseID = id;
    user.Product = data.ProductCode;
    user.FloatingAmount = 1;
    user.FloatingEndTime = end;
    user.CreatedAt = now;
    user.LastCheck = now;
    // A renewal conflicts with the existing lease and only moves its end and last check.
    if (auto saved = tx.InsertOrRenewFloatingUser(user); !saved) {
      return Fail(storage::DbError(
          lease->exists ? "failed to update existing user" : "failed to create floating user",
          saved.error()));
    }
    // Under the licence's lock the count moves only by this lease: it counted if it was live,
    // and counts now if its new end is later than now (a zero-minute lease ends at once).
    data.FloatingInUseDevices = *active - (lease->live ? 1 : 0) + (end > now ? 1 : 0);
    renewal = lease->live;
    return {};
  });
  if (!registered) {
    usage::Refused(storage, id, "", username, registered.error());
    return Fail(registered.error());
  }
  usage::Granted(storage, id, "", username, renewal, data.FloatingInUseDevices);
  FoldConsumption(data);
  return data;
}

Result<void> RemoveFloatingUser(const storage::DBStorage& storage, std::int64_t id,
                                const std::string& username) {
  auto removed = storage.DeleteFloatingUser(id, username);
  if (removed) usage::Released(storage, id, "", username, storage::release_causes::kUnregister);
  return removed;
}

Result<void> ReleaseAllFloatingUsers(const storage::DBStorage& storage, std::int64_t id) {
  // The leases are read and deleted in one transaction, so each release recorded is one deleted.
  std::vector<storage::FloatingUser> users;
  auto released = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto held = tx.GetFloatingUsersByLicenseID(id);
    if (!held) return Fail(held.error());
    users = std::move(*held);
    return tx.DeleteAllFloatingUsersByLicense(id);
  });
  if (!released) return released;
  for (const auto& user : users) {
    usage::Released(storage, id, "", user.Username, storage::release_causes::kReleaseAll);
  }
  return {};
}

Result<std::vector<storage::FloatingUser>> GetAllUsersByLicenseID(const storage::DBStorage& storage,
                                                                  std::int64_t id) {
  auto users = storage.GetFloatingUsersByLicenseID(id);
  if (!users) return Fail(users.error());
  for (auto& user : *users) user.ID = 0;
  return users;
}

Result<void> CleanupExpired(const storage::DBStorage& storage) {
  auto ended = storage.DeleteExpiredFloatingUsers(storage.clock().Now().In(0));
  if (!ended) return Fail(ended.error());
  for (const auto& user : *ended) {
    usage::Released(
        storage, user.LicenseID, "", user.Username,
        user.IsBorrowed ? storage::release_causes::kBorrowEnd : storage::release_causes::kExpired);
  }
  return {};
}

nlohmann::ordered_json ToJson(const BorrowResponse& response) {
  nlohmann::ordered_json json;
  json["license_id"] = response.LicenseID;
  // Whole seconds, with the offset the time carries.
  Time until = response.BorrowedUntil;
  until.nanos = 0;
  json["borrowed_until"] = FormatRFC3339(until);
  json["max_borrow_time"] = response.MaxBorrowTime;
  json["device_id"] = response.DeviceID;
  return json;
}

BorrowResponse GenerateBorrowResponse(const Time& until, const license::LicenseData& data) {
  return BorrowResponse{data.ID, until, data.MaxBorrowTime, ""};
}

Result<BorrowResponse> BorrowFloating(const storage::DBStorage& storage, std::int64_t id,
                                      const std::string& username,
                                      const std::optional<Time>& until) {
  BorrowResponse response;
  // The document is stored again at the end, so it is read under the licence's lock: a change
  // made by another writer in between is never overwritten.
  auto borrowed = storage.WithLicenseLock(id, [&](storage::DBStorage& tx) -> Result<void> {
    auto data = tx.LoadLicenseByID(id);
    if (!data) return Fail(data.error());
    if (!data->IsFloating) {
      return Fail(
          SeatError(codes::kInvalidOperation, "License must be an offline floating license."));
    }
    if (data->MaxBorrowTime == 0) {
      return Fail(SeatError(codes::kLicenseBorrowNotAllowed, "License does not allow borrowing"));
    }
    auto user = tx.GetFloatingUser(username, id);
    if (!user) return Fail(user.error());
    if (user->IsBorrowed) {
      return Fail(SeatError(codes::kLicenseBorrowNotAllowed, "This license is already borrowed"));
    }
    Time now = tx.clock().Now().In(0);
    // A lease that has ended no longer holds a seat: borrowing it takes one again, so only while
    // one is free.
    if (!(user->FloatingEndTime > now)) {
      auto active = tx.CountActiveFloatingUsers(id, now);
      if (!active) {
        return Fail(storage::DbError("failed to count registered floating users", active.error()));
      }
      if (*active >= data->MaxFloatingUsers) {
        return Fail(SeatError(codes::kFloatingNotAvailable, "maximum users reached"));
      }
    }
    Time limit = AddClamped(now, data->MaxBorrowTime, std::chrono::hours(1));
    Time end = limit;
    if (until) {
      if (*until > limit) {
        return Fail(SeatError(codes::kBorrowUntilNotValid, "Borrow until field is not valid"));
      }
      end = *until;
    }
    if (!(end > user->FloatingEndTime)) {
      return Fail(SeatError(codes::kBorrowUntilNotValid,
                            "Borrow until field is smaller than current floating period"));
    }
    user->FloatingEndTime = end;
    user->IsBorrowed = true;
    if (auto saved = tx.UpsertFloatingUser(*user); !saved) return Fail(saved.error());
    if (auto stored = tx.SaveLicense(*data); !stored) return Fail(stored.error());
    response = GenerateBorrowResponse(end, *data);
    return {};
  });
  if (!borrowed) {
    usage::Refused(storage, id, "", username, borrowed.error());
    return Fail(borrowed.error());
  }
  usage::Borrowed(storage, id, username);
  return response;
}

}  // namespace quorvel::core
