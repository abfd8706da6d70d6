/*
 * Answers read requests about missions: whether one meets its definition of done, its final
 * report, counters with stale recommendations, and the configured policy. The handlers for a
 * single mission first pass `visible_mission`, so a hidden mission and a missing one give the same
 * 404. The metrics join two sources, stored counters that only an operator is shown and stale
 * events counted from the feed for the missions the caller sees. The lists are read one after
 * another and what is needed is copied out, so no list stays locked while another is read.
 */
#include "gateway/src/api/missions/mission_reports_api.hpp"

#include <chrono>
#include <memory>

#include "common/json/value.hpp"
#include "common/time.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/tasks/task_index.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/missions/dod.hpp"
#include "gateway/src/missions/report_generation.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// One day. An event exactly 86,400 seconds old is already stale, because the test below skips only
// younger ones.
constexpr std::chrono::seconds kStaleAfter{86'400};

VisibleIds visible_entity_ids(const ControlState& world, const WorkspaceCtx& ctx) {
  const std::optional<std::string> actor = ctx.actor;
  return world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, ctx.workspace_id, actor);
  });
}

std::optional<Mission> visible_mission(const ControlState& world, const WorkspaceCtx& ctx,
                                       const std::string& id) {
  // Worked out before the missions are read, so the entities' lock is not taken inside the
  // missions' lock.
  const VisibleIds visible = visible_entity_ids(world, ctx);
  return world.missions.read([&](const std::vector<Mission>& missions) -> std::optional<Mission> {
    for (const auto& m : missions) {
      if (m.id == id && visible.contains(m.entity_id)) return m;
    }
    return std::nullopt;
  });
}

awaitable<Response> mission_dod(const ServerState& state, TaskIndexCache& index_cache, Request& req,
                                const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  auto mission = visible_mission(world, ctx, *id);
  if (!mission) co_return error_response(404, "No mission with this id in your workspace");
  // Only the mission's own tasks are looked at and copied: the index of the task list, kept up to
  // date from what its writes did, knows where they are.
  std::vector<Task> tasks;
  // The tasks are copied out, so `assess_dod` runs with the list unlocked. A mission without tasks
  // is assessed with an empty list.
  world.tasks.read_journaled(
      [&](const std::vector<Task>& all, unsigned long long version, const ListJournal& journal) {
        const std::shared_ptr<const TaskIndex> index = index_cache.get(
            version, [&](const TaskIndex* previous) { return TaskIndex(all, previous); },
            [&](TaskIndex& index, unsigned long long at) { return index.follow(all, at, journal); });
        for (uint32_t p : index->positions_of_mission(mission->id)) tasks.push_back(all[p]);
      });
  co_return json_ok(assess_dod(*mission, tasks));
}

