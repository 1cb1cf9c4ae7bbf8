// The PostgreSQL back-end: libpq connections behind the pooled Database.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "storage/database.h"

namespace quorvel::storage {

// "host=%s port=%d user=%s password=%s dbname=%s sslmode=%s", plus " sslrootcert=%s" when one is
// set. A value that is empty or holds white space, a quote or a backslash is written in libpq's
// quoted form ('...' with \' and \\), so that no value can end early or add settings of its own;
// any other value stands as it is.
std::string PostgresConnectionString(const DatabaseConfig& config);

// Opens the first connection at once, so that a bad host, port or password shows at start-up, and
// returns a pool of at most `pool_size` connections. The error is libpq's message on one line.
Result<DatabasePtr> OpenPostgres(const DatabaseConfig& config, std::size_t pool_size = 16);

// The statement with each `?` outside quoted literals, quoted identifiers and comments replaced by
// $1, $2, ... in order; `count` receives the number of placeholders.
std::string RewritePlaceholders(std::string_view sql, std::size_t* count = nullptr);

}  // namespace quorvel::storage
