#include "gateway/src/api/system/operator_feed_api.hpp"

#include <cstdint>
#include <string>
#include <vector>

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

// A feed event's JSON is a few hundred bytes: an id, a time, a title and a short detail.
constexpr size_t kFeedEventJsonBytes = 384;

// Given a filter, keep only values equal to it; an absent value never matches a given filter.
// The page is written under the feed's read lock straight from the list: the walk tests each event
// against the filters (no copy), and only the events of the page are written out.
awaitable<Response> list_operator_feed(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto query = query_params<OperatorFeedQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  VisibleIds visible = world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, ctx.workspace_id, ctx.actor);
  });
  auto passes = [&](const OperatorFeedEvent& e) {
    return feed_visible_in_workspace(e, visible, ctx.workspace_id) &&
           filter_matches(query->task_id, e.taskId) && filter_matches(query->mission_id, e.missionId) &&
           filter_matches(query->entity_id, e.entityId) &&
           filter_matches(query->connection_id, e.connectionId);
  };
  auto feed = co_await world.operator_feed.read();
  const std::vector<OperatorFeedEvent>& events = *feed;
  // Newest appended first: the positions that pass, from the end of the list.
  std::vector<uint32_t> passing;
  for (size_t i = events.size(); i-- > 0;) {
    if (passes(events[i])) passing.push_back(static_cast<uint32_t>(i));
  }
  PaginatedResponse<OperatorFeedEvent, ItemsAt<OperatorFeedEvent>> page;
  page.total = passing.size();
  const PageWindow w = page_window(page.total, PageQuery{query->limit, query->offset});
  page.limit = w.limit;
  page.offset = w.offset;
  page.hasMore = w.has_more;
  passing.erase(passing.begin() + static_cast<std::ptrdiff_t>(w.end), passing.end());
  passing.erase(passing.begin(), passing.begin() + static_cast<std::ptrdiff_t>(w.begin));
  page.items = ItemsAt<OperatorFeedEvent>{&events, std::move(passing)};
  std::string body = page_json(page, page.items.positions.size(), kFeedEventJsonBytes);
  feed.unlock();
  co_return json_response(200, std::move(body));
}

}  // namespace

void register_operator_feed_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_operator_feed(state, req, ctx);
  };
  api.get("/api/operator-feed", Access::SignedIn, std::move(list));
}

}  // namespace qv::gateway::api
