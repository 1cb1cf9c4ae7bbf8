// The YAML configuration file, read as start-up and check-config read it (ParseConfig), then its
// base path turned into the router's prefix as the server does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quorvel::ParseConfig(text);
  if (!config) return 0;
  (void)quorvel::NormalizeConfigBasePath(config->Server.BasePath);
  (void)quorvel::RoutePrefix(config->Server.BasePath);
  return 0;
}
