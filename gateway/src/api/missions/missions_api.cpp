#include "gateway/src/api/missions/missions_api.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/page_index.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/api/committed_page.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/capture/operations_model.hpp"
#include "gateway/src/missions/mission_gaps.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/src/world/mission_metrics_through.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

enum class MissionActionType : uint8_t {
  ReviewNow,
  SnoozeReview,
  AcceptProposedNextStep,
  DismissNoAction,
  MarkUserInputNeeded
};

struct MissionActionRequest {
  MissionActionType action = MissionActionType::ReviewNow;
  std::optional<uint32_t> hours;
  std::optional<std::string> note;
};

struct MissionQuery {
  std::optional<std::string> entity_id;
  std::optional<std::string> status;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

struct UpdateMissionRequest {
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<MissionStatus> status;
  std::optional<std::string> priority;
  std::optional<std::string> goal;
  std::optional<std::string> owner;
  std::optional<std::string> last_reviewed_at;
  std::optional<uint32_t> review_cadence_hours;
  std::optional<std::string> narrative;
  std::optional<std::vector<std::string>> canonical_notes;
  std::optional<std::string> assigned_director_id;
  // The loop's definition of done, reworded. Only a mission made with one has it: adding one would
  // turn a planned mission into a loop, which its creation decides.
  std::optional<std::string> definition_of_done;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::EnumWire<qv::gateway::api::MissionActionType> {
  static constexpr std::string_view type_name = "MissionActionType";
  static constexpr std::array<std::string_view, 5> wire = {"review_now", "snooze_review",
                                                           "accept_proposed_next_step", "dismiss_no_action",
                                                           "mark_user_input_needed"};
  static constexpr std::array<std::string_view, 5> names = {
      "ReviewNow", "SnoozeReview", "AcceptProposedNextStep", "DismissNoAction", "MarkUserInputNeeded"};
};

template <>
struct qv::json::RecordFields<qv::gateway::api::MissionActionRequest> {
  using T = qv::gateway::api::MissionActionRequest;
  static constexpr std::string_view name = "MissionActionRequest";
  static constexpr auto fields = std::make_tuple(required("action", &T::action), optional("hours", &T::hours),
                                                 optional("note", &T::note));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::MissionQuery> {
  using T = qv::gateway::api::MissionQuery;
  static constexpr std::string_view name = "MissionQuery";
  static constexpr auto fields =
      std::make_tuple(optional("entity_id", &T::entity_id), optional("status", &T::status),
                      optional("limit", &T::limit), optional("offset", &T::offset));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateMissionRequest> {
  using T = qv::gateway::api::UpdateMissionRequest;
  static constexpr std::string_view name = "UpdateMissionRequest";
  static constexpr auto fields = std::make_tuple(
      optional("title", &T::title), optional("summary", &T::summary), optional("status", &T::status),
      optional("priority", &T::priority), optional("goal", &T::goal), optional("owner", &T::owner),
      optional("last_reviewed_at", &T::last_reviewed_at),
      optional("review_cadence_hours", &T::review_cadence_hours), optional("narrative", &T::narrative),
      optional("canonical_notes", &T::canonical_notes),
      optional("assigned_director_id", &T::assigned_director_id),
      optional("definition_of_done", &T::definition_of_done));
};

namespace qv::gateway::api {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr std::string_view kTaskCancelledWithMission = "Cancelled because its mission was cancelled.";
constexpr std::string_view kRunCancelledWithMission =
    "Cancelled with its mission; its process was asked to stop.";
// Room made per mission of a listing's page: most missions' JSON is about half a kilobyte.
constexpr size_t kMissionJsonBytes = 640;

// Writes the mission's row from the world's current copy (the changed copy when it is gone), so a
// later change that overtook this one is not written back to an older state. Failures are logged
// and answered: a handler does not acknowledge a change that is only in memory.
awaitable<Status> persist_current_mission(const ControlState& world, const WorldServices& services,
                                          const Mission& changed) {
  auto store = services.missions;
  if (!store) co_return Status{};
  Mission latest = world.missions.read([&](const std::vector<Mission>& missions) {
    for (const auto& m : missions) {
      if (m.id == changed.id) return m;
    }
    return changed;
  });
  auto s = co_await store->upsert(latest);
  if (!s) {
    state_log()->warn("mission write-through failed; periodic sync will retry mission_id={} error={}",
                      changed.id, s.error().joined());
  }
  co_return s;
}

// The visible mission `id`, changed in place by `change` under the missions write lock (released
// before this returns); `change` answers a refusal status or none. `before` gets the mission as it was,
// `hold` the change's hold on what other readers are shown (PendingChanges).
template <class F>
tl::expected<Mission, int> change_visible_mission(ControlState& world, const VisibleIds& visible,
                                                  const std::string& id, F&& change, Mission* before,
                                                  PendingHold<Mission>& hold) {
  return world.missions.write_noted_at(
      id, [&](std::vector<Mission>& missions, ListEdits& edits, size_t at) -> tl::expected<Mission, int> {
        if (at == Guarded<std::vector<Mission>>::npos || !visible.contains(missions[at].entity_id)) {
          return tl::unexpected(404);
        }
        Mission& m = missions[at];
        // Named before `change` runs, which may touch it on a way out that refuses.
        edits.changed(at);
        if (before) *before = m;
        const Mission was = m;
        if (std::optional<int> refused = change(m)) return tl::unexpected(*refused);
        hold = PendingHold<Mission>::take(world.pending_missions, was, m);
        return m;
      });
}

// A mission the caller may not see reads as one that does not exist.
constexpr std::string_view kNoVisibleMission = "No mission with this id in your workspace";

// The answer to a refused change of a visible mission; `refused` says why the mission refused it.
Response mission_change_refusal(int status, std::string_view refused) {
  if (status == 404) return error_response(404, kNoVisibleMission);
  return error_response(status, refused);
}

// ---- create ----

awaitable<Response> create_mission(const ServerState& state, const MissionRouteDeps& deps, Request& req,
                                   const WorkspaceCtx& ctx) {
  auto body = json_body<CreateMissionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // What the creator's 400 was about is told from the request itself.
  const char* bad_request = trim_unicode(body->entity_id).empty()
                                ? "entity_id is required and cannot be blank"
                            : trim_unicode(body->title).empty() ? "title is required and cannot be blank"
                            : body->priority && !is_valid_priority(*body->priority)
                                ? "priority is one of low, medium, high or critical"
                                : "No entity with this entity_id";
  // A key sent with the create commits with the mission's row (see idempotency.hpp).
  std::shared_ptr<CreateKeyRow> key = CreateKeyRow::of(req);
  std::function<Status(memory::DbConnection&, const std::string&)> with_row;
  if (key) with_row = [key](memory::DbConnection& c, const std::string& id) { return key->write(c, id); };
  auto created =
      co_await internal_create_mission(*state.control_state, services_or_none(state.world_services), ctx,
                                       std::move(*body), std::move(with_row));
  if (created && key) key->kept(*state.control_state);
  if (!created && created.error() == kMissionNotSaved) co_return not_made_response("mission");
  if (!created && created.error() == 403) {
    co_return error_response(403, "The entity is not visible to your workspace");
  }
  if (!created) co_return error_response(created.error(), bad_request);

  const std::shared_ptr<const config::AppConfig> config = state.app_config;
  if (config && !config->starter_task_auto_queueing_enabled) co_return json_ok(*created);
  auto planning = plan_and_attach_tasks(state.control_state, state.world_services, config, *created,
                                        deps.planner_model, deps.autorun_block_reason);
  if (config) {
    // The answer does not wait for the model; the job owns its copies of everything it uses.
    asio::co_spawn(outside_work_scope(co_await asio::this_coro::executor), std::move(planning),
                   asio::detached);
  } else {
    co_await std::move(planning);
  }
  co_return json_ok(*created);
}

// ---- list ----

// The filter value matches either spelling of a status: the wire form ("user-input-needed") or the
// variant name ("UserInputNeeded"), in any letter case.
bool status_matches(std::string_view filter, MissionStatus status) {
  const std::string wanted = ascii_lower(filter);
  return wanted == ascii_lower(json::to_wire(status)) || wanted == ascii_lower(json::enumerator_name(status));
}

// The mission list keyed by what its filters read (entity and status), kept until the list changes.
using MissionListCache = VersionedIndex<PageIndex>;

PageIndex mission_keys(const std::vector<Mission>& missions) {
  KeyNumbers numbers;
  std::vector<uint32_t> keys(missions.size());
  for (size_t i = 0; i < missions.size(); ++i) {
    keys[i] = numbers(missions[i].entity_id + '\0' + static_cast<char>(missions[i].status));
  }
  return PageIndex(std::move(keys), numbers.count());
}

awaitable<Response> list_missions(const ServerState& state, MissionListCache& cache, Request& req,
                                  const WorkspaceCtx& ctx) {
  auto query = query_params<MissionQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  const VisibleIds visible = visible_ids(world, ctx);
  std::string body;
  world.missions.read_indexed([&](const std::vector<Mission>& missions, unsigned long long version,
                                  const ListJournal&, const auto& find) {
    const std::shared_ptr<const PageIndex> index =
        cache.get(version, [&](const PageIndex*) { return mission_keys(missions); });
    const auto passes = [&](const Mission& m) {
      if (!visible.contains(m.entity_id)) return false;
      if (query->entity_id && *query->entity_id != m.entity_id) return false;
      return !query->status || status_matches(*query->status, m.status);
    };
    // Every mission of one key passes or fails alike, so one of them answers for all.
    const std::vector<char> admitted = index->admit([&](uint32_t i) { return passes(missions[i]); });
    const uint64_t live_total = index->count(admitted);
    const PageQuery asked{query->limit, query->offset};
    if (!world.pending_missions.empty()) {
      // Some change is not committed yet: the missions are filtered, counted, paged and shown as
      // committed (a look-up per change held and a copy of the page, not of the list).
      const CommittedShift shift = committed_shift(
          world.pending_missions.ids(), find, [&](size_t at) { return passes(missions[at]); },
          [&](size_t at) {
            const std::optional<Mission> shown = committed_mission(world, missions[at]);
            return shown && passes(*shown);
          });
      const CommittedWindow plan = committed_window(live_total, shift, asked);
      PaginatedResponse<Mission> shown{.items = {},
                                       .total = plan.total,
                                       .limit = plan.window.limit,
                                       .offset = plan.window.offset,
                                       .hasMore = plan.window.has_more};
      const std::vector<uint32_t> live = index->slice(admitted, plan.live_begin, plan.live_end);
      for (uint32_t at : committed_positions(plan, live_total, shift, live)) {
        if (std::optional<Mission> m = committed_mission(world, missions[at]))
          shown.items.push_back(std::move(*m));
      }
      body = page_json(shown, shown.items.size(), kMissionJsonBytes);
      return;
    }
    // Written straight from the list: no mission is copied under the lock.
    PaginatedResponse<Mission, ItemsAt<Mission>> page;
    page.total = live_total;
    const PageWindow w = page_window(page.total, asked);
    page.limit = w.limit;
    page.offset = w.offset;
    page.hasMore = w.has_more;
    page.items = ItemsAt<Mission>{&missions, index->slice(admitted, w.begin, w.end)};
    body = page_json(page, page.items.positions.size(), kMissionJsonBytes);
  });
  co_return json_response(200, std::move(body));
}

// ---- read, update, cancel ----

awaitable<Response> get_mission(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  const VisibleIds visible = visible_ids(world, ctx);
  auto found = world.missions.read_at(
      *id, [&](const std::vector<Mission>& missions, size_t at) -> std::optional<Mission> {
        if (at == Guarded<std::vector<Mission>>::npos || !visible.contains(missions[at].entity_id))
          return std::nullopt;
        // As committed: a change still on its way to the database is not shown to others.
        return committed_mission(world, missions[at]);
      });
  if (!found) co_return error_response(404, kNoVisibleMission);
  co_return json_ok(*found);
}

awaitable<Response> update_mission(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<UpdateMissionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  const VisibleIds visible = visible_ids(world, ctx);
  if (body->priority && !is_valid_priority(*body->priority)) {
    co_return error_response(400, "priority is one of low, medium, high or critical");
  }
  std::optional<std::string> done;
  if (body->definition_of_done) {
    done = std::string(trim_unicode(*body->definition_of_done));
    if (done->empty()) co_return text_response(400, "a definition of done cannot be blank");
  }
  const std::string now = now_rfc3339(*system_clock());
  Mission was;
  PendingHold<Mission> hold;
  auto changed = change_visible_mission(
      world, visible, *id,
      [&](Mission& m) -> std::optional<int> {
        if (done && !m.loop_config) return 409;
        std::optional<std::string> title;
        if (body->title) {
          title = std::string(trim_unicode(*body->title));
          if (title->empty()) return 400;
        }
        if (title) m.title = *title;
        if (body->summary) m.summary = *body->summary;
        if (body->status) m.status = *body->status;
        if (body->priority) m.priority = *body->priority;
        if (body->goal) m.goal = *body->goal;
        if (body->owner) m.owner = body->owner;
        if (body->last_reviewed_at) m.last_reviewed_at = body->last_reviewed_at;
        if (body->review_cadence_hours) m.review_cadence_hours = body->review_cadence_hours;
        if (body->narrative) m.narrative = body->narrative;
        if (body->canonical_notes) m.canonical_notes = *body->canonical_notes;
        if (body->assigned_director_id) m.assigned_director_id = body->assigned_director_id;
        if (done) m.loop_config->definitionOfDone = *done;
        m.updated_at = now;
        return std::nullopt;
      },
      &was, hold);
  if (!changed && changed.error() == 409) {
    co_return text_response(409,
                            "this mission was made without a definition of done, so it has none to change");
  }
  if (!changed) co_return mission_change_refusal(changed.error(), "a mission's title cannot be blank");
  const Status saved =
      co_await persist_current_mission(world, services_or_none(state.world_services), *changed);
  if (!saved) {
    take_back_mission_change(world, was, *changed, hold);
    co_return not_made_response("mission change", saved.error().joined());
  }
  hold.release();
  co_return json_ok(*changed);
}

awaitable<Response> cancel_mission(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  const WorldServices& services = services_or_none(state.world_services);
  const VisibleIds visible = visible_ids(world, ctx);
  Mission was;
  PendingHold<Mission> hold;
  auto cancelled = change_visible_mission(
      world, visible, *id,
      [&](Mission& m) -> std::optional<int> {
        if (refuses_cancel(m.status)) return 409;
        m.status = MissionStatus::Cancelled;
        m.updated_at = now_rfc3339(*system_clock());
        return std::nullopt;
      },
      &was, hold);
  if (!cancelled) {
    co_return mission_change_refusal(cancelled.error(),
                                     "A completed or cancelled mission cannot be cancelled");
  }

  // Only the tasks still open are stopped: a finished task's run (and its record) is history.
  std::unordered_set<std::string> stopped_tasks;
  std::vector<Task> tasks_were;
  std::vector<Task> changed_tasks;
  std::vector<PendingHold<Task>> task_holds;
  world.tasks.write([&](std::vector<Task>& tasks) {
    for (auto& t : tasks) {
      if (!t.mission_id || *t.mission_id != cancelled->id || !is_open(t.status)) continue;
      tasks_were.push_back(t);
      // Set directly: a cancel keeps the times of the last real status change.
      t.status = TaskStatus::Cancelled;
      t.progress = 100;
      task_meta_clear(t, "nextRetryAt");
      t.assigned_director_id.reset();
      t.assigned_agent_id.reset();
      t.result = std::string(kTaskCancelledWithMission);
      stopped_tasks.insert(t.id);
      changed_tasks.push_back(t);
      task_holds.push_back(PendingHold<Task>::take(world.pending_tasks, tasks_were.back(), t));
    }
  });
  auto take_back = [&] {
    for (size_t i = 0; i < changed_tasks.size(); ++i)
      take_back_task_change(world, tasks_were[i], changed_tasks[i], task_holds[i]);
    take_back_mission_change(world, was, *cancelled, hold);
  };

  std::vector<ExternalAgentRun> runs_were;
  std::vector<ExternalAgentRun> runs_marked;
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    runs.update_if([&](ExternalAgentRun& r) {
      if (r.status != "running" || !r.taskId || !stopped_tasks.contains(*r.taskId)) return false;
      runs_were.push_back(r);
      r.status = "cancelled";
      r.completedAt = now_rfc3339(*system_clock());
      r.error = std::string(kRunCancelledWithMission);
      runs_marked.push_back(r);
      return true;
    });
  });
  // The runs read cancelled on disk before any program is asked to stop: a refused cancel stops
  // nothing.
  if (!runs_marked.empty()) {
    if (Status marked = co_await commit_journal_now(world); !marked) {
      take_back();
      co_return not_made_response("mission cancel", marked.error().joined());
    }
  }
  std::vector<std::string> task_ids;
  for (const auto& t : changed_tasks) task_ids.push_back(t.id);
  const Status saved = co_await persist_mission_with_tasks(world, services, *cancelled, std::move(task_ids));
  if (!saved) {
    take_back();
    if (!runs_marked.empty()) {
      // Their programs were never asked to stop: the runs read running again.
      world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
        for (size_t i = 0; i < runs_marked.size(); ++i) {
          ExternalAgentRun* r = runs.find(runs_marked[i].id);
          if (r && *r == runs_marked[i]) *r = runs_were[i];
        }
      });
      if (Status back = co_await commit_journal_now(world); !back) {
        // The table keeps them cancelled: so they are made, rather than left running under that word.
        for (const auto& r : runs_marked) world.agent_processes.cancel(r.id);
      }
    }
    co_return not_made_response("mission cancel", saved.error().joined());
  }
  // On disk: other readers are shown the mission and its tasks cancelled from here on.
  hold.release();
  task_holds.clear();
  // Outside every lock: the registry only signals the sessions, it never waits for them.
  for (const auto& r : runs_marked) world.agent_processes.cancel(r.id);

