// Passkeys: registration by a signed-in account, sign-in with one, and the owner's list and removal
// (a lost authenticator must be revocable).

#include <spdlog/logger.h>

#include "gateway/src/api/auth/auth_api_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/identity/accounts.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/src/identity/passkey_service.hpp"
#include "gateway/src/server/store_refusal.hpp"

namespace qv::gateway::auth_api {
namespace {

using boost::asio::awaitable;
namespace webauthn = identity::webauthn;

// Concurrent sign-ins with one passkey: each retry rereads the row, so the higher counter always wins.
constexpr int kWriteBackAttempts = 4;

// Texts that read_credential cannot read are dropped without an error or a log line, so the result
// can be shorter than the input: three stored texts with one unreadable give two credentials.
// Callers must treat an empty result as a normal case.
std::vector<webauthn::Credential> parse_passkeys(const std::vector<std::string>& texts) {
  std::vector<webauthn::Credential> out;
  for (const auto& text : texts) {
    if (auto credential = webauthn::read_credential(text)) out.push_back(std::move(*credential));
  }
  return out;
}

// The ceremonies need both services. Listing and removal check only the store, so an owner can
// still see and remove passkeys while the passkey service is absent.
bool unavailable(const ServerState& state) {
  return !state.auth_store || !state.passkey;
}

// Which of the two services is missing; only asked when `unavailable` holds.
Response unavailable_refusal(const ServerState& state) {
  // The store is checked first, so with both services missing the answer speaks of the account
  // store.
  if (!state.auth_store) return error_response(503, kNoAccountStore);
  return error_response(503, "Passkeys are not set up on this gateway");
}

// One reason for an unknown name and a name without passkeys, so the answer tells no more than its status.
constexpr std::string_view kNoPasskeyFor = "No passkey is registered for this username";
// Any refused sign-in ceremony reads the same: which check failed is not for the caller to learn.
constexpr std::string_view kPasskeySignInRefused = "The passkey sign-in was not accepted: start it again";
constexpr std::string_view kKeyCannotAddPasskey = "An API key cannot add a passkey: sign in instead";

// Writes the sign-in's effect on the stored record without ever replacing a newer record: the update
// is re-applied to what the row holds now until the row is unchanged since it was read.
awaitable<void> write_back(const ServerState& state, const std::string& user_id, identity::StoredPasskey row,
                           const webauthn::AuthenticationResult& result) {
  // Each pass is a compare-and-swap. Say the row was read as text A and another sign-in has since
  // stored B: the replace finds no A and yields false, the row is reread as B, and the next pass
  // applies this result to B. After four lost passes the update is given up.
  for (int attempt = 0; attempt < kWriteBackAttempts; ++attempt) {
    auto record = webauthn::read_credential(row.passkey_json);
    // An unreadable record, or an update that yields false, ends the write-back with the row
    // untouched.
    if (!record || !webauthn::update_credential(*record, result)) co_return;
    // The expected value is the exact text that was read, not a re-encoding of the record, because
    // a re-encoding that differed in any byte would never match the row.
    auto replaced = co_await state.auth_store->replace_passkey_if(row.passkey_id, row.passkey_json,
                                                                  webauthn::write_credential(*record));
    // A store failure is only logged: nothing is returned to the caller, so the sign-in goes on
    // with the old record still stored.
    if (!replaced) {
      auth_api_log()->warn("passkey counter write-back failed error={}", replaced.error().joined());
      co_return;
    }
    if (*replaced) co_return;
    auto rows = co_await state.auth_store->list_passkeys(user_id);
    if (!rows) {
      auth_api_log()->warn("passkey counter write-back failed error={}", rows.error().joined());
      co_return;
    }
    bool found = false;
    for (auto& r : *rows) {
      if (r.passkey_id == row.passkey_id) {
        // The reread row replaces the parameter, so the next pass takes both its record and its
        // expected text from the same reading.
        row = std::move(r);
        found = true;
        break;
      }
    }
    // The passkey was removed in the meantime. Stopping here keeps a deleted row from being
    // written again.
    if (!found) co_return;
  }
  auth_api_log()->warn("passkey counter write-back failed error={}", "the row kept changing");
}

}  // namespace

awaitable<Response> passkey_login_start(const ServerState& state, Request& req) {
  // The body is read before the services are checked, so a malformed request gets its own error
  // even on a gateway without passkeys.
  auto body = api::json_body<PasskeyLoginStartRequest>(req);
  if (!body) co_return std::move(body.error());
  if (unavailable(state)) co_return unavailable_refusal(state);
  auto user = co_await state.auth_store->get_user_by_username(identity::normalise_username(body->username));
  if (!user) co_return store_unreadable("account", user.error().joined());
  // The store's answer has two levels: a failed outer result means the account could not be read,
  // an empty inner one means there is no such account.
  if (!*user) co_return error_response(404, kNoPasskeyFor);
  auto texts = co_await state.auth_store->list_passkey_json((*user)->user_id);
  if (!texts) co_return store_unreadable("passkeys", texts.error().joined());
  auto credentials = parse_passkeys(*texts);
  // This tests the parsed list, not the stored one, so an account whose rows are all unreadable is
  // answered like one without passkeys.
  if (credentials.empty()) co_return error_response(404, kNoPasskeyFor);
  auto started = state.passkey->start_auth((*user)->user_id, std::move(credentials));
  if (!started) co_return error_response(500, "The passkey sign-in could not be started");
  // The service's pair holds the state id first and the challenge second, the reverse of the
  // response's order. The client sends the state id back to the finish step.
  co_return api::json_ok(PasskeyChallengeResponse{std::move(started->second), std::move(started->first)});
}

// The caller has no session yet, so the account is taken from the finished ceremony and never from
// a field of the request.
awaitable<Response> passkey_login_finish(const ServerState& state, Request& req) {
  auto body = api::json_body<PasskeyFinishRequest>(req);
  if (!body) co_return std::move(body.error());
  if (unavailable(state)) co_return unavailable_refusal(state);
  auto response = webauthn::read_assertion_response(body->credential);
  if (!response) co_return error_response(400, "credential is not a passkey sign-in answer");
  auto finished = state.passkey->finish_auth(body->state_id, *response);
  if (!finished) co_return error_response(401, kPasskeySignInRefused);
  // These names refer into `finished`, which must stay alive and unmoved through the awaits below.
  const auto& [user_id, result] = *finished;

  auto rows = co_await state.auth_store->list_passkeys(user_id);
  if (!rows) co_return store_unreadable("passkeys", rows.error().joined());
  std::optional<identity::StoredPasskey> signing;
  // The ceremony yields a credential id, while the write-back needs the row's own id and text, so
  // the rows are decoded until one matches. A passkey removed while the ceremony was running is
  // not found here and is refused.
  for (auto& row : *rows) {
    auto record = webauthn::read_credential(row.passkey_json);
    if (record && record->cred_id == result.cred_id) {
      signing = std::move(row);
      break;
    }
  }
  if (!signing) {
    auth_api_log()->warn(
        "passkey assertion verified but its credential is not registered to that user user={}", user_id);
    co_return error_response(401, kPasskeySignInRefused);
  }
  // Awaited before the session is made, but its outcome does not decide the sign-in.
  co_await write_back(state, user_id, std::move(*signing), result);

  auto row = co_await state.auth_store->get_user_by_id(user_id);
  if (!row) co_return sign_in_unavailable(row.error());
  // The account can vanish after its passkeys were read, and the caller then sees the same refusal
  // as for a failed ceremony.
  if (!*row) co_return error_response(401, kPasskeySignInRefused);
  const identity::AuthUser account = identity::to_auth_user(**row);
  co_return co_await sign_in(state, account.user_id, account.username, account.workspace_id, std::nullopt);
}

awaitable<Response> passkey_register_start(const ServerState& state, Request&, const AuthContext& auth) {
  if (unavailable(state)) co_return unavailable_refusal(state);
  // A leaked API key must not be able to plant a way back in.
  if (auth.api_key) co_return error_response(403, kKeyCannotAddPasskey);
  auto row = co_await state.auth_store->get_user_by_id(auth.principal);
  if (!row) co_return store_unreadable("account", row.error().joined());
  if (!*row) co_return error_response(404, kNoAccount);
  const std::optional<identity::AuthUser> account = identity::to_auth_user(**row);
  auto texts = co_await state.auth_store->list_passkey_json(auth.principal);
  if (!texts) co_return store_unreadable("passkeys", texts.error().joined());
  // The credentials already on the account go into the new ceremony. Uniqueness does not rest on
  // this list, since unreadable rows are missing from it: the finish step checks again when
  // storing.
  auto started = state.passkey->start_register(account->user_id, account->username, parse_passkeys(*texts));
  if (!started) co_return error_response(500, "The passkey registration could not be started");
  co_return api::json_ok(PasskeyChallengeResponse{std::move(started->second), std::move(started->first)});
}

awaitable<Response> passkey_register_finish(const ServerState& state, Request& req, const AuthContext& auth) {
  auto body = api::json_body<PasskeyFinishRequest>(req);
  if (!body) co_return std::move(body.error());
  if (unavailable(state)) co_return unavailable_refusal(state);
  // Checked again although the start step refuses keys too, because this is a separate request and
  // may carry a different credential.
  if (auth.api_key) co_return error_response(403, kKeyCannotAddPasskey);
  auto response = webauthn::read_registration_response(body->credential);
  if (!response) co_return error_response(400, "credential is not a passkey registration answer");
  // The principal comes from the signed-in caller, and the row is stored under the same one, so
  // the body cannot name another account.
  auto credential = state.passkey->finish_register(body->state_id, auth.principal, *response);
  if (!credential) co_return error_response(400, "The passkey registration was not accepted: start it again");
  // A credential belongs to one account: a second row with its id, under another account or the same
  // one, would let the sign-in of one stand for the other.
  const auto same_credential = [&id = credential->cred_id](const std::string& stored_json) {
    // Ids are compared rather than whole texts because write_back rewrites the stored text after
    // sign-ins. An unreadable row never counts as a match.
    auto stored = webauthn::read_credential(stored_json);
    return stored && stored->cred_id == id;
  };
  // The predicate holds a reference to the id inside `credential`, so `credential` must outlive
  // this await. An inner false means a duplicate was found and nothing was added.
  auto stored = co_await state.auth_store->add_unique_passkey(
      auth.principal, webauthn::write_credential(*credential), same_credential);
  if (!stored) co_return store_refused("passkey", stored.error().joined());
  if (!*stored) co_return error_response(400, "This passkey is already registered");
  co_return status_response(204);
}

awaitable<Response> list_passkeys(const ServerState& state, Request&, const AuthContext& auth) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto rows = co_await state.auth_store->list_passkeys(auth.principal);
  if (!rows) co_return store_unreadable("passkeys", rows.error().joined());
  std::vector<PasskeyInfo> out;
  for (const auto& row : *rows) {
    // An unreadable row is still listed, just without its credential id, so the owner has the row
    // id needed to remove it.
    auto record = webauthn::read_credential(row.passkey_json);
    out.push_back(
        PasskeyInfo{row.passkey_id, row.created_at,
                    record ? std::optional(identity::base64url_encode(record->cred_id)) : std::nullopt});
  }
  co_return api::json_ok(out);
}

awaitable<Response> delete_passkey(const ServerState& state, Request& req, const AuthContext& auth) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  // The id is the row's own, listed as `id`, not the credential id. It goes to the store together
  // with the caller's principal.
  auto deleted = co_await state.auth_store->delete_passkey(auth.principal, std::move(*id));
  if (!deleted) co_return store_refused("passkey's removal", deleted.error().joined());
  if (!*deleted) co_return error_response(404, "No passkey with this id");
  co_return status_response(204);
}

}  // namespace qv::gateway::auth_api
