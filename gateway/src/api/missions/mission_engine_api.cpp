/*
 * Switches a mission's engine on, off and onward by editing one task, whose status and metadata
 * are all the engine state these handlers touch. Each handler takes the mission id from the path,
 * checks through `mission_in_scope` that the caller may see it, and then looks for the task. The
 * handlers that write change the task in memory with `change_task`, then wait for `save_task` to
 * put the row on disk or undo the change, and answer after that. `engine_status_from_task` turns
 * the task they end with into the answer's body, while detach answers without one.
 */
#include "gateway/src/api/missions/mission_engine_api.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include "common/text.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/tasks/creation_refusals.hpp"
#include "gateway/src/api/tasks/task_index.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/engine/mission_engine.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/missions/beat_prompt.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {

namespace {

using boost::asio::awaitable;

// In minutes, so four hours. It is used when an engine task is created without a positive
// interval; a revived task without one in the request keeps what it has stored.
constexpr int64_t kDefaultInterval = 240;

// A value that is not a string reads as absent, just like a missing key. This is why the handlers
// below store numbers and flags as text, such as "240" or "false".
std::optional<std::string> meta_text(const Task& task, std::string_view key) {
  if (!task.metadata || !task.metadata->is_object()) return std::nullopt;
  auto it = task.metadata->find(key);
  if (it == task.metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A mission whose entity the caller may not see reads as one that does not exist.
constexpr std::string_view kNoMission = "No mission with this id in your workspace";
// Answered when no engine task exists at all. A cancelled one is still found, so detaching twice
// answers 204 both times.
constexpr std::string_view kNoEngine = "This mission has no engine attached";

// Why the entity's folders gave no place for the engine to run (statuses of the folder resolver).
Response engine_folder_refusal(int status) {
  // The resolver's status is also the answer's status; one without a case here keeps its number
  // and gets the general text.
  switch (status) {
    case 424:
      return error_response(status, "The entity has no local folder to run in");
    case 400:
      return error_response(status, "cwd does not name an existing folder");
    case 403:
      return error_response(
          status, "cwd lies outside the entity's folders or is refused by this gateway's host settings");
    default:
      return error_response(status, "The engine's folder could not be resolved");
  }
}

// Both are copies taken under the lists' locks, so a handler may keep them across a `co_await`,
// but they do not follow later changes.
struct MissionInScope {
  Mission mission;
  Entity entity;
};

// The common first steps: a world, the mission, and its entity visible to the caller.
std::variant<MissionInScope, Response> mission_in_scope(const ServerState& state, const WorkspaceCtx& ctx,
                                                        const std::string& mission_id) {
  // The handlers dereference `state.control_state` without a test of their own once this function
  // has let them through.
  if (!state.control_state) return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  auto mission = world.missions.read([&](const std::vector<Mission>& list) -> std::optional<Mission> {
    for (const auto& m : list)
      if (m.id == mission_id) return m;
    return std::nullopt;
  });
  if (!mission) return error_response(404, kNoMission);
  const std::optional<std::string> actor = ctx.actor;
  // Read after the missions' lock is released. An entity deleted between the two reads gives the
  // same 404 as a hidden one.
  auto entity = world.entities.read([&](const std::vector<Entity>& list) -> std::optional<Entity> {
    for (const auto& e : list)
      if (e.id == mission->entity_id && is_entity_visible(e, ctx.workspace_id, actor)) return e;
    return std::nullopt;
  });
  if (!entity) return error_response(404, kNoMission);
  return MissionInScope{std::move(*mission), std::move(*entity)};
}

// A task `change_task` changed: the task as it was and as it is now.
struct EngineTaskChange {
  // `save_task` needs both copies when the row is refused: what to restore, and which change is
  // being taken back.
  Task was;
  Task now;
  // What other readers are shown until the row answers (PendingChanges).
  PendingHold<Task> hold{};
};

// Finds the task again by id under the write lock and applies `change`; the task before and after,
// or none when the task is gone.
template <class F>
std::optional<EngineTaskChange> change_task(ControlState& world, const std::string& task_id, F&& change) {
  return world.tasks.write_noted(
      [&](std::vector<Task>& tasks, ListEdits& edits) -> std::optional<EngineTaskChange> {
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == task_id; });
        if (it == tasks.end()) return std::nullopt;
        // The position is noted for the list's journal, which the task indexes follow instead of
        // being built again from the whole list.
        edits.changed(static_cast<size_t>(it - tasks.begin()));
        // The copy must be made before `change` runs, as it is the state a refused save goes back
        // to.
        EngineTaskChange changed{*it, {}};
        change(*it);
        changed.now = *it;
        // Taken while the write lock is still held, so no reader can meet the new task before it
        // is marked as pending.
        changed.hold = PendingHold<Task>::take(world.pending_tasks, changed.was, changed.now);
        return changed;
      });
}

// The row of a task `change_task` changed, written before the answer: refused, the change is taken
// back and the answer says so.
awaitable<std::optional<Response>> save_task(const ServerState& state,
                                             std::optional<EngineTaskChange>& changed) {
  // No change means the task was gone when `change_task` looked for it. That is not a refusal
  // here: the caller sees no response and decides what to do next.
  if (!changed) co_return std::nullopt;
  ControlState& world = *state.control_state;
  const Status saved =
      co_await persist_current_task_row(world, services_or_none(state.world_services), changed->now);
  // The memory already holds the change at this point, so it has to be undone before the refusal
  // is answered; otherwise readers would go on seeing a state the disk does not have.
  if (!saved) {
    take_back_task_change(world, changed->was, changed->now, changed->hold);
    co_return not_made_response("engine task change", saved.error().joined());
  }
  // Released only after the row is saved, since until then other readers are not to take the
  // change as final.
  changed->hold.release();
  co_return std::nullopt;
}

// None passes through, and `engine_status_from_task` then shows the mission as not attached.
std::optional<Task> changed_task(const std::optional<EngineTaskChange>& changed) {
  if (!changed) return std::nullopt;
  return changed->now;
}

// Revives the mission's engine task when there is one, whatever its status, and creates one
// otherwise. A revived task keeps its beat count and cost, because only the folder, the pause
// flag, the status and a given interval are set.
awaitable<Response> attach(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  AttachMissionEngineRequest body;
  // The dashboard may attach with no body at all: that is the body without keys.
  if (!trim_ascii(req.body).empty()) {
    auto decoded = json_body<AttachMissionEngineRequest>(req);
    if (!decoded) co_return std::move(decoded.error());
    body = std::move(*decoded);
  }
  auto scope = mission_in_scope(state, ctx, *id);
  if (auto* refused = std::get_if<Response>(&scope)) co_return std::move(*refused);
  // These names refer into `scope`, which therefore has to stay unmoved until the coroutine ends.
  auto& [mission, entity] = std::get<MissionInScope>(scope);

  const config::HostSettings host = state.app_config ? state.app_config->host : config::HostSettings{};
  // The result is either a folder or an HTTP-like status. It is settled before any task is
  // touched, so a refused folder changes nothing.
  auto resolved = resolve_entity_agent_run_cwd(entity, body.cwd, host);
  if (const int* status = std::get_if<int>(&resolved)) co_return engine_folder_refusal(*status);
  // The path goes into JSON metadata, which must be UTF-8, so bytes that are not are replaced
  // here.
  const std::string cwd = lossy_utf8(std::get<RunFolder>(resolved).cwd.string());

  ControlState& world = *state.control_state;
  if (auto existing = find_engine_task(world, mission.id)) {
    auto revived = change_task(world, existing->id, [&](Task& t) {
      // Metadata that exists but is not an object is left as it is; the status below is set all
      // the same.
      if (!t.metadata) t.metadata = Json::object();
      if (t.metadata->is_object()) {
        task_meta_set_str(t, "cwd", cwd);
        task_meta_set_str(t, "paused", "false");
        // An interval below a minute would beat without pause.
        if (body.beatIntervalMinutes)
          task_meta_set_str(t, "beatIntervalMinutes",
                            std::to_string(std::max<int64_t>(*body.beatIntervalMinutes, 1)));
      }
      t.status = TaskStatus::InProgress;
    });
    if (auto refused = co_await save_task(state, revived)) co_return std::move(*refused);
    // When the task was removed between the lookup and the change, `revived` is empty, and control
    // falls through to create a new one.
    if (revived) co_return json_ok(engine_status_from_task(mission.id, changed_task(revived)));
  }

  CreateTaskRequest create;
  create.title = "Engine \u00b7 " + mission.title;
  create.dept = "Engineering";
  create.roles = std::vector<std::string>{"Mission engine"};
  create.entity_id = mission.entity_id;
  create.mission_id = mission.id;
  create.priority = "medium";
  create.requires_human_approval = false;
  // This kind, together with `missionId` in the metadata below, is what `find_engine_task`
  // matches. Without either, a later attach would make a second task.
  create.task_kind = std::string(kEngineTaskKind);
  create.content = mission.goal;
  create.director_id = "engineering";
  create.external_source = "claude";
  // Zero or less becomes 240 here, whereas the revive above raises it to 1: a request with -5
  // stores "240" in a new task and "1" in an existing one.
  const int64_t interval = body.beatIntervalMinutes && *body.beatIntervalMinutes > 0
                               ? *body.beatIntervalMinutes
                               : kDefaultInterval;
  Json metadata = Json::object();
  metadata["missionId"] = mission.id;
  metadata["cwd"] = cwd;
  metadata["beatIntervalMinutes"] = std::to_string(interval);
  // A limit missing from the request is stored as "0", for the beats as for the budget.
  metadata["maxBeats"] = std::to_string(body.maxBeats.value_or(0));
  metadata["budgetUsd"] = body.budgetUsd ? cost_text(*body.budgetUsd) : std::string("0");
  metadata["beatCount"] = "0";
  metadata["costUsd"] = "0";
  metadata["paused"] = "false";
  create.metadata = std::move(metadata);

  auto created = co_await internal_create_task(world, services_or_none(state.world_services),
                                               ctx.workspace_id, ctx.actor, std::move(create));
  // Tested first, because the errors left after it are about where the task was to be placed and
  // are worded by `task_placement_refusal`.
  if (!created && created.error() == kTaskNotSaved) co_return not_made_response("engine task");
  if (!created) {
    co_return task_placement_refusal(world, ctx.workspace_id, mission.entity_id, mission.id, created.error());
  }
  // Creating and starting are two separate writes, so the task exists on disk before it is in
  // progress.
  auto started = change_task(world, created->id, [](Task& t) {
    t.status = TaskStatus::InProgress;
    t.progress = 5;
  });
  // Refused, the task stays as it was made (in the backlog): attaching again revives it, so a retry
  // makes no second one.
  if (auto refused = co_await save_task(state, started)) co_return std::move(*refused);
  // If the task was removed right after its creation, `started` is empty and the answer is 200
  // with `attached` false.
  co_return json_ok(engine_status_from_task(mission.id, changed_task(started)));
}

// The mission's engine task, looked for among the engine tasks alone: the task list's index knows
// where the tasks of each kind are.
std::optional<Task> indexed_engine_task(const ControlState& world, TaskIndexCache& index_cache,
                                        const std::string& mission_id) {
  std::optional<Task> found;
  const std::string kind(kEngineTaskKind);
  world.tasks.read_journaled(
      [&](const std::vector<Task>& all, unsigned long long version, const ListJournal& journal) {
        // The cache is given the list's version and two ways to catch up: building from the whole
        // list, or following the journal's edits.
        const std::shared_ptr<const TaskIndex> index = index_cache.get(
            version, [&](const TaskIndex* previous) { return TaskIndex(all, previous); },
            [&](TaskIndex& index, unsigned long long at) { return index.follow(all, at, journal); });
        // Positions are valid for this version of the list alone, so they are used inside the same
        // read, and a copy of the task is what leaves it.
        for (uint32_t p : index->positions_of_kind(kind)) {
          if (meta_text(all[p], "missionId") == mission_id) {
            found = all[p];
            return;
          }
        }
      });
  return found;
}

// A mission without an engine task is a normal answer here, 200 with `attached` false, where
// detach and beat-now answer 404.
awaitable<Response> status(const ServerState& state, TaskIndexCache& index_cache, Request& req,
                           const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto scope = mission_in_scope(state, ctx, *id);
  if (auto* refused = std::get_if<Response>(&scope)) co_return std::move(*refused);
  co_return json_ok(
      engine_status_from_task(*id, indexed_engine_task(*state.control_state, index_cache, *id)));
}

awaitable<Response> detach(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto scope = mission_in_scope(state, ctx, *id);
  if (auto* refused = std::get_if<Response>(&scope)) co_return std::move(*refused);
  ControlState& world = *state.control_state;
  auto task = find_engine_task(world, *id);
  if (!task) co_return error_response(404, kNoEngine);
  // The task is cancelled and not deleted, so its metadata stays and a later attach can revive it.
  auto detached = change_task(world, task->id, [](Task& t) {
    t.status = TaskStatus::Cancelled;
    t.result = "Engine detached by the operator.";
  });
  if (auto refused = co_await save_task(state, detached)) co_return std::move(*refused);
  // Stopped once the detach is on disk: a refused detach leaves the engine running.
  if (auto run = meta_text(*task, "activeRunId"); run && !run->empty()) world.agent_processes.cancel(*run);
  co_return status_response(204);
}

// Also lifts a pause and puts a cancelled or finished engine task back in progress, so it can
// switch a detached engine on again.
awaitable<Response> beat_now(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto scope = mission_in_scope(state, ctx, *id);
  if (auto* refused = std::get_if<Response>(&scope)) co_return std::move(*refused);
  ControlState& world = *state.control_state;
  auto task = find_engine_task(world, *id);
  if (!task) co_return error_response(404, kNoEngine);
  auto changed = change_task(world, task->id, [](Task& t) {
    if (!t.metadata) t.metadata = Json::object();
    if (t.metadata->is_object()) {
      task_meta_set_str(t, "paused", "false");
      // The key is removed, not blanked: an empty string would still show in the status as a
      // `nextBeatAt`.
      json::erase_swap_last(*t.metadata, "nextBeatAt");
    }
    t.status = TaskStatus::InProgress;
  });
  if (auto refused = co_await save_task(state, changed)) co_return std::move(*refused);
  co_return json_ok(engine_status_from_task(*id, changed_task(changed)));
}

}  // namespace