  std::optional<std::string> detail =
      fmt::format("Cancelled by user; {} task(s) cancelled.", changed_tasks.size());
  co_await push_mission_feed(world, services, OperatorFeedKind::MissionCancelled, *cancelled,
                             std::move(detail));
  co_return json_ok(*cancelled);
}

// ---- actions ----

awaitable<std::optional<std::string>> latest_recommendation_branch(const ControlState& world,
                                                                   std::string mission_id) {
  auto feed = co_await world.operator_feed.read();
  for (auto e = feed->rbegin(); e != feed->rend(); ++e) {
    if (!e->missionId || *e->missionId != mission_id) continue;
    if (e->kind != OperatorFeedKind::MissionStalled && e->kind != OperatorFeedKind::MissionMissingNextTask &&
        e->kind != OperatorFeedKind::MissionFollowupSuppressed) {
      continue;
    }
    if (!e->detail) co_return std::nullopt;
    auto kv = parse_detail_kv(*e->detail);
    auto branch = kv.find("branch");
    if (branch == kv.end()) co_return std::nullopt;
    co_return branch->second;
  }
  co_return std::nullopt;
}

Task next_step_task(const Mission& mission, const std::optional<std::string>& note) {
  Task t;
  t.id = new_uuid();
  t.title = "Execute next mission step: " + mission.title;
  t.dept = "General";
  t.status = TaskStatus::Queued;
  t.entity_id = mission.entity_id;
  t.mission_id = mission.id;
  t.priority = mission.priority;
  t.result = note.value_or("Accepted from mission recommendation");
  t.task_kind = "mission-next-step";
  t.created_at = now_rfc3339(*system_clock());
  return t;
}

awaitable<Response> apply_mission_action(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<MissionActionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  const WorldServices& services = services_or_none(state.world_services);
  const VisibleIds visible = visible_ids(world, ctx);
  const Timestamp now = system_clock()->now();
  const std::string now_text = format_rfc3339(now);
  const uint32_t hours = std::max<uint32_t>(body->hours.value_or(24), 1);
  // A snooze past the clock's last representable instant is refused rather than wrapped into the past.
  std::optional<Timestamp> snoozed_until;
  if (body->action == MissionActionType::SnoozeReview) {
    snoozed_until = add_checked(now, std::chrono::hours(hours));
    if (!snoozed_until) {
      co_return error_response(400, "hours reaches past the last date this gateway can hold");
    }
  }

  // What the action counts, named before anything changes (the branch is read from the feed).
  std::vector<std::string> counted;
  const bool counts = body->action == MissionActionType::SnoozeReview ||
                      body->action == MissionActionType::AcceptProposedNextStep ||
                      body->action == MissionActionType::DismissNoAction;
  if (counts) {
    const std::optional<std::string> branch = co_await latest_recommendation_branch(world, *id);
    std::string_view outcome = "snoozed";
    std::optional<std::string> kind;
    if (body->action == MissionActionType::AcceptProposedNextStep) {
      counted.emplace_back("recommendation_accepted");
      outcome = "accepted";
      kind = "mission-next-step";
    } else if (body->action == MissionActionType::DismissNoAction) {
      counted.emplace_back("recommendation_dismissed");
      outcome = "dismissed";
    }
    for (auto& name : recommendation_metric_names(outcome, branch, kind)) counted.push_back(std::move(name));
  }

  // The mission changes in memory under its lock; the task, the counters and the rows follow with
  // that lock released, the feed once they are kept.
  Mission was;
  PendingHold<Mission> hold;
  auto changed = change_visible_mission(
      world, visible, *id,
      [&](Mission& m) -> std::optional<int> {
        switch (body->action) {
          case MissionActionType::ReviewNow:
            m.last_reviewed_at = now_text;
            break;
          case MissionActionType::SnoozeReview:
            m.last_reviewed_at = format_rfc3339(*snoozed_until);
            break;
          case MissionActionType::MarkUserInputNeeded:
            m.status = MissionStatus::UserInputNeeded;
            break;
          case MissionActionType::AcceptProposedNextStep:
          case MissionActionType::DismissNoAction:
            break;
        }
        m.updated_at = now_text;
        return std::nullopt;
      },
      &was, hold);
  if (!changed) co_return mission_change_refusal(changed.error(), "The mission could not be changed");

  std::optional<Task> next_step;
  // A task made here is not shown to others before it is committed.
  PendingHold<Task> step_hold;
  if (body->action == MissionActionType::AcceptProposedNextStep) {
    next_step = next_step_task(*changed, body->note);
    world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits&) {
      tasks.push_back(*next_step);
      step_hold = PendingHold<Task>::take(world.pending_tasks, std::nullopt, *next_step);
    });
  }
  auto take_back = [&] {
    if (next_step) {
      world.tasks.write([&](std::vector<Task>& tasks) {
        std::erase_if(tasks, [&](const Task& t) { return t.id == next_step->id; });
        step_hold.release();
      });
    }
    take_back_mission_change(world, was, *changed, hold);
  };
  // The counters first, all in one commit: refused, nothing else is written.
  if (!counted.empty()) {
    {
      RowJournal::Together one_change(world.journal);
      for (const auto& name : counted) increment_mission_metric(world, name);
    }
    if (Status kept = co_await commit_journal_now(world); !kept) {
      take_back();
      co_return not_made_response("mission action", kept.error().joined());
    }
  }
  std::vector<std::string> task_ids;
  if (next_step) task_ids.push_back(next_step->id);
  const Status saved = co_await persist_mission_with_tasks(world, services, *changed, std::move(task_ids));
  if (!saved) {
    take_back();
    // Counted for a change that is not kept: the counts go back (a refusal of that too leaves them
    // one high, which no change depends on).
    if (!counted.empty()) {
      uncount_mission_metrics(world, counted);
      (void)co_await commit_journal_now(world);
    }
    co_return not_made_response("mission action", saved.error().joined());
  }
  hold.release();
  step_hold.release();

  switch (body->action) {
    case MissionActionType::ReviewNow:
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionReviewDue, *changed,
                                 std::string("review_action=review_now"));
      break;
    case MissionActionType::SnoozeReview: {
      std::optional<std::string> detail = fmt::format("review_action=snooze_review hours={}", hours);
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionSnoozed, *changed,
                                 std::move(detail));
      break;
    }
    case MissionActionType::AcceptProposedNextStep:
      if (next_step) {
        co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, *next_step,
                                    std::string("source=mission_action action=accept_proposed_next_step"));
        co_await push_mission_feed(world, services, OperatorFeedKind::MissionRecommendationAccepted, *changed,
                                   "accepted_task_id=" + next_step->id);
      }
      break;
    case MissionActionType::DismissNoAction: {
      std::optional<std::string> detail = body->note.value_or("action=dismiss_no_action");
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionRecommendationDismissed, *changed,
                                 std::move(detail));
      break;
    }
    case MissionActionType::MarkUserInputNeeded: {
      std::optional<std::string> detail = body->note.value_or("status=user_input_needed");
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionUserInputNeeded, *changed,
                                 std::move(detail));
      break;
    }
  }
  co_return json_ok(*changed);
}

}  // namespace

