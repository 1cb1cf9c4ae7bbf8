#include "storage/statement_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/log.h"
#include "storage/memory_only.h"

namespace quorvel::storage {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kMagenta = "\033[35;1m";
constexpr std::string_view kBlue = "\033[34;1m";

template <class T>
T Logged(std::string_view sql, std::int64_t rows_of_success, T result,
         std::chrono::steady_clock::time_point start, const std::source_location& where) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    // A statement refused on the transport's thread runs again on a worker: not a failure.
    if (!MemoryOnlyScope::Refused()) LogStatement(sql, elapsed, 0, result.error().Text(), where);
  } else if (elapsed > kSlowStatement) {
    LogStatement(sql, elapsed, rows_of_success, "", where);
  }
  return result;
}

}  // namespace

void LogStatement(std::string_view sql, std::chrono::nanoseconds elapsed, std::int64_t rows,
                  std::string_view problem, const std::source_location& where) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  char ms_text[32];
  std::snprintf(ms_text, sizeof ms_text, "%.3f", ms);
  std::string headline = problem.empty()
                             ? std::string(kYellow) + "SLOW SQL >= 200ms" + std::string(kReset)
                             : std::string(kRed) + std::string(problem) + std::string(kReset);
  std::string line = log::TimePrefix() + std::string(kMagenta) + where.file_name() + ":" +
                     std::to_string(where.line()) + std::string(kReset) + " " + headline + "\n" +
                     std::string(kYellow) + "[" + ms_text + "ms] " + std::string(kBlue) +
                     "[rows:" + std::to_string(rows) + "]" + std::string(kReset) + " " +
                     std::string(sql) + "\n";
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Result<ResultSet> LoggedQuery(Session& session, std::string_view sql, std::span<const Value> params,
                              std::source_location where) {
  auto start = std::chrono::steady_clock::now();
  auto result = session.Query(sql, params);
  std::int64_t rows = result ? static_cast<std::int64_t>(result->rows.size()) : 0;
  return Logged(sql, rows, std::move(result), start, where);
}

Result<std::int64_t> LoggedExec(Session& session, std::string_view sql,
                                std::span<const Value> params, std::source_location where) {
  auto start = std::chrono::steady_clock::now();
  auto result = session.Exec(sql, params);
  std::int64_t rows = result ? *result : 0;
  return Logged(sql, rows, std::move(result), start, where);
}

}  // namespace quorvel::storage
