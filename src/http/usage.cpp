/*
 * Answers the usage-history requests: each handler turns the query into parameters for a core
 * function and writes what comes back. The parameters go to core as optional strings, unparsed;
 * only the licence id and the export format are checked here. An error from core ends the handler
 * through Refuse, so a success body is written only from a complete result. The licence series
 * alone has a second form, CSV, chosen by the query or the Accept header.
 */
#include "http/usage.h"

#include "base/format.h"
#include "core/usage.h"

namespace quorvel::http {
namespace {

// A query parameter left out or left empty takes its default.
std::optional<std::string> Parameter(const Context& ctx, std::string_view name) {
  std::string value = ctx.request().QueryValue(name);
  if (value.empty()) return std::nullopt;
  return value;
}

// A feature code as part of a file name in a header: letters, digits, '-' and '_' only.
std::string SafeFileNamePart(const std::string& text) {
  std::string safe;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    // Replaced byte by byte, so a quote or line break cannot end the quoted file name in the
    // header: "a b/c" gives "a_b_c", and a two-byte UTF-8 letter gives two underscores.
    safe += plain ? c : '_';
  }
  return safe;
}

// An explicit format decides alone: format=json gives JSON even when Accept names text/csv. The
// header counts only when the parameter is absent or empty.
bool WantsCsv(const Context& ctx) {
  if (auto format = Parameter(ctx, "format")) return *format == "csv";
  return ctx.request().Header("Accept").find("text/csv") != std::string::npos;
}

}  // namespace

void GetUsageSummary(Context& ctx, const Services& services) {
  auto summary = core::UsageSummary(services.Storage);
  if (!summary) return Refuse(ctx, summary.error());
  ctx.response().Json(200, *summary);
}

void GetLicenseUsage(Context& ctx, const Services& services) {
  auto id = GetIDParam(ctx);
  if (!id) return;
  // Checked before storage is read, so format=xml is a 400 at no cost. Past this point a format
  // that is present is json or csv, which lets WantsCsv compare with csv alone.
  if (auto format = Parameter(ctx, "format"); format && *format != "csv" && *format != "json") {
    return Refuse(ctx, Error(400, codes::kInvalidParameter,
                             Sprintf("format: %q is not one of json, csv", *format)));
  }
  core::UsageParams params{.From = Parameter(ctx, "from"),
                           .To = Parameter(ctx, "to"),
                           .Step = Parameter(ctx, "step"),
                           .Feature = Parameter(ctx, "feature")};
  auto series = core::LicenseUsage(services.Storage, *id, params);
  if (!series) return Refuse(ctx, series.error());
  if (!WantsCsv(ctx)) return ctx.response().Json(200, core::ToJson(*series));
  // The name is built from the series, not from the raw query. Licence 42, feature "seat pool" and
  // step "day" give usage-42-seat_pool-day.csv; with no feature the extra dash goes too, giving
  // usage-42-day.csv.
  ctx.response().SetHeader(
      "Content-Disposition",
      Sprintf("attachment; filename=\"usage-%d%s%s-%s.csv\"", *id,
              series->Feature.empty() ? "" : "-", SafeFileNamePart(series->Feature), series->Step));
  ctx.response().Content(200, core::ToCsv(*series), "text/csv; charset=utf-8");
}

void GetDenials(Context& ctx, const Services& services) {
  core::DenialParams params{.From = Parameter(ctx, "from"),
                            .To = Parameter(ctx, "to"),
                            .LicenseID = Parameter(ctx, "license_id"),
                            .Limit = Parameter(ctx, "limit")};
  auto denials = core::RecentDenials(services.Storage, params);
  if (!denials) return Refuse(ctx, denials.error());
  ctx.response().Json(200, *denials);
}

}  // namespace quorvel::http
