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

awaitable<Response> capture_interpret(const ServerState& state, const CaptureInterpretDeps& deps, Request& req,
                                      const WorkspaceCtx& ctx) {
  auto body = json_body<capture::CaptureInterpretRequest>(req);
  if (!body) co_return std::move(body.error());
  auto answer = co_await capture::interpret_capture(state.control_state.get(), state.app_config.get(), deps.model,
                                                    ctx.workspace_id, ctx.actor, std::move(*body));
  if (!answer) co_return status_response(answer.error());
  co_return json_ok(*answer);
}

awaitable<Response> capture_commit(const ServerState& state, const CaptureInterpretDeps& deps, Request& req,
                                   const WorkspaceCtx& ctx) {
  auto body = json_body<CaptureCommitRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return status_response(503);
  auto answer = co_await commit_capture(*state.control_state, services_or_none(state.world_services), ctx.workspace_id,
                                        ctx.actor, std::move(*body), deps.commit);
  if (!answer && answer.error() == kTaskNotSaved) co_return not_saved_response("task");
  if (!answer) co_return status_response(answer.error());
  co_return json_ok(*answer);
}

}  // namespace

void register_capture_interpret_routes(ApiRouter& api, const ServerState& state) {
  register_capture_interpret_routes(api, state, CaptureInterpretDeps{gateway_planner_model(), default_capture_commit_deps(state)});
}

void register_capture_interpret_routes(ApiRouter& api, const ServerState& state, CaptureInterpretDeps deps) {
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
