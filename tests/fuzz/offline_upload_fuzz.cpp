// The offline files an operator uploads (base64 of the service's JSON answers), read by the
// operations the upload routes call: the first byte picks the route, the rest is the file. Each
// readable file runs on a fresh in-memory database holding the service settings and licences
// 1001 to 1003, so that it gets as far as storing, and nothing one input stores is seen by the
// next.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "cloud/client.h"
#include "cloud/license_client.h"
#include "core/offline.h"
#include "fuzz_support.h"

namespace {

using quorvel::fuzz::FixtureFailed;

quorvel::cloud::ServiceEnvironment Environment(const quorvel::ClockPtr& clock) {
  quorvel::cloud::ServiceEnvironment env;
  env.Clock = clock;
  // Its clients are made but never asked: the offline operations do not call the service.
  env.Service = std::make_shared<quorvel::cloud::CurlLicenseServiceFactory>(
      clock, quorvel::cloud::TransportOptions{});
  env.AppVersion = "qv_fuzz";
  env.DeviceId = [] { return quorvel::Result<std::string>("fuzz device"); };
  return env;
}

// The stored licences the seed files name: 1001 and 1002 on their own, 1003 a bundle.
quorvel::storage::DBStorage Store(const quorvel::ClockPtr& clock) {
  quorvel::storage::DBStorage storage = quorvel::fuzz::MemoryStorage(clock);
  quorvel::CloudConfig settings;
  settings.APIKey = "fuzz-api-key";
  settings.SharedKey = "fuzz shared key";
  settings.DisableSync = true;
  if (auto saved = storage.SaveCloudConfig(settings); !saved)
    FixtureFailed("storing the service settings", saved.error());
  for (std::int64_t id : {1001, 1002, 1003}) {
    quorvel::license::LicenseData data;
    data.ID = id;
    data.Key = "FUZZ-KEY-" + std::to_string(id);
    data.ProductDetails.ShortCode = id == 1003 ? "bundle" : "product";
    data.LicenseType = id == 1002 ? "consumption" : "perpetual";
    data.IsBundle = id == 1003;
    data.IsActive = true;
    if (auto saved = storage.SaveLicense(data); !saved)
      FixtureFailed("storing a licence", saved.error());
  }
  return storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const quorvel::ClockPtr clock = quorvel::fuzz::MakeFixedClock();
  static const quorvel::cloud::ServiceEnvironment env = Environment(clock);
  std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A file that is not base64 of JSON is refused before the store is read (each operation
  // decodes it first), so the shared store serves; any other file gets a fresh one.
  static const quorvel::storage::DBStorage untouched = Store(clock);
  auto bytes = quorvel::crypto::Base64Decode(file);
  const bool readable = bytes && quorvel::cloud::ParseAnswer(*bytes).has_value();
  const quorvel::core::OfflineLicensing offline(readable ? Store(clock) : untouched, clock, env);
  switch (data[0] % 4) {
    case 0:  // POST license/offline/activation/upload: a licence's or a bundle's file
      if (quorvel::core::OfflineLicensing::IsBundleFile(file)) {
        (void)offline.ActivateBundleOffline(file);
      } else {
        (void)offline.ActivateLicenseOffline(file);
      }
      break;
    case 1:  // POST bundle/offline/activation/upload
      (void)offline.ActivateBundleOffline(file);
      break;
    case 2:  // POST license/offline/update
      (void)offline.OfflineUpdate(file);
      break;
    default:  // POST bundle/offline/update
      (void)offline.OfflineBundleUpdate(file);
      break;
  }
  return 0;
}
