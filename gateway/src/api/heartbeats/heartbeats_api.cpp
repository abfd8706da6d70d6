#include "gateway/src/api/heartbeats/heartbeats_api.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/cron.hpp"
#include "gateway/src/store/director_store.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/heartbeat_schedule.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/heartbeat_targets.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

struct CreateHeartbeatBody {
  std::string name;
  std::string targetKind;
  std::optional<std::string> targetId;
  std::string directorId;
  std::optional<std::string> cron;
  std::optional<uint64_t> cadenceSecs;
  std::optional<std::string> workspaceId;  // accepted and ignored: beats land in the caller's workspace
  std::optional<std::string> condition;
  std::optional<bool> enabled;
};

struct UpdateHeartbeatBody {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> cron;
  std::optional<uint64_t> cadenceSecs;
  std::optional<std::string> condition;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateHeartbeatBody> {
  using T = qv::gateway::api::CreateHeartbeatBody;
  static constexpr std::string_view name = "CreateHeartbeatBody";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("name", &T::name), required("targetKind", &T::targetKind), optional("targetId", &T::targetId),
      required("directorId", &T::directorId), optional("cron", &T::cron),
      optional("cadenceSecs", &T::cadenceSecs), optional("workspaceId", &T::workspaceId),
      optional("condition", &T::condition), optional("enabled", &T::enabled));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateHeartbeatBody> {
  using T = qv::gateway::api::UpdateHeartbeatBody;
  static constexpr std::string_view name = "UpdateHeartbeatBody";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      optional("name", &T::name), optional("enabled", &T::enabled), optional("cron", &T::cron),
      optional("cadenceSecs", &T::cadenceSecs), optional("condition", &T::condition));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr size_t kResultsLimit = 50;

std::shared_ptr<HeartbeatStore> beat_store(const ServerState& state) {
  return state.world_services ? state.world_services->heartbeats : nullptr;
}

// None when the scheduler can fire `expression` after `now`, else the refusal: a beat stored enabled
// with a schedule that never comes would look planned and never run.
std::optional<Response> cron_refusal(const std::string& expression, Timestamp now) {
  auto schedule = CronSchedule::parse(expression);
  if (!schedule) {
    return error_response(400,
                          fmt::format("cron is not a valid cron expression: {}", schedule.error().message()));
  }
  auto next = next_run_from_cron(expression, now);
  if (!next) return error_response(400, fmt::format("cron has no upcoming run: {}", next.error().message()));
  return std::nullopt;
}

// A beat needs a cron or a cadence; a cadence is above 0 and no longer than the bound. None when the
// schedule is sound, else the refusal saying what to fix.
std::optional<Response> schedule_refusal(const Heartbeat& beat) {
  if (!beat.cron && !beat.cadence_secs) {
    return error_response(400, "A heartbeat needs a schedule: give cron or cadenceSecs");
  }
  if (beat.cadence_secs && (*beat.cadence_secs == 0 || *beat.cadence_secs > kMaxHeartbeatCadenceSecs)) {
    return error_response(400, fmt::format("cadenceSecs must be between 1 and {}", kMaxHeartbeatCadenceSecs));
  }
  return std::nullopt;
}

Response no_beat_store() {
  return error_response(503, "The heartbeat store is not set up on this gateway");
}

Response no_such_beat() {
  return error_response(404, "No heartbeat with this id in your workspace");
}

void set_next_fire(Heartbeat& beat, Timestamp now) {
  auto next = heartbeat_store::next_fire_at(beat, now);
  beat.next_fire_at = next ? std::optional<std::string>(schedule_time_text(*next)) : std::nullopt;
}

// A beat without a target speaks for the whole workspace, unattended, on the operator's models:
// only the operator makes or changes one.
Response targetless_refused() {
  return text_response(403, "A heartbeat without a target is reserved to the operator");
}

// What the caller may see of heartbeat targets; nothing without a world.
HeartbeatTargets caller_targets(const ServerState& state, const WorkspaceCtx& ctx) {
  if (!state.control_state) return HeartbeatTargets{};
  return visible_heartbeat_targets(*state.control_state, ctx.workspace_id, ctx.actor);
}

// Whether the caller may change or delete this beat of its own workspace: the operator any; anybody
// else one aimed at a target it can see. None when it may, else the refusal.
std::optional<Response> refuse_beat_change(const ServerState& state, const Heartbeat& beat,
                                           const WorkspaceCtx& ctx) {
  if (is_operator(ctx)) return std::nullopt;
  if (!beat.target_id) return targetless_refused();
  if (heartbeat_target_visible(beat.target_kind, beat.target_id, caller_targets(state, ctx)))
    return std::nullopt;
  return error_response(403, "Only the operator may change a heartbeat aimed at a target you cannot see");
}

// The caller's beat, or the answer to give instead (500 store failure, 404 unknown or foreign).
awaitable<tl::expected<Heartbeat, Response>> own_beat(HeartbeatStore& store, const std::string& id,
                                                      const WorkspaceCtx& ctx) {
  auto stored = co_await store.get(id);
  if (!stored) co_return tl::unexpected(store_unreadable("heartbeat", stored.error().joined()));
  std::optional<Heartbeat>& beat = *stored;
  if (!beat || !beat->workspace_id || *beat->workspace_id != ctx.workspace_id) {
    co_return tl::unexpected(no_such_beat());
  }
  co_return std::move(*beat);
}

// Each beat's JSON and the beats of each workspace, derived once from one list the store keeps and
// kept for as long as the store answers with that same list (until its next write): a listing then
// costs the beats of the caller's workspace and the copy of its answer, not a copy and an encoding of
// every beat.
struct ListedBeats {
  std::shared_ptr<const std::vector<Heartbeat>> beats;
  std::vector<std::string> texts;                                       // per beat
  std::unordered_map<std::string, std::vector<uint32_t>> by_workspace;  // positions, in store order
};

class ListedBeatsCache {
 public:
  std::shared_ptr<const ListedBeats> get(std::shared_ptr<const std::vector<Heartbeat>> beats) {
    std::lock_guard lock(mutex_);
    if (current_ && current_->beats == beats) return current_;
    auto made = std::make_shared<ListedBeats>();
    made->texts.reserve(beats->size());
    for (size_t i = 0; i < beats->size(); ++i) {
      const Heartbeat& b = (*beats)[i];
      made->texts.push_back(json::to_json(b));
      if (b.workspace_id) made->by_workspace[*b.workspace_id].push_back(static_cast<uint32_t>(i));
    }
    made->beats = std::move(beats);
    current_ = std::move(made);
    return current_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const ListedBeats> current_;
};

awaitable<Response> list_heartbeats(const ServerState& state, ListedBeatsCache& cache,
                                    const WorkspaceCtx& ctx) {
  auto store = beat_store(state);
  if (!store) co_return no_beat_store();
  auto beats = co_await store->list_all_shared();
  if (!beats) co_return store_unreadable("heartbeats", beats.error().joined());
  const std::shared_ptr<const ListedBeats> listed = cache.get(std::move(*beats));
  // The operator sees every beat of its workspace; anybody else those aimed at what they can see, and
  // the workspace's beats without a target.
  const bool everything = is_operator(ctx);
  const HeartbeatTargets targets = everything ? HeartbeatTargets{} : caller_targets(state, ctx);
  std::string body = "[";
  if (auto it = listed->by_workspace.find(ctx.workspace_id); it != listed->by_workspace.end()) {
    size_t bytes = 2;
    for (uint32_t p : it->second) bytes += listed->texts[p].size() + 1;
    body.reserve(bytes);
    for (uint32_t p : it->second) {
      const Heartbeat& b = (*listed->beats)[p];
      if (!everything && !heartbeat_target_visible(b.target_kind, b.target_id, targets)) continue;
      if (body.size() > 1) body += ',';
      body += listed->texts[p];
    }
  }
  body += ']';
  co_return json_response(200, std::move(body));
}

// A check-in names a director that exists (by id or slug in the director store, or an agent group, as
// the dispatcher resolves it) and a target the caller may see: 400 for an unknown director or target,
// 403 for a target of another workspace or another user's personal space. None when it may be kept,
// else the refusal.
awaitable<std::optional<Response>> check_in_refusal(const ServerState& state, const Heartbeat& beat,
                                                    const WorkspaceCtx& ctx) {
  const std::string director(trim_ascii(beat.director_id));
  if (director.empty()) co_return error_response(400, "directorId must not be blank");
  bool director_found = false;
  if (state.world_services && state.world_services->directors) {
    auto by_id = co_await state.world_services->directors->get(director);
    director_found = by_id && by_id->has_value();
    if (!director_found) {
      auto by_slug = co_await state.world_services->directors->get_by_slug(director);
      director_found = by_slug && by_slug->has_value();
    }
  }
  if (!director_found) {
    director_found = state.control_state->agent_groups.read([&](const std::vector<AgentGroup>& groups) {
      return std::any_of(groups.begin(), groups.end(), [&](const AgentGroup& g) { return g.id == director; });
    });
  }
  if (!director_found) co_return error_response(400, "directorId names no director or agent group");

  if (!beat.target_id) co_return std::nullopt;
  if (heartbeat_target_visible(beat.target_kind, beat.target_id, caller_targets(state, ctx)))
    co_return std::nullopt;
  const bool exists = state.control_state->entities.read([&](const std::vector<Entity>& entities) {
    return std::any_of(entities.begin(), entities.end(),
                       [&](const Entity& e) { return e.id == *beat.target_id; });
  }) || (beat.target_kind == "mission" &&
         state.control_state->missions.read([&](const std::vector<Mission>& missions) {
           return std::any_of(missions.begin(), missions.end(),
                              [&](const Mission& m) { return m.id == *beat.target_id; });
         }));
  if (exists) co_return error_response(403, "targetId names a target you may not use");
  co_return error_response(400, "targetId names no entity or mission");
}

awaitable<Response> create_heartbeat(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto store = beat_store(state);
  if (!store) co_return no_beat_store();
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto body = json_body<CreateHeartbeatBody>(req);
  if (!body) co_return std::move(body.error());
  const std::string name(trim_unicode(body->name));
  if (name.empty()) co_return error_response(400, "name must not be blank");
  const Timestamp now = system_clock()->now();
  if (body->cron) {
    if (auto refused = cron_refusal(*body->cron, now)) co_return std::move(*refused);
  }

  const std::string stamp = schedule_time_text(now);
  Heartbeat beat;
  beat.id = "hb_" + new_uuid();
  beat.workspace_id = ctx.workspace_id;
  beat.name = name;
  beat.enabled = body->enabled.value_or(true);
  beat.target_kind = body->targetKind;
  beat.target_id = body->targetId;
  beat.director_id = body->directorId;
  beat.cron = body->cron;
  beat.cadence_secs = body->cadenceSecs;
  beat.condition = body->condition;
  beat.created_at = stamp;
  beat.updated_at = stamp;
  if (auto refused = schedule_refusal(beat)) co_return std::move(*refused);
  if (!beat.target_id && !is_operator(ctx)) co_return targetless_refused();
  if (auto refused = co_await check_in_refusal(state, beat, ctx)) co_return std::move(*refused);
  set_next_fire(beat, now);
  auto saved = co_await store->upsert(beat);
  if (!saved) co_return store_refused("heartbeat", saved.error().joined());
  co_return json_ok(beat);
}

awaitable<Response> update_heartbeat(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto store = beat_store(state);
  if (!store) co_return no_beat_store();
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<UpdateHeartbeatBody>(req);
  if (!body) co_return std::move(body.error());
  auto found = co_await own_beat(*store, *id, ctx);
  if (!found) co_return std::move(found.error());
  if (auto refused = refuse_beat_change(state, *found, ctx)) co_return std::move(*refused);
  Heartbeat beat = std::move(*found);
  const std::string seen_updated_at = beat.updated_at;

  if (body->name) beat.name = *body->name;
  if (body->enabled) beat.enabled = *body->enabled;
  if (body->cron) {
    if (auto refused = cron_refusal(*body->cron, system_clock()->now())) co_return std::move(*refused);
    beat.cron = body->cron;
  }
  if (body->cadenceSecs) beat.cadence_secs = body->cadenceSecs;
  if (body->condition) beat.condition = body->condition;
  if (auto refused = schedule_refusal(beat)) co_return std::move(*refused);

  const Timestamp now = system_clock()->now();
  beat.updated_at = schedule_time_text(now);
  // Disabling keeps the next fire time; a new schedule or switching on counts from now.
  const bool reschedule = body->cron || body->cadenceSecs || (body->enabled && *body->enabled);
  if (reschedule) set_next_fire(beat, now);
  auto written = co_await store->update_definition(beat, seen_updated_at, reschedule, now);
  if (!written) co_return store_refused("heartbeat", written.error().joined());
  if (!*written) {
    // Another change landed between the read and the write, the beat is firing right now (a new
    // schedule would be overwritten by the fire), or the beat is gone.
    auto still = co_await store->get(*id);
    if (still && !*still) co_return no_such_beat();
    co_return error_response(409, "The heartbeat changed or is firing right now: read it again and retry");
  }
  // The answer shows the stored firing state as the write left it.
  auto stored = co_await store->get(*id);
  if (stored && *stored) co_return json_ok(**stored);
  co_return json_ok(beat);
}

awaitable<Response> delete_heartbeat(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto store = beat_store(state);
  if (!store) co_return no_beat_store();
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto found = co_await own_beat(*store, *id, ctx);
  if (!found) co_return std::move(found.error());
  if (auto refused = refuse_beat_change(state, *found, ctx)) co_return std::move(*refused);
  auto removed = co_await store->remove(*id);
  if (!removed) co_return store_refused("heartbeat's removal", removed.error().joined());
  co_return status_response(204);
}

awaitable<Response> list_entity_heartbeat_results(const ServerState& state, Request& req,
                                                  const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto entity = co_await visible_entity(*state.control_state, *id, ctx);
  if (!entity) co_return error_response(404, "No entity with this id in your workspace");
  if (!state.heartbeat_results_store) {
    co_return error_response(503, "The heartbeat results store is not set up on this gateway");
  }
  auto results = co_await state.heartbeat_results_store->list_for_entity(*id, kResultsLimit);
  if (!results) co_return store_unreadable("heartbeat results", results.error().joined());
  co_return json_ok(*results);
}

}  // namespace

void register_heartbeats_routes(ApiRouter& api, const ServerState& state) {
  auto listed = std::make_shared<ListedBeatsCache>();
  WorkspaceHandler list = [state, listed](Request&, const WorkspaceCtx& ctx) {
    return list_heartbeats(state, *listed, ctx);
  };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_heartbeat(state, req, ctx);
  };
  WorkspaceHandler update = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_heartbeat(state, req, ctx);
  };
  WorkspaceHandler remove = [state](Request& req, const WorkspaceCtx& ctx) {
    return delete_heartbeat(state, req, ctx);
  };
  WorkspaceHandler results = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_entity_heartbeat_results(state, req, ctx);
  };
  api.get("/api/heartbeats", Access::SignedIn, std::move(list));
  api.post("/api/heartbeats", Access::SignedIn, std::move(create));
  api.patch("/api/heartbeats/{id}", Access::SignedIn, std::move(update));
  api.del("/api/heartbeats/{id}", Access::SignedIn, std::move(remove));
  api.get("/api/entities/{id}/heartbeat-results", Access::SignedIn, std::move(results));
}

}  // namespace qv::gateway::api