// Walks the whole task list and copies the match. The kind is compared first, so another task that
// merely carries the mission's id is not taken for its engine.
std::optional<Task> find_engine_task(const ControlState& world, const std::string& mission_id) {
  return world.tasks.read([&](const std::vector<Task>& tasks) -> std::optional<Task> {
    for (const auto& t : tasks) {
      if (t.task_kind == kEngineTaskKind && meta_text(t, "missionId") == mission_id) return t;
    }
    return std::nullopt;
  });
}

MissionEngineStatus engine_status_from_task(const std::string& mission_id, const std::optional<Task>& task) {
  MissionEngineStatus s;
  s.missionId = mission_id;
  if (!task) return s;
  // Every status but Cancelled counts as attached, a finished one included.
  s.attached = task->status != TaskStatus::Cancelled;
  s.taskId = task->id;
  s.cwd = meta_text(*task, "cwd");
  s.nextBeatAt = meta_text(*task, "nextBeatAt");
  s.lastSummary = meta_text(*task, "lastSummary");
  s.sessionId = meta_text(*task, "claudeSessionId");
  // Read as a number and cut toward zero, saturating: "3.9" is 3, letters are 0.
  const double beats = meta_f64(*task, "beatCount");
  // An infinite or NaN count leaves `beatCount` at 0, since converting it to an integer would be
  // undefined.
  if (std::isfinite(beats)) {
    // As a double, the largest int64 rounds up to 2^63, which no longer fits. The comparison with
    // `>=` therefore catches 2^63 itself, and any double below it converts without overflow.
    constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
    s.beatCount = beats >= kMax    ? std::numeric_limits<int64_t>::max()
                  : beats <= -kMax ? std::numeric_limits<int64_t>::min()
                                   : static_cast<int64_t>(std::trunc(beats));
  }
  s.costUsd = meta_f64(*task, "costUsd");
  // Only the exact text "true" is a pause; a missing key, or a JSON true that is not text, reads
  // as not paused.
  s.paused = meta_text(*task, "paused") == "true";
  s.waitingOnUsageUntil = meta_text(*task, "waitingOnUsageUntil");
  return s;
}

