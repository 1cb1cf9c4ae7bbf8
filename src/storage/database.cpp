/*
 * Reads the text that drivers hand back as typed column values and names the engines. Positions
 * count from zero, and NULL becomes the type's empty value instead of an error. Text that does not
 * parse is returned as an error carrying the position, but a position past the row's end throws
 * from `at`.
 */
#include "storage/database.h"

#include <charconv>

#include "base/format.h"

namespace quorvel::storage {

std::string_view EngineName(Engine engine) {
  switch (engine) {
    case Engine::kSqlite:
      return "sqlite";
    case Engine::kPostgres:
      return "postgres";
    case Engine::kSqlServer:
      return "sqlserver";
  }
  return "unknown";
}

Result<std::int64_t> Row::Int(std::size_t i) const {
  const auto& value = values_.at(i);
  if (!value) return 0;
  std::int64_t number = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, number);
  // The whole text has to be the number: "12" passes, while "12ab" stops early and an empty or
  // over-long one sets `ec`, so those fall through to the checks below.
  if (ec == std::errc() && ptr == end) return number;
  // Booleans read as integers where an engine hands them back as words.
  if (*value == "t" || *value == "true") return 1;
  if (*value == "f" || *value == "false") return 0;
  return Fail(Error::Plain(Sprintf("column %d: %q is not an integer", i, *value)));
}

std::string Row::Text(std::size_t i) const { return values_.at(i).value_or(std::string()); }

Result<bool> Row::Bool(std::size_t i) const {
  const auto& value = values_.at(i);
  if (!value) return false;
  if (*value == "1" || *value == "t" || *value == "true" || *value == "TRUE") return true;
  // Empty text counts as false here, although Int rejects it.
  if (*value == "0" || *value == "f" || *value == "false" || *value == "FALSE" || value->empty())
    return false;
  return Fail(Error::Plain(Sprintf("column %d: %q is not a boolean", i, *value)));
}

Result<Time> Row::TimeAt(std::size_t i) const {
  const auto& value = values_.at(i);
  if (!value || value->empty()) return Time{};
  auto parsed = ParseSqlTime(*value);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "column %d: %w", i));
  return parsed;
}

Result<std::optional<Time>> Row::OptionalTime(std::size_t i) const {
  // Checked before TimeAt, which would turn a missing time into a zero one.
  const auto& value = values_.at(i);
  if (!value || value->empty()) return std::optional<Time>();
  auto parsed = TimeAt(i);
  if (!parsed) return Fail(parsed.error());
  return std::optional<Time>(*parsed);
}

}  // namespace quorvel::storage
