/*
 * Turns what happened to a seat or a metered amount into one event for the usage log. Each public
 * function picks the event's kind and fills the fields that kind has, and all of them go through
 * Record, which stamps the time. Refused is the only one that may decide to record nothing.
 */
#include "core/usage_recording.h"

namespace quorvel::core::usage {
namespace {

// The time is read from the storage's clock at this call, so it is the moment of recording,
// slightly later than the change itself.
void Record(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
            std::string_view kind, const std::string& user, std::string reason, std::int64_t amount,
            std::int64_t in_use) {
  storage.Usage().Record(storage::UsageEvent{.At = storage.clock().Now(),
                                             .LicenseID = id,
                                             .Feature = feature,
                                             .Kind = kind,
                                             .User = user,
                                             .Reason = std::move(reason),
                                             .Amount = amount,
                                             .InUse = in_use});
}

}  // namespace

void Granted(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
             const std::string& user, bool renewal, std::int64_t in_use) {
  Record(storage, id, feature,
         renewal ? storage::usage_kinds::kRenewal : storage::usage_kinds::kGrant, user, "", 0,
         in_use);
}

void Released(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
              const std::string& user, std::string_view cause) {
  // An `in_use` of -1 stands where no seat count is at hand; only Granted is given one by its
  // caller.
  Record(storage, id, feature, storage::usage_kinds::kRelease, user, std::string(cause), 0, -1);
}

void Borrowed(const storage::DBStorage& storage, std::int64_t id, const std::string& user) {
  Record(storage, id, "", storage::usage_kinds::kBorrow, user, "", 0, -1);
}

void Consumed(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
              std::int64_t amount) {
  Record(storage, id, feature, storage::usage_kinds::kConsumption, "", "", amount, -1);
}

void Refused(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
             const std::string& user, const Error& error, std::int64_t amount) {
  // An unstructured error or one outside 400 to 499 is dropped: a 409 goes on to the next check, a
  // 500 does not.
  if (!error.IsStructured() || error.Status() < 400 || error.Status() >= 500) return;
  // These codes are client errors too, but they would file a denial under a licence or feature
  // that does not exist.
  if (error.Code() == codes::kLicenseNotFound || error.Code() == codes::kNotFound) return;
  Record(storage, id, feature, storage::usage_kinds::kDenial, user, error.Code(), amount, -1);
}

}  // namespace quorvel::core::usage
