#include "gateway/src/api/auth/auth_api.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "gateway/src/api/auth/auth_api_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/store_refusal.hpp"
#include "gateway/src/server/tenant_bootstrap.hpp"
#include "memory/database.hpp"

namespace qv::gateway {
namespace auth_api {

using boost::asio::awaitable;

const std::shared_ptr<spdlog::logger>& auth_api_log() {
  static const auto log = qv::logger("quorvessan_world::auth_api");
  return log;
}

std::optional<std::string> bearer_token(const Headers& headers) {
  return extract_bearer(headers);
}

awaitable<void> ensure_bootstrapped(const ServerState& state, std::string user_id, std::string workspace_id) {
  TenantSteps steps = tenant_steps_from_state(state);
  // A sign-in must not fail for bookkeeping: the bearer layer retries the tenant on the next request.
  if (steps.ensure_tenant) (void)co_await steps.ensure_tenant(user_id, workspace_id);
  if (steps.ensure_personal_space)
    co_await steps.ensure_personal_space(std::move(user_id), std::move(workspace_id));
}

Response account_refusal(const Error& error) {
  const std::string why = error.joined();
  const auto says = [&](std::string_view words) { return why.find(words) != std::string::npos; };
  if (says("username taken")) return error_response(409, "That user name is taken; choose another.");
  if (says("already has a password")) {
    return error_response(400, "This account already has a password: sign in with it instead.");
  }
  if (says("username must be") || says("username may only contain") || says("password must be") ||
      says("unknown account")) {
    return error_response(400, why);
  }
  return store_refused("account", why, "No account was made; try again.");
}

Response sign_in_unavailable(const Error& error) {
  const std::string why = error.joined();
  auth_api_log()->warn("a sign-in could not be checked error={}", why);
  return error_response(
      503, fmt::format("Signing in is not possible right now: {}. Nothing was checked; try again "
                       "shortly.",
                       memory::failure_cause(why, "the account store did not answer")));
}

awaitable<Response> sign_in(const ServerState& state, std::string user_id, std::string username,
                            std::string workspace_id, std::optional<std::string> device,
                            std::vector<std::string> recovery_codes) {
  co_await ensure_bootstrapped(state, user_id, workspace_id);
  auto token = co_await state.auth_store->create_session(user_id, workspace_id, std::move(device));
  if (!token) co_return store_refused("session", token.error().joined(), "You are not signed in; try again.");
  co_return api::json_ok(AuthTokenResponse{std::move(*token), std::move(user_id), std::move(username),
                                           std::move(workspace_id), std::move(recovery_codes)});
}

}  // namespace auth_api

namespace {

Handler bind_public(const ServerState& state, auth_api::PublicHandlerFn fn) {
  return [state, fn](Request& req) { return fn(state, req); };
}

api::AuthHandler bind_signed_in(const ServerState& state, auth_api::SignedInHandlerFn fn) {
  return [state, fn](Request& req, const AuthContext& auth) { return fn(state, req, auth); };
}

}  // namespace

Router auth_public_routes(const ServerState& state) {
  using namespace auth_api;
  Router r;
  r.post("/api/auth/check-username", Access::Public, bind_public(state, check_username));
  r.post("/api/auth/register", Access::Public, bind_public(state, register_account));
  r.post("/api/auth/login", Access::Public, bind_public(state, login));
  r.get("/api/auth/first-run", Access::Public, bind_public(state, first_run));
  r.post("/api/auth/recover", Access::Public, bind_public(state, recover));
  r.post("/api/auth/approval/start", Access::Public, bind_public(state, approval_start));
  r.get("/api/auth/approval/{id}", Access::Public, bind_public(state, approval_poll));
  r.post("/api/auth/passkey/login/start", Access::Public, bind_public(state, passkey_login_start));
  r.post("/api/auth/passkey/login/finish", Access::Public, bind_public(state, passkey_login_finish));
  return r;
}

void register_auth_protected_routes(api::ApiRouter& api, const ServerState& state) {
  using namespace auth_api;
  api.get("/api/auth/me", Access::SignedIn, bind_signed_in(state, me));
  api.get("/api/me", Access::SignedIn, bind_signed_in(state, me));
  api.put("/api/me/profile", Access::SignedIn, bind_signed_in(state, update_profile));
  api.post("/api/me/onboarding", Access::SignedIn, bind_signed_in(state, submit_onboarding));
  api.post("/api/auth/logout", Access::SignedIn, bind_signed_in(state, logout));
  api.post("/api/auth/change-password", Access::SignedIn, bind_signed_in(state, change_password));
  api.post("/api/auth/local-session", Access::SignedIn, bind_signed_in(state, local_session));
  api.get("/api/auth/account", Access::SignedIn, bind_signed_in(state, account_status));
  api.post("/api/auth/claim", Access::SignedIn, bind_signed_in(state, claim_account));
  api.get("/api/auth/sessions", Access::SignedIn, bind_signed_in(state, list_sessions));
  api.del("/api/auth/sessions", Access::SignedIn, bind_signed_in(state, revoke_all_sessions));
  api.del("/api/auth/sessions/{id}", Access::SignedIn, bind_signed_in(state, revoke_session));
  api.get("/api/auth/devices", Access::SignedIn, bind_signed_in(state, list_devices));
  api.post("/api/auth/devices", Access::SignedIn, bind_signed_in(state, register_device));
  api.del("/api/auth/devices/{id}", Access::SignedIn, bind_signed_in(state, revoke_device));
  api.get("/api/auth/api-keys", Access::SignedIn, bind_signed_in(state, list_api_keys));
  api.post("/api/auth/api-keys", Access::SignedIn, bind_signed_in(state, create_api_key));
  api.del("/api/auth/api-keys/{id}", Access::SignedIn, bind_signed_in(state, revoke_api_key));
  api.get("/api/auth/approvals", Access::SignedIn, bind_signed_in(state, list_approvals));
  api.get("/api/auth/approvals/{id}", Access::SignedIn, bind_signed_in(state, approval_detail));
  api.post("/api/auth/approvals/{id}/approve", Access::SignedIn, bind_signed_in(state, approve));
  api.post("/api/auth/approvals/{id}/deny", Access::SignedIn, bind_signed_in(state, deny));
  api.post("/api/auth/passkey/register/start", Access::SignedIn,
           bind_signed_in(state, passkey_register_start));
  api.post("/api/auth/passkey/register/finish", Access::SignedIn,
           bind_signed_in(state, passkey_register_finish));
  api.get("/api/auth/passkeys", Access::SignedIn, bind_signed_in(state, list_passkeys));
  api.del("/api/auth/passkeys/{id}", Access::SignedIn, bind_signed_in(state, delete_passkey));
}

}  // namespace qv::gateway
