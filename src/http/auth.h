// Access tokens over HTTP: the role check in front of guarded routes, the token-reading check with
// renewal, and the login, me, refresh and logout handlers.
#pragma once

#include <optional>

#include "http/context.h"
#include "http/router.h"
#include "http/services.h"

namespace quorvel::http {

// The role check: a bearer token whose role admits `role`, or the request is answered with the
// whole error (400 missing token, 401 malformed or invalid token, 403 role too low).
bool RequireRole(Context& ctx, const Services& services, Role role);

// A caller whose token is valid: its claims and the token renewed.
struct SignedIn {
  core::UserClaims claims;
  core::IssuedToken renewed;
};

// The caller as read by the token-reading check.
struct Caller {
  bool initialized = false;           // an administrator account exists
  std::optional<SignedIn> signed_in;  // absent without a token (or before initialisation)
};

// Reads the token from "Authorization: Bearer" or the cookie "token" and renews it (renewal
// headers and cookie). An error is the token's failure. Nothing is returned when the request has
// already been answered (the administrator count failed: 500).
std::optional<Result<Caller>> CheckAuth(Context& ctx, const Services& services);

void Login(Context& ctx, const Services& services);
void Me(Context& ctx, const Services& services);
void Refresh(Context& ctx, const Services& services);
void Logout(Context& ctx, const Services& services);

// The handlers of the operator accounts.
void SetInitialPassword(Context& ctx, const Services& services);
void ListUsers(Context& ctx, const Services& services);
void CreateUser(Context& ctx, const Services& services);
void DeleteUser(Context& ctx, const Services& services);
void ChangePassword(Context& ctx, const Services& services);

}  // namespace quorvel::http
