// The handlers of the licensing-service settings and of the synchronisation schedule.
#pragma once

#include "http/context.h"
#include "http/services.h"

namespace quorvel::http {

void GetConfig(Context& ctx, const Services& services);
void UpdateConfig(Context& ctx, const Services& services);
void GetSync(Context& ctx, const Services& services);
void SetSync(Context& ctx, const Services& services);

}  // namespace quorvel::http
