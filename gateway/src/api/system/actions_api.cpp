/*
 * Answers a query over the world's action events by filtering a private copy of the list. The
 * query is parsed first, then a caller who is not the operator gets the set of entity ids it may
 * see, and each event must pass that set and the given filters. The survivors are reversed and
 * only then paged, so limit and offset count matching events, not stored ones.
 */
#include "gateway/src/api/system/actions_api.hpp"

#include <algorithm>

#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

struct ActionEventsQuery {
  std::optional<std::string> task_id;
  std::optional<std::string> entity_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> capability;
  std::optional<std::string> outcome;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::ActionEventsQuery> {
  using T = qv::gateway::api::ActionEventsQuery;
  static constexpr std::string_view name = "ActionEventsQuery";
  static constexpr auto fields = std::make_tuple(
      optional("task_id", &T::task_id), optional("entity_id", &T::entity_id),
      optional("agent_id", &T::agent_id), optional("capability", &T::capability),
      optional("outcome", &T::outcome), optional("limit", &T::limit), optional("offset", &T::offset));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The entity an event concerns: its entity id, else the scope's id when it is scoped to an entity.
std::optional<std::string> event_entity(const ActionEvent& e) {
  if (e.entityId) return e.entityId;
  if (e.scopeType == ScopeType::Entity) return e.scopeId;
  return std::nullopt;
}

awaitable<Response> list_action_events(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto query = query_params<ActionEventsQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  // Unset means no restriction (the operator); a set that is present but empty hides every event.
  std::optional<VisibleIds> visible;
  if (!is_operator(ctx)) {
    visible = world.entities.read([&](const std::vector<Entity>& entities) {
      return entity_ids_for_workspace(entities, ctx.workspace_id, ctx.actor);
    });
  }
  // Filtering and reversing work on this copy, so the world's own list keeps its order and rows.
  std::vector<ActionEvent> events = world.action_events.copy();
  std::erase_if(events, [&](const ActionEvent& e) {
    if (visible) {
      auto entity = event_entity(e);
      // An event tied to no entity is hidden here, since nothing shows that this workspace may see
      // it.
      if (!entity || !visible->contains(*entity)) return true;
    }
    // Capability and outcome are compared as wire text, so an unknown name gives an empty list,
    // not an error. The entity_id filter reads only the event's own field: an event that has just
    // an entity scope can pass the visibility check and still be dropped here.
    return !filter_matches(query->task_id, e.taskId) || !filter_matches(query->entity_id, e.entityId) ||
           !filter_matches(query->agent_id, e.agentId) ||
           (query->capability && *query->capability != json::to_wire(e.capability)) ||
           (query->outcome && *query->outcome != json::to_wire(e.outcome));
  });
  // Stored A, B, C becomes C, B, A, so offsets count from the latest appended.
  std::reverse(events.begin(), events.end());
  co_return json_ok(paginate(std::move(events), PageQuery{query->limit, query->offset}));
}

}  // namespace

void register_actions_routes(ApiRouter& api, const ServerState& state) {
  // The coroutine holds references to this captured state, so the handler must outlive the calls
  // it starts.
  WorkspaceHandler list = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_action_events(state, req, ctx);
  };
  api.get("/api/actions", Access::SignedIn, std::move(list));
}

}  // namespace qv::gateway::api
