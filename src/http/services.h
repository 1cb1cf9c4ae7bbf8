// What the handlers reach: the core operations main built.
#pragma once

#include "core/services.h"

namespace quorvel::http {

using Services = core::Services;
using ServicesPtr = core::ServicesPtr;

}  // namespace quorvel::http
