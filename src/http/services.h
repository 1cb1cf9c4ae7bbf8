// What the handlers reach: the core operations on the storage of the process context.
#pragma once

#include <memory>
#include <string>

#include "core/accounts.h"
#include "core/tokens.h"
#include "storage/db_storage.h"

namespace quorvel::http {

struct Services {
  Services(const storage::DBStorage& storage, std::string signing_key)
      : Tokens(storage, std::move(signing_key)), Accounts(storage) {}

  core::Tokens Tokens;
  core::Accounts Accounts;
};

using ServicesPtr = std::shared_ptr<const Services>;

}  // namespace quorvel::http