PlannerModel gateway_planner_model() {
  // One outgoing client (and its thread) and one key resolver for every planning run of the
  // process, made when the first run needs them.
  struct Lane {
    std::once_flag made;
    std::shared_ptr<AdapterFactory> adapters;
    std::shared_ptr<CredentialResolver> keys;
  };
  auto lane = std::make_shared<Lane>();
  PlannerModel model;
  model.resolve = [lane](const ControlState& world,
                         const config::AppConfig& config) -> std::optional<PlannerClient> {
    auto resolved = resolve_operations_llm(world, config);
    if (!resolved) return std::nullopt;
    std::call_once(lane->made, [&] {
      lane->adapters = std::make_shared<AdapterFactory>(std::make_shared<HttpClient>());
      lane->keys = std::make_shared<CredentialResolver>(process_secret_store());
    });
    const std::string key = lane->keys->resolve_llm_api_key_for_entity(resolved->api_key_env);
    // A key locked in the vault is no key: no call goes out without it.
    if (key.empty() && lane->keys->llm_key_locked_in_vault(resolved->api_key_env)) return std::nullopt;
    std::shared_ptr<llm::LlmProvider> provider =
        build_llm_client(config, resolved->base_url, key, resolved->api_key_env, *lane->adapters);
    if (!provider) return std::nullopt;
    return PlannerClient{std::move(provider), resolved->model};
  };
  return model;
}

