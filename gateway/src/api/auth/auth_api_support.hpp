#pragma once
// Shared by the sign-in API's source files (auth_*_api.cpp): the request and answer records, the
// steps every sign-in ends with, and the handlers that auth_api.cpp puts into its route tables.
// Not a contract for anyone else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "gateway/src/identity/user_profile.hpp"
#include "gateway/src/server/http_types.hpp"
#include "gateway/src/state/server_state.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace qv::gateway::auth_api {

// ---- records ----

struct CheckUsernameRequest {
  std::string username;
};
struct CheckUsernameResponse {
  bool available = false;
};
struct RegisterRequest {
  std::string username;
  std::string password;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> device;
  std::optional<std::string> invite_code;
};
struct LoginRequest {
  std::string username;
  std::string password;
  std::optional<std::string> device;
};
struct RecoverRequest {
  std::string username;
  std::string code;
  std::optional<std::string> device;
  std::optional<std::string> new_password;
};
// The answer of every route that signs a caller in; `recovery_codes` only after a registration.
struct AuthTokenResponse {
  std::string token;
  std::string user_id;
  std::string username;
  std::string workspace_id;
  std::vector<std::string> recovery_codes;
};

struct ApprovalStartRequest {
  std::optional<std::string> username;
  std::optional<std::string> context;
  std::optional<std::string> code_challenge;
};
struct ApprovalStartResponse {
  std::string request_id;
  std::string code;
  std::string expires_at;
};
struct ApprovalPollResponse {
  std::string status;
  std::optional<std::string> token;
};
struct ApproveRequest {
  std::string code;
  std::optional<std::string> device;
};

struct PasskeyLoginStartRequest {
  std::string username;
};
// The finish of either ceremony; `credential` is the authenticator's answer as the client posts it.
struct PasskeyFinishRequest {
  std::string state_id;
  Json credential;
};
struct PasskeyChallengeResponse {
  Json challenge;
  std::string state_id;
};
struct PasskeyInfo {
  std::string id;
  std::string created_at;
  std::optional<std::string> credential_id;
};

struct CreateApiKeyRequest {
  std::optional<std::string> name;
};
struct CreateApiKeyResponse {
  std::string id;
  std::string name;
  std::string created_at;
  std::string expires_at;
  std::string token;
};
struct RegisterDeviceRequest {
  std::string label;
  std::optional<std::string> platform;
};
struct RegisterDeviceResponse {
  std::string device_id;
};
struct RevokeAllResponse {
  uint64_t revoked_sessions = 0;
};

struct ClaimRequest {
  std::string username;
  std::string password;
};
struct ClaimResponse {
  std::string username;
  std::vector<std::string> recovery_codes;
};
struct AccountStatusResponse {
  bool has_password = false;
  std::string username;
};
struct MeResponse {
  std::string user_id;
  std::string username;
  std::string workspace_id;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  identity::UserProfile profile;
};
struct UpdateProfileRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> role;
  std::optional<std::string> primary_intent;
  std::optional<std::string> working_style;
  std::optional<bool> show_all_nav;
  std::optional<bool> mark_onboarded;
};
struct OnboardingRequest {
  std::optional<std::string> display_name;
  identity::OnboardingAnswers answers;  // absent: every answer absent; null is refused
};
struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};
struct ChangePasswordResponse {
  uint64_t revoked_sessions = 0;
};

// ---- shared refusal reasons ----

// Said alike wherever the account store is missing, so a caller learns what to fix on the gateway.
inline constexpr std::string_view kNoAccountStore = "Accounts are not set up on this gateway";
// A signed-in credential whose principal names no account (a store fault reads the same).
inline constexpr std::string_view kNoAccount = "No account was found for this sign-in";

// ---- shared steps ----

const std::shared_ptr<spdlog::logger>& auth_api_log();

// The caller's own bearer token, read by the same parser the bearer layer uses.
std::optional<std::string> bearer_token(const Headers& headers);

