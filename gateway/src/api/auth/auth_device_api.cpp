// Device login: a device without a credential starts a request and polls it; a signed-in device of
// the account lists, inspects, approves (with the code the new device shows) or denies it.

#include <spdlog/logger.h>

#include "gateway/src/api/auth/auth_api_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/src/server/store_refusal.hpp"

namespace qv::gateway::auth_api {
namespace {

// Said alike for an unknown id and another account's request, so neither reveals the other.
constexpr std::string_view kNoLoginRequest = "No login request with this id";

// The poll's query string; the query reader needs the field table where it is used.
struct ApprovalPollQuery {
  // Optional, so a poll without it still parses; approval_poll then hands the store an empty
  // optional, and the store decides what that means for the request.
  std::optional<std::string> verifier;
};

}  // namespace
}  // namespace qv::gateway::auth_api

// A specialisation has to be declared in a namespace that encloses qv::json, so auth_api is closed
// above and reopened below. It must also stay ahead of approval_poll, whose query_params call uses
// it.
template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ApprovalPollQuery> {
  using T = qv::gateway::auth_api::ApprovalPollQuery;
  static constexpr std::string_view name = "ApprovalPollQuery";
  static constexpr auto fields = std::make_tuple(optional("verifier", &T::verifier));
};

namespace qv::gateway::auth_api {

using boost::asio::awaitable;

// Public route, so nothing here proves who is asking; the account is only named, and approval
// comes later from a session of that account. The checks run cheapest first: body, store, name,
// then the account lookup.
awaitable<Response> approval_start(const ServerState& state, Request& req) {
  auto body = api::json_body<ApprovalStartRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // A request is approved by the account it names, so it must name one.
  const std::string name = body->username ? identity::normalise_username(*body->username) : std::string();
  // Covers both an absent username and one that normalises to nothing. With no username in the
  // body, name is "" and the answer is 422 before the store is read.
  if (name.empty()) {
    co_return error_response(422, "username is required: a login request names the account it signs in to");
  }
  auto account = co_await state.auth_store->get_user_by_username(name);
  // The result has two layers: a failed outer one means the read failed, an empty inner one means
  // no such account. Testing the outer first keeps an outage from being answered as 404.
  if (!account) co_return store_unreadable("account", account.error().joined());
  if (!*account) {
    co_return error_response(
        404, "No account has this user name: a login request names the account it signs in to");
  }
  // The store gets the user name as the caller sent it, not the normalised copy used for the
  // lookup. The body's fields are moved from here on and must not be read again.
  auto started = co_await state.auth_store->start_approval(
      std::move(body->username), std::move(body->context), std::move(body->code_challenge));
  if (!started) co_return store_refused("login request", started.error().joined());
  co_return api::json_ok(ApprovalStartResponse{std::move(started->request_id), std::move(started->code),
                                               std::move(started->expires_at)});
}

// Also public: the caller is known only by the request id in the path and the optional verifier,
// both judged by the store.
awaitable<Response> approval_poll(const ServerState& state, Request& req) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto query = api::query_params<ApprovalPollQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto polled = co_await state.auth_store->poll_approval(std::move(*id), std::move(query->verifier));
  if (!polled) co_return store_unreadable("login request", polled.error().joined());
  // Whatever status the store reports is answered with 200, so a client has to read the status
  // field and not the HTTP code; the token is passed on just as the store returned it.
  co_return api::json_ok(ApprovalPollResponse{std::move(polled->status), std::move(polled->token)});
}

awaitable<Response> list_approvals(const ServerState& state, Request&, const AuthContext& auth) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // The principal limits the list in the store call itself; no filtering follows here.
  auto pending = co_await state.auth_store->list_pending_approvals(auth.principal);
  if (!pending) co_return store_unreadable("login requests", pending.error().joined());
  co_return api::json_ok(*pending);
}

awaitable<Response> approval_detail(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // This lookup takes the id alone, unlike approve and deny, which pass the principal along. The
  // owner check below is therefore what keeps one account from reading another's request.
  auto found = co_await state.auth_store->get_approval(std::move(*id));
  if (!found) co_return store_unreadable("login request", found.error().joined());
  if (!*found) co_return error_response(404, kNoLoginRequest);
  // Another account's request looks like no request at all.
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access) checked on the left of &&
  if (!(*found)->user_id || *(*found)->user_id != auth.principal) {
    co_return error_response(404, kNoLoginRequest);
  }
  // Uses the store's own clock, so a replaced clock in the store also governs the time used here.
  co_return api::json_ok(identity::approval_detail(**found, state.auth_store->clock().now()));
}

awaitable<Response> approve(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = api::json_body<ApproveRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // The approving account and workspace come from the authenticated context, never from the body,
  // so a caller cannot approve on behalf of another account.
  auto outcome = co_await state.auth_store->approve_approval(
      std::move(*id), auth.principal, std::move(body->code), std::move(body->device), auth.workspace_id);
  // Only a store failure ends here; a wrong code or an expired request is a successful call with
  // its own outcome, mapped below.
  if (!outcome) co_return store_refused("approval of the login request", outcome.error().joined());
  // Each case returns and there is no default, so a compiler that checks enum switches can point
  // out an outcome added later without an answer.
  switch (*outcome) {
    case identity::ApproveOutcome::Approved:
      // The approver gets no token back; the poll's answer is the one with a field for it.
      co_return status_response(204);
    case identity::ApproveOutcome::NotFound:
      co_return error_response(404, kNoLoginRequest);
    case identity::ApproveOutcome::NotPending:
      co_return error_response(409, "This login request is no longer waiting for approval");
    case identity::ApproveOutcome::Expired:
      co_return error_response(410, "This login request has expired: start a new one on the device");
    case identity::ApproveOutcome::WrongCode:
      co_return error_response(403, "Wrong code: enter the code the new device shows");
    case identity::ApproveOutcome::Burned:
      co_return error_response(429, "Too many wrong codes: start a new login request on the device");
  }
  // Reached only by a value that matches no case above; without it the coroutine would end without
  // a Response.
  co_return error_response(500, "The login request could not be approved");
}

awaitable<Response> deny(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto denied = co_await state.auth_store->deny_approval(std::move(*id), auth.principal);
  if (!denied) co_return store_refused("refusal of the login request", denied.error().joined());
  // False from the store becomes the same 404 text as an unknown id, and true becomes 204. No code
  // is asked for: denying takes only the id and the caller's principal.
  if (!*denied) co_return error_response(404, kNoLoginRequest);
  co_return status_response(204);
}

}  // namespace qv::gateway::auth_api
