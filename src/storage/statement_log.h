// The statement log on standard output: failed statements (a lookup that finds no row included)
// and statements slower than 200 ms, with the calling source location, the elapsed time, the row
// count and the SQL text. Bound values are never written: they hold password hashes and
// credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>

#include "storage/database.h"

namespace quorvel::storage {

inline constexpr auto kSlowStatement = std::chrono::milliseconds(200);

void LogStatement(std::string_view sql, std::chrono::nanoseconds elapsed, std::int64_t rows,
                  std::string_view problem, const std::source_location& where);

// Runs a statement through `session` and logs it when it fails or is slow.
Result<ResultSet> LoggedQuery(Session& session, std::string_view sql,
                              std::span<const Value> params = {},
                              std::source_location where = std::source_location::current());
Result<std::int64_t> LoggedExec(Session& session, std::string_view sql,
                                std::span<const Value> params = {},
                                std::source_location where = std::source_location::current());

}  // namespace quorvel::storage
