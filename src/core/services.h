// The core operations of one server process, built once by main on the opened storage and handed
// to the HTTP layer (and later the scheduler).
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "cloud/license_service.h"
#include "core/accounts.h"
#include "core/attempt_throttle.h"
#include "core/licensing.h"
#include "core/offline.h"
#include "core/service_settings.h"
#include "core/tokens.h"
#include "storage/db_storage.h"

namespace quorvel::core {

struct Services {
  // `service` connects every exchange with the licensing service (libcurl in the process, an
  // in-memory service in tests); `config_passphrase` decrypts the stored service credentials.
  Services(const storage::DBStorage& storage, const ClockPtr& clock, std::string signing_key,
           cloud::LicenseServiceFactoryPtr service, std::string config_passphrase = {})
      : Storage(storage),
        TimeSource(clock),
        Tokens(storage, clock, std::move(signing_key)),
        Accounts(storage),
        PasswordAttempts(clock),
        Licensing(storage, clock, std::move(service), std::move(config_passphrase)),
        Offline(storage, clock, Licensing.Environment()) {}

  storage::DBStorage Storage;
  ClockPtr TimeSource;
  core::Tokens Tokens;
  core::Accounts Accounts;
  // Failed logins and password changes so far. Every attempt updates it, also through the const
  // Services the handlers hold; it locks itself.
  mutable core::AttemptThrottle PasswordAttempts;
  // Licences and bundles from the licensing service, and the synchronisation pass.
  core::Licensing Licensing;
  // Request texts and answer files for installations without a route to the licensing service.
  core::OfflineLicensing Offline;
  // The running scheduler's synchronisation switch, set by start-up once the scheduler runs.
  std::shared_ptr<SyncScheduleSlot> Schedule = std::make_shared<SyncScheduleSlot>();
};

using ServicesPtr = std::shared_ptr<const Services>;

}  // namespace quorvel::core
