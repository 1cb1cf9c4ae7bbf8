// What the seat pool and metering record into the usage history (storage/usage_log.h): called
// after the change committed (or was refused), never inside its transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/db_storage.h"

namespace quorvel::core::usage {

// A seat (feature empty) or feature seat taken anew or renewed; `in_use` after it, as admission
// counted the seats.
void Granted(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
             const std::string& user, bool renewal, std::int64_t in_use);
void Released(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
              const std::string& user, std::string_view cause);
void Borrowed(const storage::DBStorage& storage, std::int64_t id, const std::string& user);
void Consumed(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
              std::int64_t amount);
// A refusal of a seat, feature seat, borrow or consumption: recorded with its error code as the
// reason when it is the client's answer (a 4xx error of a licence that exists); failures of the
// server itself and requests for unknown licences are not denials.
void Refused(const storage::DBStorage& storage, std::int64_t id, const std::string& feature,
             const std::string& user, const Error& error, std::int64_t amount = 0);

}  // namespace quorvel::core::usage
