#pragma once
// The sign-in API: how people and devices get their credentials and manage them.
//
// Public routes (no credential; only the sign-in rate limit in front of them):
//   POST /api/auth/check-username, /api/auth/register, /api/auth/login, /api/auth/recover,
//   POST /api/auth/approval/start, GET /api/auth/approval/{id}
// Signed-in routes (behind the bearer layer and the per-caller limit):
//   GET /api/auth/me and /api/me, PUT /api/me/profile, POST /api/me/onboarding,
//   POST /api/auth/logout, /api/auth/change-password, /api/auth/local-session,
//   GET /api/auth/account, POST /api/auth/claim,
//   GET|DELETE /api/auth/sessions, DELETE /api/auth/sessions/{id},
//   GET|POST /api/auth/devices, DELETE /api/auth/devices/{id},
//   GET|POST /api/auth/api-keys, DELETE /api/auth/api-keys/{id},
//   GET /api/auth/approvals, GET /api/auth/approvals/{id}, POST /api/auth/approvals/{id}/approve|deny
// Every refusal carries its reason; every route that signs a caller in answers the same token record.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/server/router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

// The public routes with `state` bound, not yet wrapped in any layer.
Router auth_public_routes(const ServerState& state);

// Adds the signed-in routes; the caller mounts them behind the bearer layer.
void register_auth_protected_routes(api::ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway
