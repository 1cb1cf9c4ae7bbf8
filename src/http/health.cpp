#include "http/health.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace quorvel::http {
namespace {

constexpr std::chrono::seconds kDatabaseAnswerWithin{1};

// Whether the database answers SELECT 1 within the limit. The question runs on a thread of its
// own, left to finish alone when the database hangs: the check answers on time regardless.
bool DatabaseAnswers(const storage::DBStorage& storage) {
  auto answered = std::make_shared<std::promise<bool>>();
  auto result = answered->get_future();
  std::thread([storage, answered] {
    auto rows = storage.DB->Query("SELECT 1");
    answered->set_value(rows.has_value() && !rows->rows.empty());
  }).detach();
  return result.wait_for(kDatabaseAnswerWithin) == std::future_status::ready && result.get();
}

}  // namespace

void Healthz(Context& ctx) { ctx.response().Json(200, nlohmann::json{{"status", "ok"}}); }

void Readyz(Context& ctx, const Services& services) {
  std::string failing;
  if (!services.Storage.DB || !DatabaseAnswers(services.Storage)) {
    failing = "database";
  } else if (auto schedule = services.Schedule->Get(); !schedule || !schedule->Running()) {
    failing = "scheduler";
  }
  if (failing.empty()) return ctx.response().Json(200, nlohmann::json{{"status", "ok"}});
  ctx.response().Json(503, nlohmann::json{{"status", "unavailable"}, {"failing", failing}});
}

}  // namespace quorvel::http
