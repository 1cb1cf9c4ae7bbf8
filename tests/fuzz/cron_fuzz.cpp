// Schedule expressions (the sync interval and the jobs' schedules), parsed and, when they parse,
// asked for their next three due times, in a zone with clock changes so that the skipped and
// repeated local hours are in play.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

#include "fuzz_time.h"
#include "scheduler/cron_expression.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto expression = quorvel::scheduler::CronExpression::Parse(text);
  if (!expression) return 0;
  std::optional<quorvel::Time> due = quorvel::fuzz::FixedTime();
  for (int i = 0; i < 3 && due; ++i) due = expression->Next(*due);
  return 0;
}
