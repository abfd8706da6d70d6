#include "gateway/src/api/system/activity_api.hpp"

#include <spdlog/logger.h>

#include "architect/audit.hpp"
#include "common/logging.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/heartbeat/activity.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr uint64_t kRecentAuditCount = 50;

// Whether a caller outside "default" may see a row of its own workspace: one about an entity only
// while that entity is visible to it (an inspection of a personal space carries that space's record
// and tasks, which its workspace's other users may not read).
bool audit_row_visible(const architect::AuditEvent& e, const VisibleIds& visible) {
  return !e.entity_id || visible.contains(*e.entity_id);
}

awaitable<Response> list_recent_audit(const ServerState& state, const WorkspaceCtx& ctx) {
  if (!state.audit_store) co_return json_response(200, "[]");
  if (is_operator(ctx)) {
    auto events = co_await state.audit_store->recent(kRecentAuditCount);
    if (!events) co_return store_unreadable("audit trail", events.error().joined());
    co_return json_ok(*events);
  }
  VisibleIds visible;  // without a world no entity is visible
  if (state.control_state) {
    visible = state.control_state->entities.read([&](const std::vector<Entity>& entities) {
      return entity_ids_for_workspace(entities, ctx.workspace_id, ctx.actor);
    });
  }
  // Rows of its workspace that the caller may not see are skipped by reading further back, so that
  // it still gets up to the full count.
  for (uint64_t window = kRecentAuditCount;; window *= 4) {
    auto events = co_await state.audit_store->recent_for_workspace(ctx.workspace_id, window);
    if (!events) co_return store_unreadable("audit trail", events.error().joined());
    const bool exhausted = events->size() < window || window >= architect::kAuditRetentionRows;
    std::erase_if(*events, [&](const architect::AuditEvent& e) { return !audit_row_visible(e, visible); });
    if (events->size() >= kRecentAuditCount || exhausted) {
      if (events->size() > kRecentAuditCount) events->resize(kRecentAuditCount);
      co_return json_ok(*events);
    }
  }
}

awaitable<Response> list_activity(const ServerState& state, activity::CaptureTimelineCache& timeline,
                                  Request& req, const WorkspaceCtx& ctx) {
  auto query = query_params<activity::ActivityQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  // One collection lock at a time, each released before the next.
  const VisibleIds visible = world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, ctx.workspace_id, ctx.actor);
  });
  // Each list gives its page's share under its own lock; only those items are copied.
  std::vector<activity::ActivityItem> feed;
  {
    auto events = co_await world.operator_feed.read();
    feed = activity::newest_items(
        *events,
        [&](const OperatorFeedEvent& e) { return feed_visible_in_workspace(e, visible, ctx.workspace_id); },
        *query);
  }
  // Captures and runs carry their workspace: listed only to callers of exactly that workspace,
  // "default" included. A capture about an entity is shown, as the capture list shows it, only while
  // that entity is visible to the caller: another account's personal space stays its own.
  // The captures are many and carry no bound of their own: their share comes from an index by time.
  const auto capture_admitted = [&](const RawCapture& c) {
    return !c.entity_id || visible.contains(*c.entity_id);
  };
  // A full page of feed events leaves room only for captures of a later time.
  const auto after_feed = activity::page_floor({&feed}, *query);
  auto captures = world.raw_captures.read_journaled(
      [&](const std::vector<RawCapture>& all, unsigned long long version, const ListJournal& journal) {
        const auto index = timeline.get(
            version, [&](const activity::CaptureTimeline*) { return activity::CaptureTimeline(all); },
            [&](activity::CaptureTimeline& kept, unsigned long long at) {
              const auto changes = journal.since(at, all.size());
              return changes && kept.follow(all, *changes);
            });
        return index->newest_items(all, ctx.workspace_id, *query, capture_admitted, after_feed);
      });
  // Each later list makes only the items that can still make the page after the lists before it.
  const auto after_captures = activity::page_floor({&feed, &captures}, *query);
  auto runs = world.external_agent_runs.read([&](const std::vector<ExternalAgentRun>& all) {
    return activity::newest_items(
        all, [&](const ExternalAgentRun& r) { return r.workspaceId == ctx.workspace_id; }, *query,
        after_captures);
  });
  const auto after_runs = activity::page_floor({&feed, &captures, &runs}, *query);
  auto verifications = world.verifications.read([&](const std::vector<VerificationRun>& all) {
    return activity::newest_items(
        all, [&](const VerificationRun& v) { return v.workspaceId == ctx.workspace_id; }, *query, after_runs);
  });
  co_return json_ok(activity::merge_activity(std::move(feed), std::move(captures), std::move(runs),
                                             std::move(verifications), *query));
}

}  // namespace

void register_activity_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler audit = [state](Request&, const WorkspaceCtx& ctx) {
    return list_recent_audit(state, ctx);
  };
  auto captures = std::make_shared<activity::CaptureTimelineCache>();
  WorkspaceHandler timeline = [state, captures](Request& req, const WorkspaceCtx& ctx) {
    return list_activity(state, *captures, req, ctx);
  };
  api.get("/api/audit/recent", Access::SignedIn, std::move(audit));
  api.get("/api/activity", Access::SignedIn, std::move(timeline));
}

}  // namespace qv::gateway::api
