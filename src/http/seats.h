// The handlers of the seat pool and metering: licence reads, floating-user leases and borrowing,
// floating-feature leases, and consumption.
#pragma once

#include "http/context.h"
#include "http/services.h"

namespace quorvel::http {

void GetLicense(Context& ctx, const Services& services);
void ListLicenses(Context& ctx, const Services& services);

void RegisterUser(Context& ctx, const Services& services);
void UnregisterUser(Context& ctx, const Services& services);
void UnregisterAllUsers(Context& ctx, const Services& services);
void ListUsersOfLicense(Context& ctx, const Services& services);
void BorrowUser(Context& ctx, const Services& services);

void RegisterFeature(Context& ctx, const Services& services);
void ReleaseFeature(Context& ctx, const Services& services);
void ReleaseAllFeature(Context& ctx, const Services& services);
void ListFeatureUsers(Context& ctx, const Services& services);

void AddConsumption(Context& ctx, const Services& services);
void AddFeatureConsumption(Context& ctx, const Services& services);

}  // namespace quorvel::http
