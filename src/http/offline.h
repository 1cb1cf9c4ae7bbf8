// The handlers of the offline exchange with the licensing service: request texts for activation
// and deactivation of a licence or a bundle, and the upload of the service's activation and update
// files.
#pragma once

#include "http/context.h"
#include "http/services.h"

namespace quorvel::http {

void GenerateOfflineActivation(Context& ctx, const Services& services);
void GenerateOfflineDeactivation(Context& ctx, const Services& services);
void GenerateOfflineBundleActivation(Context& ctx, const Services& services);
void GenerateOfflineBundleDeactivation(Context& ctx, const Services& services);
// A licence's activation file, or a bundle's (recognised by its list of licences).
void UploadOfflineActivation(Context& ctx, const Services& services);
void UploadOfflineBundleActivation(Context& ctx, const Services& services);
void UploadOfflineUpdate(Context& ctx, const Services& services);
void UploadOfflineBundleUpdate(Context& ctx, const Services& services);

}  // namespace quorvel::http
