// The SQL Server back-end: ODBC through the unixODBC driver manager and the FreeTDS driver,
// loaded by its file path so that nothing has to be registered on the machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/database.h"

namespace quorvel::storage {

inline constexpr std::chrono::seconds kSqlServerLoginTimeout{15};
// FreeTDS speaks TCP only, so the shared-memory protocol named in the URL becomes TCP to Host on
// the server's default port.
inline constexpr int kSqlServerDefaultPort = 1433;

// sqlserver://USER:PASSWORD@HOST?database=NAME&protocol=lpc, user information and query values
// escaped as a URL library escapes them.
std::string SqlServerURL(const DatabaseConfig& config);
// The same with the password replaced by "xxxxx", for the log.
std::string MaskedSqlServerURL(const DatabaseConfig& config);

// The connection string for the FreeTDS driver. FreeTDS and the driver manager disagree on how a
// braced value ends once it holds a '}' (the driver manager stops at the first '}', FreeTDS only at
// "};" and keeps "}}" doubled), so no escaping of '}' is safe for both. A value without '}' is
// braced; one with '}' but without ';' and '{' is written bare (both read it up to the next ';');
// anything else cannot be passed without letting it change other settings and is an error.
Result<std::string> SqlServerOdbcConnectionString(const DatabaseConfig& config);

// "2024-03-05 14:07:09.1234567 +01:00": the literal form of datetimeoffset, with at most seven
// fraction digits (the type's precision; further digits are cut) and no fraction when it is zero.
std::string SqlServerTimeLiteral(const Time& time);

// Writes "SQL dsn=%s" with the masked URL to the standard log, opens the first connection (failing
// after `login_timeout` when the server does not answer) and returns the pool. A failure is
// "failed to connect to SQL Server: %w" around the ODBC diagnostics.
Result<DatabasePtr> OpenSqlServer(const DatabaseConfig& config, std::size_t pool_size = 16,
                                  std::chrono::seconds login_timeout = kSqlServerLoginTimeout);

}  // namespace quorvel::storage