void register_mission_engine_routes(ApiRouter& api, const ServerState& state) {
  // The coroutine keeps a reference to the lambda's own copy of `state`, so the registered handler
  // must outlive the requests it is serving.
  WorkspaceHandler post = [state](Request& req, const WorkspaceCtx& ctx) { return attach(state, req, ctx); };
  // Held by a shared pointer so that copies of the handler use one index instead of each building
  // its own.
  auto index_cache = std::make_shared<TaskIndexCache>();
  WorkspaceHandler get = [state, index_cache](Request& req, const WorkspaceCtx& ctx) {
    return status(state, *index_cache, req, ctx);
  };
  WorkspaceHandler del = [state](Request& req, const WorkspaceCtx& ctx) { return detach(state, req, ctx); };
  WorkspaceHandler now = [state](Request& req, const WorkspaceCtx& ctx) { return beat_now(state, req, ctx); };
  // Attaching and beating need host access, as they set an engine going in a folder; looking and
  // detaching need a signed-in caller.
  api.post("/api/missions/{id}/engine", Access::Host, std::move(post));
  api.get("/api/missions/{id}/engine", Access::SignedIn, std::move(get));
  api.del("/api/missions/{id}/engine", Access::SignedIn, std::move(del));
  api.post("/api/missions/{id}/engine/beat-now", Access::Host, std::move(now));
}

}  // namespace qv::gateway::api
