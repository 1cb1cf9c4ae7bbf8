// The pages served to browsers: the console's index page (also the fallback of every unknown
// non-API path) and its asset files, adapted to the base path at serving time.
#pragma once

#include "http/context.h"

namespace quorvel::http {

// The index page with every "/__BASE__/" replaced by the base path in its normal form.
std::string IndexPage(std::string_view base_path);

void Homepage(Context& ctx);
// GET prefix + "/assets/*filepath".
void ServeAsset(Context& ctx);

}  // namespace quorvel::http
