/*
 * Serves three requests about a single entity: its runtime context, a preview of its memory, and
 * the performing of one action over one of its connections. The handlers share a gate: the id
 * comes from the path, a world that is not loaded gives 503, and an entity the caller's workspace
 * cannot see gives 404. An action then goes through a check of its task, the choice of a
 * connection, the run with its outlets to outside services, and the commit of its record before
 * the answer. Between requests the handlers share the HTTP client made at registration.
 */
#include "gateway/src/api/entities/entity_context_api.hpp"

#include <spdlog/spdlog.h>

#include "common/blocking_pools.hpp"
#include "common/http_client.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/entity/entity_actions.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_runtime_context.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/world/entity_memory.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway::api {
namespace {

// Both lists are required in the answer, so they are sent even when empty.
struct EntityMemoryPreviewResponse {
  std::vector<std::string> short_term;
  std::vector<std::string> long_term;
};

// A `payload` of JSON null counts the same as one left out. A `task_id`, when given, must name a
// task of the entity in the path.
struct PerformEntityActionRequest {
  std::string action;
  std::string channel;
  std::optional<Json> payload;
  std::optional<std::string> task_id;
  std::optional<std::string> agent_id;
};

}  // namespace
}  // namespace qv::gateway::api

// A specialization has to be declared in a namespace that encloses its template, so the unnamed
// namespace is closed above and opened again below. It must also come before the first use that
// turns the struct into JSON.
template <>
struct qv::json::RecordFields<qv::gateway::api::EntityMemoryPreviewResponse> {
  using T = qv::gateway::api::EntityMemoryPreviewResponse;
  static constexpr std::string_view name = "EntityMemoryPreviewResponse";
  static constexpr auto fields =
      std::make_tuple(required("shortTerm", &T::short_term), required("longTerm", &T::long_term));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::PerformEntityActionRequest> {
  using T = qv::gateway::api::PerformEntityActionRequest;
  static constexpr std::string_view name = "PerformEntityActionRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // A value given in array form has only its place to say which field it is, so a new field
  // belongs at the end.
  static constexpr auto fields = std::make_tuple(
      required("action", &T::action), required("channel", &T::channel), optional("payload", &T::payload),
      optional("taskId", &T::task_id), optional("agentId", &T::agent_id));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kContextNoWorld = "The world state is not loaded yet";
constexpr std::string_view kContextNoEntity = "No entity with this id in your workspace";

constexpr uint64_t kShortPreview = 20;
constexpr uint64_t kLongPreview = 12;

// An id of another workspace and an id that does not exist get the same 404, so the answer does
// not tell the caller which it was.
awaitable<Response> get_entity_runtime_context(const ServerState& state, Request& req,
                                               const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kContextNoWorld);
  auto entity = co_await visible_entity(*state.control_state, *id, ctx);
  if (!entity) co_return error_response(404, kContextNoEntity);
  co_return json_ok(entity_runtime_context(*entity));
}

awaitable<Response> get_entity_memory_preview(const ServerState& state, Request& req,
                                              const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kContextNoWorld);
  if (!co_await visible_entity(*state.control_state, *id, ctx))
    co_return error_response(404, kContextNoEntity);
  EntityMemoryPreviewResponse out;
  // Without a memory store the answer is still a 200, with two empty lists.
  if (state.memory) {
    out.short_term = co_await entity_memory::recall_entity_short(*state.memory, *id, kShortPreview);
    out.long_term = co_await entity_memory::recall_entity_long(*state.memory, *id, kLongPreview);
  }
  co_return json_ok(out);
}

// How actions reach outside services: one client for every action, the services' addresses as the
// settings give them, and connection secrets read from the credential store on the network pool.
ActionOutlets action_outlets(const ServerState& state, const std::shared_ptr<HttpClient>& http) {
  ActionOutlets outlets;
  outlets.http = http;
  outlets.endpoints = entity_adapters::AdapterEndpoints::from_environment();
  // Held by a shared pointer because the `read_secret` closure leaves this function inside the
  // outlets and must keep the resolver alive.
  auto resolver = std::make_shared<const CredentialResolver>(process_secret_store());
  outlets.read_secret = [resolver](const std::string& connection_id) {
    return resolver->read_entity_connection_secret(connection_id);
  };
  // This is a plain pointer into the server's pools, so they must outlive the outlets. Without
  // pools the field keeps its default.
  if (state.blocking_pools != nullptr) outlets.pool = &state.blocking_pools->net();
  return outlets;
}

