/*
 * Exposes the two steps of a capture: interpreting free text into a proposal, and committing the
 * reviewed result. Interpretation reports failure as a bare status, which gets its wording here,
 * while commit_capture already returns a response to send. Both routes share one set of
 * dependencies, made at registration; nothing is remembered between the two requests, so the
 * commit works from its own body alone.
 */
#include "gateway/src/api/captures/capture_interpret_api.hpp"

#include <memory>

#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/missions/missions_api.hpp"
#include "gateway/src/capture/capture_interpreter.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The interpreter answers a bare status; each has one cause, but 503 has three, told apart here.
Response interpret_refusal(const ServerState& state, int status) {
  switch (status) {
    case 400:
      return error_response(status, "text is required and cannot be blank");
    case 502:
      return error_response(status, "The operations model did not answer; try again");
    case 503:
      // The causes are tested in turn, so the advice about Settings is given only when both the
      // world and the configuration are loaded.
      if (!state.control_state) return error_response(status, "The world state is not loaded yet");
      if (!state.app_config) return error_response(status, "The gateway's configuration is not loaded yet");
      return error_response(status, "No operations model is set up: choose a model provider in Settings");
    default:
      return error_response(status, "The capture could not be interpreted");
  }
}

awaitable<Response> capture_interpret(const ServerState& state, const CaptureInterpretDeps& deps,
                                      Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<capture::CaptureInterpretRequest>(req);
  if (!body) co_return std::move(body.error());
  // World and configuration go in as raw pointers that may be null, with no check here;
  // interpret_refusal finds out afterwards which one was missing.
  auto answer =
      co_await capture::interpret_capture(state.control_state.get(), state.app_config.get(), deps.model,
                                          ctx.workspace_id, ctx.actor, std::move(*body));
  if (!answer) co_return interpret_refusal(state, answer.error());
  co_return json_ok(*answer);
}

awaitable<Response> capture_commit(const ServerState& state, const CaptureInterpretDeps& deps, Request& req,
                                   const WorkspaceCtx& ctx) {
  auto body = json_body<CaptureCommitRequest>(req);
  if (!body) co_return std::move(body.error());
  // Needed before the dereference below: commit_capture takes the world by reference and cannot be
  // given none.
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto answer = co_await commit_capture(*state.control_state, services_or_none(state.world_services),
                                        ctx.workspace_id, ctx.actor, std::move(*body), deps.commit);
  if (!answer) co_return std::move(answer.error());
  co_return json_ok(*answer);
}

}  // namespace

// Binds the routes to the gateway's own model and creators; the overload below accepts others.
void register_capture_interpret_routes(ApiRouter& api, const ServerState& state) {
  register_capture_interpret_routes(
      api, state, CaptureInterpretDeps{gateway_planner_model(), default_capture_commit_deps(state)});
}

void register_capture_interpret_routes(ApiRouter& api, const ServerState& state, CaptureInterpretDeps deps) {
  // One const object serves both handlers and lives as long as either does. The coroutines hold
  // references to it and to the handler's copy of the state, so a handler must outlive its running
  // requests.
  auto shared = std::make_shared<const CaptureInterpretDeps>(std::move(deps));
  WorkspaceHandler interpret = [state, shared](Request& req, const WorkspaceCtx& ctx) {
    return capture_interpret(state, *shared, req, ctx);
  };
  WorkspaceHandler commit = [state, shared](Request& req, const WorkspaceCtx& ctx) {
    return capture_commit(state, *shared, req, ctx);
  };
  api.post("/api/capture/interpret", Access::SignedIn, std::move(interpret));
  api.post("/api/capture/commit", Access::SignedIn, std::move(commit));
}

}  // namespace qv::gateway::api