// After a caller is authenticated: records the tenant (failures dropped) and makes the personal
// space; each step is skipped when its service is missing. Never fails.
boost::asio::awaitable<void> ensure_bootstrapped(const ServerState& state, std::string user_id,
                                                 std::string workspace_id);

// Bootstraps, mints a 30-day session and answers the token record; 503, with its reason, when no
// session could be saved.
boost::asio::awaitable<Response> sign_in(const ServerState& state, std::string user_id, std::string username,
                                         std::string workspace_id, std::optional<std::string> device,
                                         std::vector<std::string> recovery_codes = {});

// 503 for a sign-in whose password or code could not be checked (the account store did not answer),
// saying why in words: never "wrong password", which would send the caller to guess again.
Response sign_in_unavailable(const Error& error);

// The answer to a refused registration or claim, with what to fix: 409 for a name taken; 400 for an
// account that has its password already or with the name's or the password's own rule; else 503
// saying in words why nothing was saved (a store fault, whose text stays in the log).
Response account_refusal(const Error& error);

// ---- handlers ----

using PublicHandlerFn = boost::asio::awaitable<Response> (*)(const ServerState&, Request&);
using SignedInHandlerFn = boost::asio::awaitable<Response> (*)(const ServerState&, Request&,
                                                               const AuthContext&);

// auth_login_api.cpp
boost::asio::awaitable<Response> check_username(const ServerState& state, Request& req);
boost::asio::awaitable<Response> register_account(const ServerState& state, Request& req);
boost::asio::awaitable<Response> login(const ServerState& state, Request& req);
boost::asio::awaitable<Response> recover(const ServerState& state, Request& req);
boost::asio::awaitable<Response> logout(const ServerState& state, Request& req, const AuthContext& auth);

// auth_device_api.cpp
boost::asio::awaitable<Response> approval_start(const ServerState& state, Request& req);
boost::asio::awaitable<Response> approval_poll(const ServerState& state, Request& req);
boost::asio::awaitable<Response> list_approvals(const ServerState& state, Request& req,
                                                const AuthContext& auth);
boost::asio::awaitable<Response> approval_detail(const ServerState& state, Request& req,
                                                 const AuthContext& auth);
boost::asio::awaitable<Response> approve(const ServerState& state, Request& req, const AuthContext& auth);
boost::asio::awaitable<Response> deny(const ServerState& state, Request& req, const AuthContext& auth);

// auth_sessions_api.cpp
boost::asio::awaitable<Response> list_sessions(const ServerState& state, Request& req,
                                               const AuthContext& auth);
boost::asio::awaitable<Response> revoke_all_sessions(const ServerState& state, Request& req,
                                                     const AuthContext& auth);
boost::asio::awaitable<Response> revoke_session(const ServerState& state, Request& req,
                                                const AuthContext& auth);
boost::asio::awaitable<Response> list_devices(const ServerState& state, Request& req,
                                              const AuthContext& auth);
boost::asio::awaitable<Response> register_device(const ServerState& state, Request& req,
                                                 const AuthContext& auth);
boost::asio::awaitable<Response> revoke_device(const ServerState& state, Request& req,
                                               const AuthContext& auth);
boost::asio::awaitable<Response> list_api_keys(const ServerState& state, Request& req,
                                               const AuthContext& auth);
boost::asio::awaitable<Response> create_api_key(const ServerState& state, Request& req,
                                                const AuthContext& auth);
boost::asio::awaitable<Response> revoke_api_key(const ServerState& state, Request& req,
                                                const AuthContext& auth);

// auth_profile_api.cpp
boost::asio::awaitable<Response> me(const ServerState& state, Request& req, const AuthContext& auth);
boost::asio::awaitable<Response> update_profile(const ServerState& state, Request& req,
                                                const AuthContext& auth);
boost::asio::awaitable<Response> submit_onboarding(const ServerState& state, Request& req,
                                                   const AuthContext& auth);
boost::asio::awaitable<Response> change_password(const ServerState& state, Request& req,
                                                 const AuthContext& auth);

