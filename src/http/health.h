// Liveness and readiness for monitoring: <prefix>healthz answers while the process serves;
// <prefix>readyz also asks the database a trivial question (answered within one second) and the
// scheduler whether it runs.
#pragma once

#include "http/context.h"
#include "http/services.h"

namespace quorvel::http {

void Healthz(Context& ctx);
void Readyz(Context& ctx, const Services& services);

}  // namespace quorvel::http
