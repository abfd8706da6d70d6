#include "gateway/src/api/system/operator_feed_api.hpp"

#include <algorithm>

#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

struct OperatorFeedQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<std::string> task_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> entity_id;
  std::optional<std::string> connection_id;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::OperatorFeedQuery> {
  using T = qv::gateway::api::OperatorFeedQuery;
  static constexpr std::string_view name = "OperatorFeedQuery";
  static constexpr auto fields =
      std::make_tuple(optional("limit", &T::limit), optional("offset", &T::offset),
                      optional("task_id", &T::task_id), optional("mission_id", &T::mission_id),
                      optional("entity_id", &T::entity_id), optional("connection_id", &T::connection_id));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Given a filter, keep only values equal to it; an absent value never matches a given filter.
awaitable<Response> list_operator_feed(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto query = query_params<OperatorFeedQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  VisibleIds visible = world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, ctx.workspace_id, ctx.actor);
  });
  std::vector<OperatorFeedEvent> events;
  {
    auto feed = co_await world.operator_feed.read();
    events = *feed;
  }
  std::erase_if(events, [&](const OperatorFeedEvent& e) {
    return !feed_visible_in_workspace(e, visible, ctx.workspace_id) ||
           !filter_matches(query->task_id, e.taskId) || !filter_matches(query->mission_id, e.missionId) ||
           !filter_matches(query->entity_id, e.entityId) ||
           !filter_matches(query->connection_id, e.connectionId);
  });
  std::reverse(events.begin(), events.end());
  co_return json_ok(paginate(std::move(events), PageQuery{query->limit, query->offset}));
}

}  // namespace

void register_operator_feed_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_operator_feed(state, req, ctx);
  };
  api.get("/api/operator-feed", Access::SignedIn, std::move(list));
}

}  // namespace qv::gateway::api