awaitable<Response> mission_report(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  auto mission = visible_mission(world, ctx, *id);
  if (!mission) co_return error_response(404, "No mission with this id in your workspace");
  // A stored report is answered as it is, even an empty one; generation runs only when none is
  // stored.
  std::optional<std::string> report = mission->final_report;
  if (!report) {
    // Generation gets the id and not the copy above, and the mission may disappear while it is
    // awaited; an empty result is that case.
    report = co_await generate_mission_report(world, services_or_none(state.world_services), *id);
    if (!report) co_return error_response(404, "The mission was removed while its report was being written");
  }
  Json body = Json::object();
  body["mission_id"] = *id;
  body["report"] = *report;
  // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
  // handler would throw on them.
  co_return json_response(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// None tells a counter that was never written from one that stands at 0, which `total` and the
// first-completion time depend on.
std::optional<uint64_t> counter(const MetricMap& metrics, const std::string& name) {
  auto it = metrics.find(name);
  if (it == metrics.end()) return std::nullopt;
  return it->second;
}

// The two names are alternatives and are not added up. With only "outcome.emitted" at 7 the result
// is 7, but a "recommendation_emitted" of 0 beside it gives 0.
uint64_t total(const MetricMap& metrics, const std::string& name, const std::string& fallback) {
  return counter(metrics, name).value_or(counter(metrics, fallback).value_or(0));
}

// Empty parts are kept, so "a..b" gives three parts and an empty name gives one. The count of
// parts can thus be used to check a name's shape.
std::vector<std::string> split_dots(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Snoozing a mission or asking its user for input settles earlier stale events just as accepting
// or dismissing does.
bool resolves_recommendation(OperatorFeedKind kind) {
  return kind == OperatorFeedKind::MissionRecommendationAccepted ||
         kind == OperatorFeedKind::MissionRecommendationDismissed ||
         kind == OperatorFeedKind::MissionSnoozed || kind == OperatorFeedKind::MissionUserInputNeeded;
}

awaitable<Response> mission_metrics(const ServerState& state, Request&, const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  // The counters are not kept per mission, so they cannot be cut down to the caller's missions:
  // only the operator sees them.
  const MetricMap metrics = is_operator(ctx) ? world.mission_metrics.copy() : MetricMap{};

  Json by_branch = Json::object();
  for (const auto& [name, value] : metrics) {
    const auto parts = split_dots(name);
    // For example, "outcome.accepted.branch.main" with value 3 becomes `byBranch.main.accepted` =
    // 3. Names of another shape are left out.
    if (parts.size() == 4 && parts[0] == "outcome" && parts[2] == "branch")
      by_branch[parts[3]][parts[1]] = value;
  }

  // Stale recommendations of the missions the caller can see: the feed's unresolved stale ones
  // first (a few), then which of their missions the caller sees, so that no set of every visible
  // mission is built.
  struct Stale {
    std::string mission_id;
    std::string branch;
  };
  std::vector<Stale> candidates;
  {
    // The feed stays held until this block ends. `resolved_later` points into its events, so it
    // lives in the block too, while the candidates copy their text and outlive it.
    auto feed = co_await world.operator_feed.read();
    const Timestamp now = system_clock()->now();
    const auto& events = *feed;
    // Newest first, so that whether a later event resolved a mission is known on reaching it: one
    // pass over the feed, not one per recommendation.
    std::unordered_set<std::string_view> resolved_later;
    // Counts down without going below zero, so an empty feed is skipped. With stalled, accepted,
    // stalled for one mission, the last event is kept if it is old enough, and the first is
    // dropped because the acceptance came later.
    for (size_t i = events.size(); i-- > 0;) {
      const OperatorFeedEvent& e = events[i];
      if (resolves_recommendation(e.kind)) {
        if (e.missionId) resolved_later.insert(*e.missionId);
        continue;
      }
      if (e.kind != OperatorFeedKind::MissionStalled && e.kind != OperatorFeedKind::MissionMissingNextTask)
        continue;
      if (!e.missionId || resolved_later.contains(*e.missionId)) continue;
      const auto at = parse_rfc3339(e.timestamp);
      // An event whose time cannot be read has no known age and is not counted.
      if (!at || std::chrono::seconds(whole_seconds_between(*at, now)) < kStaleAfter) continue;
      // Stays "unknown" when the event has no detail or its detail names no branch.
      std::string branch = "unknown";
      if (e.detail) {
        auto pairs = parse_detail_kv(*e.detail);
        if (auto it = pairs.find("branch"); it != pairs.end()) branch = it->second;
      }
      candidates.push_back(Stale{*e.missionId, std::move(branch)});
    }
  }
  uint64_t stale_unresolved = 0;
  std::map<std::string, uint64_t> stale_by_branch;
  if (!candidates.empty()) {
    const VisibleIds entities = visible_entity_ids(world, ctx);
    // These views point into `candidates`, which must not change while the set is in use.
    std::unordered_set<std::string_view> asked;
    for (const auto& c : candidates) asked.insert(c.mission_id);
    // The ids are owned strings, because views into the mission list could dangle once the read is
    // over.
    const std::unordered_set<std::string> missions =
        world.missions.read([&](const std::vector<Mission>& all) {
          std::unordered_set<std::string> ids;
          for (const auto& m : all) {
            if (asked.contains(m.id) && entities.contains(m.entity_id)) ids.insert(m.id);
          }
          return ids;
        });
    // Events are counted, not missions: two unresolved stale events of one mission on branch
    // "main" add 2 to the total and 2 to that branch.
    for (const auto& c : candidates) {
      if (!missions.contains(c.mission_id)) continue;
      ++stale_unresolved;
      ++stale_by_branch[c.branch];
    }
  }
  // Added after the counters, so a branch can show both; for a caller who is not the operator,
  // this is all a branch holds.
  for (const auto& [branch, count] : stale_by_branch) by_branch[branch]["stale"] = count;

  Json view = Json::object();
  // For anyone but the operator `metrics` is empty, so these totals are 0 and the first-completion
  // time is null.
  view["recommendationEmitted"] = total(metrics, "recommendation_emitted", "outcome.emitted");
  view["recommendationAccepted"] = total(metrics, "recommendation_accepted", "outcome.accepted");
  view["recommendationDismissed"] = total(metrics, "recommendation_dismissed", "outcome.dismissed");
  view["duplicateSuppressed"] = total(metrics, "duplicate_suppressed", "outcome.suppressed_duplicate");
  view["staleUnresolved"] = stale_unresolved;
  if (auto first = counter(metrics, "time_to_first_completed_mission_seconds")) {
    view["timeToFirstCompletedMissionSeconds"] = *first;
  } else {
    // Null says that no time was recorded, which a 0 could not.
    view["timeToFirstCompletedMissionSeconds"] = nullptr;
  }
  view["byBranch"] = std::move(by_branch);
  // Branch names come from event text, so invalid UTF-8 is replaced here as well.
  co_return json_response(200, view.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Needs the configuration alone, so it can answer while the world is still loading.
awaitable<Response> mission_policy(const ServerState& state, Request&, const WorkspaceCtx&) {
  if (!state.app_config) co_return error_response(503, "The gateway's configuration is not loaded yet");
  const config::AppConfig& c = *state.app_config;
  Json view = Json::object();
  view["starterTaskAutoQueueingEnabled"] = c.starter_task_auto_queueing_enabled;
  view["followupTaskProposalEnabled"] = c.followup_task_proposal_enabled;
  view["followupAutoCreateEnabled"] = c.followup_auto_create_enabled;
  view["defaultReviewCadenceHours"] = c.default_review_cadence_hours;
  co_return json_response(200, view.dump());
}

}  // namespace

void register_mission_reports_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler metrics = [state](Request& req, const WorkspaceCtx& ctx) {
    return mission_metrics(state, req, ctx);
  };
  WorkspaceHandler policy = [state](Request& req, const WorkspaceCtx& ctx) {
    return mission_policy(state, req, ctx);
  };
  // Shared by copies of the handler, and separate from the cache the engine's routes keep.
  auto index_cache = std::make_shared<TaskIndexCache>();
  WorkspaceHandler dod = [state, index_cache](Request& req, const WorkspaceCtx& ctx) {
    return mission_dod(state, *index_cache, req, ctx);
  };
  WorkspaceHandler report = [state](Request& req, const WorkspaceCtx& ctx) {
    return mission_report(state, req, ctx);
  };
  // A signed-in caller is enough for all four routes; the operator's share of the metrics is
  // decided inside `mission_metrics`.
  api.get("/api/missions/metrics", Access::SignedIn, std::move(metrics));
  api.get("/api/missions/policy", Access::SignedIn, std::move(policy));
  api.get("/api/missions/{id}/dod", Access::SignedIn, std::move(dod));
  api.get("/api/missions/{id}/report", Access::SignedIn, std::move(report));
}

}  // namespace qv::gateway::api
