/*
 * Runs chat turns over HTTP, answering either with one JSON document or with a line-delimited
 * stream. Both handlers decode the body, work out whether the caller may touch this machine, and
 * pass that on with the workspace context in a ChatCaller. The services a turn needs are built
 * once at registration and shared read-only by both routes.
 */
#include "gateway/src/api/captures/capture_chat_api.hpp"

#include <memory>
#include <utility>

#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/missions/missions_api.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/capture/operations_model.hpp"
#include "gateway/src/chat/chat_stream.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/forwarded.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"

namespace qv::gateway::api {
namespace {

namespace asio = boost::asio;
using chat::CaptureChatRequest;

// State and services are taken by value so that the coroutine frame owns them while the turn is
// suspended; the request and context are references and must outlive it.
asio::awaitable<Response> capture_chat(ServerState state, std::shared_ptr<const chat::ChatServices> services,
                                       Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CaptureChatRequest>(req);
  if (!body) co_return std::move(body.error());
  // Tested after the body, so a malformed request gets its own error even while the world is still
  // loading.
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  chat::ChatCaller caller{ctx, local_machine_caller(state, req, ctx)};
  // The body and caller are given away here; only the outcome may be used afterwards.
  auto outcome = co_await chat::run_chat_turn(std::move(*body), state, std::move(caller), *services);
  if (!outcome) co_return chat::chat_turn_refusal(outcome.error());
  co_return json_ok(chat::chat_response_from(*outcome));
}

asio::awaitable<Response> capture_chat_stream(ServerState state,
                                              std::shared_ptr<const chat::ChatServices> services,
                                              Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CaptureChatRequest>(req);
  if (!body) co_return std::move(body.error());
  chat::ChatCaller caller{ctx, local_machine_caller(state, req, ctx)};
  co_return co_await chat::stream_chat_turn_ndjson(state, std::move(caller), std::move(*body), *services);
}

}  // namespace

chat::ChatServices gateway_chat_services(const ServerState& state) {
  chat::ChatServices services;
  // The same operations lane (one outgoing client, one key resolver) as mission planning.
  auto planner = std::make_shared<PlannerModel>(gateway_planner_model());
  services.resolve_model = [planner](
                               const ControlState& world,
                               const config::AppConfig& config) -> std::optional<chat::ResolvedProvider> {
    auto client = planner->resolve(world, config);
    if (!client) return std::nullopt;
    return chat::ResolvedProvider{client->model, client->provider};
  };
  // Answers false when no model resolves at all: a locked key is reported only for a model that is
  // set up. World and configuration are arguments, so each call judges the current ones.
  services.model_key_locked = [](const ControlState& world, const config::AppConfig& config) {
    auto resolved = resolve_operations_llm(world, config);
    return resolved &&
           CredentialResolver(process_secret_store()).llm_key_locked_in_vault(resolved->api_key_env);
  };
  services.routing = chat::default_routing_deps(state.control_state, state.world_services);
  return services;
}

// Each condition can only take the permission away. With a loopback bind, a request forwarded from
// outside is still refused, since the bind address alone does not show where it came from. Without
// a loaded configuration the bind is unknown and the answer is false.
bool local_machine_caller(const ServerState& state, const Request& req, const WorkspaceCtx& ctx) {
  if (refuse_host_use(state, ctx.workspace_id) || forwarded_from_outside(req.headers)) return false;
  return state.app_config && is_loopback_bind(state.app_config->bind);
}

void register_capture_chat_routes(ApiRouter& api, const ServerState& state) {
  register_capture_chat_routes(api, state, gateway_chat_services(state));
}

// Callers can supply their own services here; the overload above fills in the gateway's. They are
// frozen as const because requests on both routes use the same object.
void register_capture_chat_routes(ApiRouter& api, const ServerState& state, chat::ChatServices services) {
  auto shared = std::make_shared<const chat::ChatServices>(std::move(services));
  WorkspaceHandler plain = [state, shared](Request& req, const WorkspaceCtx& ctx) {
    return capture_chat(state, shared, req, ctx);
  };
  WorkspaceHandler stream = [state, shared](Request& req, const WorkspaceCtx& ctx) {
    return capture_chat_stream(state, shared, req, ctx);
  };
  api.post("/api/capture/chat", Access::SignedIn, std::move(plain));
  api.post("/api/capture/chat/stream", Access::SignedIn, std::move(stream));
}

}  // namespace qv::gateway::api
