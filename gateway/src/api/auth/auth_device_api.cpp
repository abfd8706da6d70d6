// Device login: a device without a credential starts a request and polls it; a signed-in device of
// the account lists, inspects, approves (with the code the new device shows) or denies it.

#include <spdlog/logger.h>

#include "gateway/src/api/auth/auth_api_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/identity/auth_store.hpp"

namespace qv::gateway::auth_api {
namespace {

// The poll's query string; the query reader needs the field table where it is used.
struct ApprovalPollQuery {
  std::optional<std::string> verifier;
};

}  // namespace
}  // namespace qv::gateway::auth_api

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ApprovalPollQuery> {
  using T = qv::gateway::auth_api::ApprovalPollQuery;
  static constexpr std::string_view name = "ApprovalPollQuery";
  static constexpr auto fields = std::make_tuple(optional("verifier", &T::verifier));
};

namespace qv::gateway::auth_api {

using boost::asio::awaitable;

awaitable<Response> approval_start(const ServerState& state, Request& req) {
  auto body = api::json_body<ApprovalStartRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return status_response(503);
  auto started = co_await state.auth_store->start_approval(std::move(body->username), std::move(body->context),
                                                           std::move(body->code_challenge));
  if (!started) co_return status_response(500);
  co_return api::json_ok(ApprovalStartResponse{std::move(started->request_id), std::move(started->code),
                                               std::move(started->expires_at)});
}

awaitable<Response> approval_poll(const ServerState& state, Request& req) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto query = api::query_params<ApprovalPollQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.auth_store) co_return status_response(503);
  auto polled = co_await state.auth_store->poll_approval(std::move(*id), std::move(query->verifier));
  if (!polled) co_return status_response(500);
  co_return api::json_ok(ApprovalPollResponse{std::move(polled->status), std::move(polled->token)});
}

awaitable<Response> list_approvals(const ServerState& state, Request&, const AuthContext& auth) {
  if (!state.auth_store) co_return status_response(503);
  auto pending = co_await state.auth_store->list_pending_approvals(auth.principal);
  if (!pending) co_return status_response(500);
  co_return api::json_ok(*pending);
}

awaitable<Response> approval_detail(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.auth_store) co_return status_response(503);
  auto found = co_await state.auth_store->get_approval(std::move(*id));
  if (!found) co_return status_response(500);
  if (!*found) co_return status_response(404);
  // Another account's request looks like no request at all.
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access) checked on the left of &&
  if ((*found)->user_id && *(*found)->user_id != auth.principal) co_return status_response(404);
  co_return api::json_ok(identity::approval_detail(**found, state.auth_store->clock().now()));
}

awaitable<Response> approve(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = api::json_body<ApproveRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return status_response(503);
  auto outcome = co_await state.auth_store->approve_approval(std::move(*id), auth.principal, std::move(body->code),
                                                             std::move(body->device), auth.workspace_id);
  if (!outcome) co_return status_response(500);
  switch (*outcome) {
    case identity::ApproveOutcome::Approved: co_return status_response(204);
    case identity::ApproveOutcome::NotFound: co_return status_response(404);
    case identity::ApproveOutcome::NotPending: co_return status_response(409);
    case identity::ApproveOutcome::Expired: co_return status_response(410);
    case identity::ApproveOutcome::WrongCode: co_return status_response(403);
    case identity::ApproveOutcome::Burned: co_return status_response(429);
  }
  co_return status_response(500);
}

awaitable<Response> deny(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.auth_store) co_return status_response(503);
  auto denied = co_await state.auth_store->deny_approval(std::move(*id), auth.principal);
  if (!denied) co_return status_response(500);
  co_return status_response(*denied ? 204 : 404);
}

}  // namespace qv::gateway::auth_api
