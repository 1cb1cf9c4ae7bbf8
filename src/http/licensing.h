// The handlers that add and remove licences and bundles through the licensing service, and the
// synchronisation trigger.
#pragma once

#include "http/context.h"
#include "http/services.h"

namespace quorvel::http {

void AddLicense(Context& ctx, const Services& services);
void RemoveLicense(Context& ctx, const Services& services);
void AddBundle(Context& ctx, const Services& services);
void RemoveBundle(Context& ctx, const Services& services);
void TriggerSync(Context& ctx, const Services& services);

}  // namespace quorvel::http