void register_missions_routes(ApiRouter& api, const ServerState& state) {
  register_missions_routes(api, state,
                           MissionRouteDeps{gateway_planner_model(), mission_autorun_block_reason});
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks) the analyser loses std::function's heap-held lambda;
   // LSan sees none

void register_missions_routes(ApiRouter& api, const ServerState& state, MissionRouteDeps deps) {
  auto shared_deps = std::make_shared<const MissionRouteDeps>(std::move(deps));
  WorkspaceHandler create = [state, shared_deps](Request& req, const WorkspaceCtx& ctx) {
    return create_mission(state, *shared_deps, req, ctx);
  };
  auto list_cache = std::make_shared<MissionListCache>();
  WorkspaceHandler list = [state, list_cache](Request& req, const WorkspaceCtx& ctx) {
    return list_missions(state, *list_cache, req, ctx);
  };
  WorkspaceHandler get = [state](Request& req, const WorkspaceCtx& ctx) {
    return get_mission(state, req, ctx);
  };
  WorkspaceHandler update = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_mission(state, req, ctx);
  };
  WorkspaceHandler cancel = [state](Request& req, const WorkspaceCtx& ctx) {
    return cancel_mission(state, req, ctx);
  };
  WorkspaceHandler act = [state](Request& req, const WorkspaceCtx& ctx) {
    return apply_mission_action(state, req, ctx);
  };
  api.post("/api/missions", Access::SignedIn, std::move(create));
  api.get("/api/missions", Access::SignedIn, std::move(list));
  api.get("/api/missions/{id}", Access::SignedIn, std::move(get));
  api.patch("/api/missions/{id}", Access::SignedIn, std::move(update));
  api.post("/api/missions/{id}/cancel", Access::SignedIn, std::move(cancel));
  api.post("/api/missions/{id}/actions", Access::SignedIn, std::move(act));
}

}  // namespace qv::gateway::api
