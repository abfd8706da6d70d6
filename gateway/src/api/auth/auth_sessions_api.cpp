// The caller's own sessions, registered devices and API keys: listed and revoked; devices
// registered and keys minted.

#include <spdlog/logger.h>

#include "gateway/src/api/auth/auth_api_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/server/store_refusal.hpp"

namespace qv::gateway::auth_api {

using boost::asio::awaitable;

// A failed read is answered as an error and not as an empty list, which would tell the caller that
// no session exists.
awaitable<Response> list_sessions(const ServerState& state, Request& req, const AuthContext& auth) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto sessions = co_await state.auth_store->list_sessions(auth.principal, bearer_token(req.headers));
  if (!sessions) co_return store_unreadable("sessions", sessions.error().joined());
  co_return api::json_ok(*sessions);
}

awaitable<Response> revoke_all_sessions(const ServerState& state, Request& req, const AuthContext& auth) {
  // The bearer token tells the store which credential to spare, so the caller stays signed in. The
  // password change calls the same store method without the last argument.
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // Signing out everywhere is what one does after losing a device, and a key minted on that device
  // is as dangerous as its session: keys end too, except the caller's own credential.
  auto revoked = co_await state.auth_store->revoke_all_sessions(auth.principal, bearer_token(req.headers),
                                                                /*api_keys_too=*/true);
  if (!revoked) co_return store_refused("sign-out everywhere", revoked.error().joined());
  // The count goes to the log and the response alike. It is reached only after the store has
  // succeeded, so a failure is never reported as zero revoked.
  auth_api_log()->info("signed out everywhere user={} revoked_sessions={}", auth.principal, *revoked);
  co_return api::json_ok(RevokeAllResponse{*revoked});
}

awaitable<Response> revoke_session(const ServerState& state, Request& req, const AuthContext& auth) {
  // The path id is read before the store is checked, so a bad id is answered with its own error
  // even when there is no store.
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto revoked = co_await state.auth_store->revoke_session_by_id(auth.principal, std::move(*id));
  // Two outcomes are kept apart: a failed result means the store refused the change, while a false
  // value means that no session was revoked for this principal and id, which becomes 404.
  if (!revoked) co_return store_refused("sign-out of that session", revoked.error().joined());
  if (!*revoked) co_return error_response(404, "No session with this id");
  co_return status_response(204);
}

awaitable<Response> list_devices(const ServerState& state, Request&, const AuthContext& auth) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto devices = co_await state.auth_store->list_devices(auth.principal);
  // An account without devices takes the normal path and gets an empty list; only a failed read
  // ends here.
  if (!devices) co_return store_unreadable("devices", devices.error().joined());
  co_return api::json_ok(*devices);
}

awaitable<Response> register_device(const ServerState& state, Request& req, const AuthContext& auth) {
  auto body = api::json_body<RegisterDeviceRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // The platform falls back to "unknown" only when the field is absent: an empty string that was
  // sent is passed on as it is. The label is moved out of the body, so it must not be read after
  // this call.
  auto id = co_await state.auth_store->register_device(auth.principal, std::move(body->label),
                                                       body->platform.value_or("unknown"));
  if (!id) co_return store_refused("device", id.error().joined());
  co_return api::json_ok(RegisterDeviceResponse{std::move(*id)});
}

awaitable<Response> revoke_device(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // The principal goes along with the id, so the store can look for the device among the caller's
  // own. As with sessions, a false value becomes 404 and only a real removal gives 204.
  auto revoked = co_await state.auth_store->revoke_device(auth.principal, std::move(*id));
  if (!revoked) co_return store_refused("device's removal", revoked.error().joined());
  if (!*revoked) co_return error_response(404, "No device with this id");
  co_return status_response(204);
}

awaitable<Response> list_api_keys(const ServerState& state, Request&, const AuthContext& auth) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // Like the other lists here, this is asked for by principal alone, and the request itself is not
  // read.
  auto keys = co_await state.auth_store->list_api_keys(auth.principal);
  if (!keys) co_return store_unreadable("API keys", keys.error().joined());
  co_return api::json_ok(*keys);
}

awaitable<Response> create_api_key(const ServerState& state, Request& req, const AuthContext& auth) {
  // The body is optional: only a request that declares a content type is read.
  std::optional<std::string> name;
  // Without that header the key is created with no name, even if the request carries some bytes.
  // With it, the body must parse, so an empty or malformed one is refused instead of being taken
  // as "no name".
  if (req.headers.contains("content-type")) {
    auto body = api::json_body<CreateApiKeyRequest>(req);
    if (!body) co_return std::move(body.error());
    name = std::move(body->name);
  }
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // A leaked key must not be able to outlive its own revocation by minting successors.
  if (auth.api_key) {
    // This comes after the body is read, so a key holder with a malformed body sees the body's
    // error first. Nothing has been created at either point.
    co_return error_response(403, "An API key cannot create another API key: sign in instead");
  }
  // The new key is tied to the workspace of the caller's current sign-in; the request has no say
  // in it.
  auto created =
      co_await state.auth_store->create_api_key(auth.principal, auth.workspace_id, std::move(name));
  if (!created) co_return store_refused("API key", created.error().joined());
  // The log line must come before the response is built, because the id is moved out of `created`
  // there. It names the key by id only and leaves the token out.
  auth_api_log()->info("api key created user={} key_id={}", auth.principal, created->info.id);
  identity::ApiKeyInfo& info = created->info;
  // The token lies beside the key's info, not inside it, and is handed over in this response.
  // Every value is moved, so `created` must not be used afterwards.
  co_return api::json_ok(CreateApiKeyResponse{std::move(info.id), std::move(info.name),
                                              std::move(info.created_at), std::move(info.expires_at),
                                              std::move(created->token)});
}

// Unlike create_api_key, this does not look at how the caller signed in, so a request made with an
// API key gets through to the store as well.
awaitable<Response> revoke_api_key(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto revoked = co_await state.auth_store->revoke_api_key(auth.principal, std::move(*id));
  if (!revoked) co_return store_refused("API key's revocation", revoked.error().joined());
  // False means no key was revoked for this principal and id, so the caller gets 404 rather than a
  // 204 that would suggest a key has just ended.
  if (!*revoked) co_return error_response(404, "No API key with this id");
  co_return status_response(204);
}

}  // namespace qv::gateway::auth_api
