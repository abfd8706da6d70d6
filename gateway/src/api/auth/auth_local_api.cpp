// The machine owner's local account: a session for the static credential on a loopback gateway, the
// account's status, and the one-time claim that gives it a user name, a password and backup codes.

#include <spdlog/logger.h>

#include "gateway/src/api/auth/auth_api_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/store_refusal.hpp"

namespace qv::gateway::auth_api {

using boost::asio::awaitable;

namespace {

bool is_builtin_principal(std::string_view principal) {
  return principal == "anonymous" || principal == "bearer";
}

}  // namespace

awaitable<std::optional<Response>> ensure_profile_owner(const ServerState& state, const AuthContext& auth) {
  if (!is_builtin_principal(auth.principal)) co_return std::nullopt;
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto user = co_await state.auth_store->ensure_local_operator(auth.principal, auth.workspace_id);
  if (!user) co_return store_refused("machine owner's account", user.error().joined(), "Try again shortly.");
  co_return std::nullopt;
}

awaitable<Response> local_session(const ServerState& state, Request&, const AuthContext& auth) {
  if (auth.kind != AuthKind::Static) {
    co_return error_response(403, "Only the gateway's own token can open a local session");
  }
  if (!state.app_config || !is_loopback_bind(state.app_config->bind)) {
    auth_api_log()->warn("refused a local-session request on a network-bound gateway");
    co_return error_response(403, "A local session is only given by a gateway bound to this computer alone");
  }
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto user = co_await state.auth_store->ensure_local_operator(auth.principal, auth.workspace_id);
  if (!user) co_return store_refused("machine owner's account", user.error().joined(), "Try again shortly.");
  Response answer = co_await sign_in(state, user->user_id, user->username, user->workspace_id,
                                     std::string("This computer"));
  if (answer.status == 200)
    auth_api_log()->info("issued a local session to the machine owner user={}", user->user_id);
  co_return answer;
}

awaitable<Response> account_status(const ServerState& state, Request&, const AuthContext& auth) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  if (auto refused = co_await ensure_profile_owner(state, auth)) co_return std::move(*refused);
  auto row = co_await state.auth_store->get_user_by_id(auth.principal);
  if (!row) co_return store_unreadable("account", row.error().joined());
  if (!*row) co_return error_response(404, kNoAccount);
  const bool has_password = !(*row)->password_hash.empty();
  co_return api::json_ok(AccountStatusResponse{has_password, (*row)->username});
}

awaitable<Response> first_run(const ServerState& state, Request&) {
  // Only a gateway on this computer alone can be set up from the browser (local-session refuses
  // otherwise), so elsewhere the page never leads there.
  bool first = false;
  if (state.app_config && is_loopback_bind(state.app_config->bind) && state.auth_store) {
    auto claimed = co_await state.auth_store->has_password("bearer");
    first = claimed && !*claimed;
  }
  Response r = json_response(200, first ? R"({"firstRun":true})" : R"({"firstRun":false})");
  r.headers.set("Cache-Control", "no-store");
  co_return r;
}

awaitable<Response> claim_account(const ServerState& state, Request& req, const AuthContext& auth) {
  auto body = api::json_body<ClaimRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // Claiming sets the account's first password: like a password change it takes a sign-in, never a
  // key that may have leaked.
  if (auth.api_key) co_return error_response(403, "An API key cannot claim the account: sign in instead");
  auto claimed = co_await state.auth_store->claim_local_account(auth.principal, std::move(body->username),
                                                                std::move(body->password));
  if (!claimed) {
    const std::string reason = claimed.error().joined();
    auth_api_log()->info("claim refused: {} user={}", reason, auth.principal);
    co_return account_refusal(claimed.error());
  }
  co_return api::json_ok(ClaimResponse{std::move(claimed->user.username), std::move(claimed->backup_codes)});
}

}  // namespace qv::gateway::auth_api
