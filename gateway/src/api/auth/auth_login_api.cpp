// Registration, user name check, password login, recovery with a backup code, and logout.

#include <cstdlib>

#include <spdlog/logger.h>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "gateway/src/api/auth/auth_api_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/src/server/rate_limit.hpp"
#include "gateway/src/server/store_refusal.hpp"

namespace qv::gateway::auth_api {
namespace {

using boost::asio::awaitable;

constexpr const char* kInviteVariable = "QUORVESSAN_WORLD_INVITE_CODE";

// The operator's invite code, read on every request so that it can be changed without a restart;
// none when registration is open (unset, not UTF-8, or blank).
std::optional<std::string> configured_invite_code() {
  const char* raw = std::getenv(kInviteVariable);
  if (!raw) return std::nullopt;
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  std::string_view trimmed = identity::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

awaitable<Response> check_username(const ServerState& state, Request& req) {
  auto body = api::json_body<CheckUsernameRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  const std::string name = identity::normalise_username(body->username);
  bool available = false;
  if (identity::validate_username(name)) {
    auto free = co_await state.auth_store->username_available(name);
    // An outage is not a taken name.
    if (!free) co_return store_unreadable("user name", free.error().joined());
    available = *free;
  }
  co_return api::json_ok(CheckUsernameResponse{available});
}

awaitable<Response> register_account(const ServerState& state, Request& req) {
  auto body = api::json_body<RegisterRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto invite = configured_invite_code()) {
    // Compared in constant time: the answer's timing must not reveal how much of a guess was right.
    const std::string given =
        body->invite_code ? std::string(identity::trim(*body->invite_code)) : std::string();
    if (!body->invite_code || !constant_time_equal(given, *invite)) {
      co_return error_response(
          403, "Registration on this gateway needs its invite code: inviteCode is missing or wrong");
    }
  }
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto account =
      co_await state.auth_store->register_account(body->username, body->password, body->email, body->phone);
  if (!account) {
    const std::string error = account.error().joined();
    auth_api_log()->warn("auth register failed error={}", error);
    co_return account_refusal(account.error());
  }
  identity::AuthUser& user = account->user;
  co_return co_await sign_in(state, user.user_id, user.username, user.workspace_id, std::move(body->device),
                             std::move(account->backup_codes));
}

awaitable<Response> login(const ServerState& state, Request& req) {
  auto body = api::json_body<LoginRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // One guess per name at a time, counted before the password is checked.
  auto guess =
      co_await account_throttle().begin(account_key("login", identity::normalise_username(body->username)));
  if (!guess) co_return refused_account_attempt(guess.error());
  auto user = co_await state.auth_store->login(body->username, body->password);
  if (user) {
    guess->succeeded();
  } else if (identity::wrong_credentials(user.error())) {
    account_attempt_failed(*guess);
    // One reason for an unknown name and a wrong password alike: the answer must not tell which.
    co_return error_response(401, "Wrong username or password");
  } else {
    // The password was not checked (the account could not be read): no guess was made, and the
    // caller must not be told it was wrong.
    guess->not_a_guess();
    co_return sign_in_unavailable(user.error());
  }
  co_return co_await sign_in(state, user->user_id, user->username, user->workspace_id,
                             std::move(body->device));
}

awaitable<Response> recover(const ServerState& state, Request& req) {
  auto body = api::json_body<RecoverRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  identity::AuthStore& store = *state.auth_store;
  auto guess =
      co_await account_throttle().begin(account_key("recover", identity::normalise_username(body->username)));
  if (!guess) co_return refused_account_attempt(guess.error());

  const bool password_reset = body->new_password.has_value();
  std::optional<identity::AuthUser> user;
  std::optional<Error> unchecked;
  if (password_reset) {
    auto reset = co_await store.reset_password_with_code(body->username, body->code, *body->new_password);
    if (reset) {
      user = std::move(*reset);
    } else if (!identity::wrong_recovery(reset.error())) {
      unchecked = std::move(reset.error());
    }
  } else {
    auto row = co_await store.consume_backup_code(body->username, body->code);
    if (row) {
      user = identity::to_auth_user(*row);
    } else if (!identity::wrong_recovery(row.error())) {
      unchecked = std::move(row.error());
    }
  }
  if (unchecked) {
    // The code was not checked: no guess was made.
    guess->not_a_guess();
    co_return sign_in_unavailable(*unchecked);
  }
  if (!user) {
    account_attempt_failed(*guess);
    // Every failure reads the same, so the answer tells nothing about which accounts exist.
    co_return error_response(401,
                             "Wrong username or recovery code, or a new password shorter than 8 characters");
  }
  guess->succeeded();

  // Recovery is a fresh start: whoever held the lost password may have minted API keys with it, so
  // they end together with the sessions.
  auto revoked = co_await store.revoke_all_sessions(user->user_id, std::nullopt, /*api_keys_too=*/true);
  const uint64_t count = revoked ? *revoked : 0;
  // Recovery is a fresh start: an authenticator that went missing with the password must not
  // outlive it.
  if (auto removed = co_await store.delete_user_passkeys(user->user_id); !removed) {
    auth_api_log()->warn("recovery could not remove passkeys user={} error={}", user->user_id,
                         removed.error().joined());
  }
  auth_api_log()->info("account recovered with a backup code user={} revoked_sessions={} password_reset={}",
                       user->user_id, count, password_reset);
  co_return co_await sign_in(state, user->user_id, user->username, user->workspace_id,
                             std::move(body->device));
}

awaitable<Response> logout(const ServerState& state, Request& req, const AuthContext&) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto token = bearer_token(req.headers);
  // Nothing to end: saying 204 would tell the client it is signed out when nothing was revoked.
  if (!token) co_return error_response(401, "This request carries no session token to sign out");
  (void)co_await state.auth_store->revoke_session(std::move(*token));
  co_return status_response(204);
}

}  // namespace qv::gateway::auth_api
