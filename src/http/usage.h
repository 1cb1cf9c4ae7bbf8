// The handlers of the usage history: a licence's figures per step (JSON or CSV), the recent
// denials, and the seats in use with their recent peak for the licence list.
#pragma once

#include "http/context.h"
#include "http/services.h"

namespace quorvel::http {

void GetUsageSummary(Context& ctx, const Services& services);
void GetLicenseUsage(Context& ctx, const Services& services);
void GetDenials(Context& ctx, const Services& services);

}  // namespace quorvel::http