// auth_passkey_api.cpp
boost::asio::awaitable<Response> passkey_login_start(const ServerState& state, Request& req);
boost::asio::awaitable<Response> passkey_login_finish(const ServerState& state, Request& req);
boost::asio::awaitable<Response> passkey_register_start(const ServerState& state, Request& req,
                                                        const AuthContext& auth);
boost::asio::awaitable<Response> passkey_register_finish(const ServerState& state, Request& req,
                                                         const AuthContext& auth);
boost::asio::awaitable<Response> list_passkeys(const ServerState& state, Request& req,
                                               const AuthContext& auth);
boost::asio::awaitable<Response> delete_passkey(const ServerState& state, Request& req,
                                                const AuthContext& auth);

// auth_local_api.cpp
boost::asio::awaitable<Response> local_session(const ServerState& state, Request& req,
                                               const AuthContext& auth);
boost::asio::awaitable<Response> account_status(const ServerState& state, Request& req,
                                                const AuthContext& auth);
boost::asio::awaitable<Response> claim_account(const ServerState& state, Request& req,
                                               const AuthContext& auth);
// Public: {"firstRun": true} while the machine owner's account has no password yet on a loopback
// gateway (the sign-in page then opens on the set-up step), else false.
boost::asio::awaitable<Response> first_run(const ServerState& state, Request& req);
// For the built-in principals "anonymous" and "bearer": their password-less local account, made on
// first use. None when the caller may go on, else the refusal to answer (503, 500).
boost::asio::awaitable<std::optional<Response>> ensure_profile_owner(const ServerState& state,
                                                                     const AuthContext& auth);

}  // namespace qv::gateway::auth_api

QV_JSON_CODEC(qv::gateway::auth_api::CheckUsernameRequest);
QV_JSON_CODEC(qv::gateway::auth_api::CheckUsernameResponse);
QV_JSON_CODEC(qv::gateway::auth_api::RegisterRequest);
QV_JSON_CODEC(qv::gateway::auth_api::LoginRequest);
QV_JSON_CODEC(qv::gateway::auth_api::RecoverRequest);
QV_JSON_CODEC(qv::gateway::auth_api::AuthTokenResponse);
QV_JSON_CODEC(qv::gateway::auth_api::ApprovalStartRequest);
QV_JSON_CODEC(qv::gateway::auth_api::ApprovalStartResponse);
QV_JSON_CODEC(qv::gateway::auth_api::ApprovalPollResponse);
QV_JSON_CODEC(qv::gateway::auth_api::ApproveRequest);
QV_JSON_CODEC(qv::gateway::auth_api::PasskeyLoginStartRequest);
QV_JSON_CODEC(qv::gateway::auth_api::PasskeyFinishRequest);
QV_JSON_CODEC(qv::gateway::auth_api::PasskeyChallengeResponse);
QV_JSON_CODEC(qv::gateway::auth_api::PasskeyInfo);
QV_JSON_CODEC(qv::gateway::auth_api::CreateApiKeyRequest);
QV_JSON_CODEC(qv::gateway::auth_api::CreateApiKeyResponse);
QV_JSON_CODEC(qv::gateway::auth_api::RegisterDeviceRequest);
QV_JSON_CODEC(qv::gateway::auth_api::RegisterDeviceResponse);
QV_JSON_CODEC(qv::gateway::auth_api::RevokeAllResponse);
QV_JSON_CODEC(qv::gateway::auth_api::ClaimRequest);
QV_JSON_CODEC(qv::gateway::auth_api::ClaimResponse);
QV_JSON_CODEC(qv::gateway::auth_api::AccountStatusResponse);
QV_JSON_CODEC(qv::gateway::auth_api::MeResponse);
QV_JSON_CODEC(qv::gateway::auth_api::UpdateProfileRequest);
QV_JSON_CODEC(qv::gateway::auth_api::OnboardingRequest);
QV_JSON_CODEC(qv::gateway::auth_api::ChangePasswordRequest);
QV_JSON_CODEC(qv::gateway::auth_api::ChangePasswordResponse);
