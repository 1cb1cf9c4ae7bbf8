// The storage facade's read caches and the record of what a transaction's writes touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "license/license_data.h"
#include "storage/db_storage.h"
#include "storage/models.h"
#include "storage/read_cache.h"

namespace quorvel::storage {

// The read caches of one database. Licence documents and answers drop an entry when the licence's
// row (or a bundle member's) is saved; answers also when the licence's leases change.
struct ReadCaches {
  explicit ReadCaches(std::size_t entries)
      : documents(entries, kCacheMaxAge),
        answers(entries, kCacheMaxAge),
        accounts(entries, kCacheMaxAge),
        account_lists(entries == 0 ? 0 : 1, kCacheMaxAge) {}

  ReadCache<std::int64_t, std::shared_ptr<const license::LicenseData>> documents;
  ReadCache<std::int64_t, std::string> answers;
  ReadCache<std::string, User> accounts;
  ReadCache<int, std::vector<User>> account_lists;  // one entry: every account (key 0)
};

struct TouchedByWrites {
  std::vector<std::int64_t> documents;
  std::vector<std::int64_t> leases;
  bool licenses = false;
  bool accounts = false;
};

}  // namespace quorvel::storage