// The id, body, world, entity and task are checked before `run_with_connection`, so a request
// refused on one of them has not started an action.
awaitable<Response> perform_entity_action_endpoint(const ServerState& state,
                                                   const std::shared_ptr<HttpClient>& http, Request& req,
                                                   const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<PerformEntityActionRequest>(req);
  if (!body) co_return std::move(body.error());
  // A copy in this coroutine's frame, which stays alive and unchanged while the action runs.
  // Without a configuration the layer's defaults apply.
  const config::GlobalPolicyLayer global =
      state.app_config ? state.app_config->policy : config::GlobalPolicyLayer{};
  if (!state.control_state) co_return error_response(503, kContextNoWorld);
  ControlState& world = *state.control_state;
  if (!co_await visible_entity(world, *id, ctx)) co_return error_response(404, kContextNoEntity);
  // An approval decision moves the task it names, so the task must be one of this entity's: a task id
  // of another workspace would otherwise be reachable through an entity of one's own.
  if (body->task_id) {
    // The first task with the id decides. If t1 belongs to e2 and the request is for e1, the
    // search stops at t1 and gives false; an unknown id also ends in false, so both get the same
    // 400.
    const bool owned = world.tasks.read([&](const std::vector<Task>& tasks) {
      for (const auto& t : tasks) {
        if (t.id == *body->task_id) return t.entity_id == *id;
      }
      return false;
    });
    if (!owned) co_return error_response(400, "taskId names no task of this entity");
  }

  // Chosen before the body is taken apart: the answer for a missing connection still reads
  // `body->channel`, which is moved into the input further down.
  auto connection = choose_action_connection(world, *id, body->channel);
  if (!connection) co_return json_ok(connection_not_found(body->channel));
  PerformEntityActionInput input;
  input.entity_id = *id;
  input.action = std::move(body->action);
  input.channel = std::move(body->channel);
  input.task_id = std::move(body->task_id);
  input.agent_id = std::move(body->agent_id);
  if (body->payload && !body->payload->is_null()) input.payload = std::move(*body->payload);
  const WorldServices& services = services_or_none(state.world_services);
  ActionOutlets outlets = action_outlets(state, http);
  PerformEntityActionResult result = co_await run_with_connection(std::move(input), world, services, global,
                                                                  std::move(*connection), std::move(outlets));
  // The action's record is on disk before the answer. An action that ran cannot be taken back: a
  // refused record is taken out of the world (nothing shows what the table does not hold) and the
  // answer says the action ran all the same.
  if (action_recorded(result)) {
    if (Status saved = co_await commit_journal_now(world); !saved) {
      co_return not_made_response("action's record", saved.error().joined(),
                                  "The action itself ran; it is not recorded.");
    }
  }
  co_return json_ok(result);
}

}  // namespace

// The handlers run after this function has returned, so each closure holds its own copy of the
// state and, for actions, of the client pointer. The coroutines take these by reference, so a
// closure must stay alive until its response is done.
void register_entity_context_routes(ApiRouter& api, const ServerState& state) {
  auto http = std::make_shared<HttpClient>();
  api.get("/api/entities/{id}/runtime-context", Access::SignedIn,
          WorkspaceHandler([state](Request& req, const WorkspaceCtx& ctx) {
            return get_entity_runtime_context(state, req, ctx);
          }));
  api.get("/api/entities/{id}/memory-preview", Access::SignedIn,
          WorkspaceHandler([state](Request& req, const WorkspaceCtx& ctx) {
            return get_entity_memory_preview(state, req, ctx);
          }));
  api.post("/api/entities/{id}/actions/perform", Access::SignedIn,
           WorkspaceHandler([state, http](Request& req, const WorkspaceCtx& ctx) {
             return perform_entity_action_endpoint(state, http, req, ctx);
           }));
}

}  // namespace qv::gateway::api
