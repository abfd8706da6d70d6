/*
 * Answers the compatibility endpoints by reading and changing the shared world state directly. A
 * task change runs through change_visible_task, which edits the list in memory and leaves a
 * pending hold; the handler then persists the row, takes the change back if that fails, and
 * otherwise releases the hold before feed events, enrichment and approvals follow. Creation adds
 * the task to the list first and removes it again when it cannot be saved. The task list is
 * streamed in chunks by CompatTaskListBody, while directors and agents are copied out under read
 * locks and answered in one piece.
 */
#include "gateway/src/api/tasks/compat_tasks_api.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/tasks/creation_refusals.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/server/body_stream.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/task_approvals.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

// Joined from two sources: the agent group gives the identity and texts, and the director state of
// the same id gives status and capabilities.
struct CompatDirector {
  std::string id;
  std::string name;
  std::string icon;
  std::string status;
  std::string description;
  std::vector<std::string> capabilities;
};

// Flat copy of an agent; directorId carries the agent's groupId, the same id that CompatDirector
// reports as its own.
struct CompatAgent {
  std::string id;
  std::string directorId;
  std::string name;
  std::string role;
  std::string kind;
  std::string provider;
  std::string model;
  std::string mission;
  std::string profile;
};

// Several fields are accepted in two spellings. Where both are sent, compat_create_task takes the
// snake_case one, and task_kind wins over type.
struct CompatCreateTaskRequest {
  std::string title;
  std::optional<std::string> type;
  std::optional<std::string> task_kind;
  std::optional<std::string> dept;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> entity_id;
  std::optional<std::string> entityId;
  std::optional<std::string> mission_id;
  std::optional<std::string> missionId;
  std::optional<bool> requires_human_approval;
  std::optional<bool> requiresHumanApproval;
};

struct CompatTaskIdRequest {
  std::string taskId;
};

// The status is compared after lower-casing, and result is used only when the new status is
// "failed".
struct CompatTaskStatusRequest {
  std::string taskId;
  std::string status;
  std::optional<std::string> result;
};

// Without directorId the agents of every group are listed.
struct CompatAgentsQuery {
  std::optional<std::string> directorId;
};

}  // namespace
}  // namespace qv::gateway::api

// The codecs stand at global scope because a template can be specialized only from a namespace
// that encloses it; hence the API namespace closes above and opens again below.
template <>
struct qv::json::RecordFields<qv::gateway::api::CompatDirector> {
  using T = qv::gateway::api::CompatDirector;
  static constexpr std::string_view name = "CompatDirector";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), required("icon", &T::icon),
                      required("status", &T::status), required("description", &T::description),
                      required("capabilities", &T::capabilities));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CompatAgent> {
  using T = qv::gateway::api::CompatAgent;
  static constexpr std::string_view name = "CompatAgent";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("directorId", &T::directorId), required("name", &T::name),
      required("role", &T::role), required("kind", &T::kind), required("provider", &T::provider),
      required("model", &T::model), required("mission", &T::mission), required("profile", &T::profile));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CompatCreateTaskRequest> {
  using T = qv::gateway::api::CompatCreateTaskRequest;
  static constexpr std::string_view name = "CompatCreateTaskRequest";
  // Only the title is required by the codec. The other fields are optional so that the handler can
  // tell an absent field from a given one when it picks between spellings and defaults.
  static constexpr auto fields = std::make_tuple(
      required("title", &T::title), optional("type", &T::type), optional("task_kind", &T::task_kind),
      optional("dept", &T::dept), optional("roles", &T::roles), optional("entity_id", &T::entity_id),
      optional("entityId", &T::entityId), optional("mission_id", &T::mission_id),
      optional("missionId", &T::missionId), optional("requires_human_approval", &T::requires_human_approval),
      optional("requiresHumanApproval", &T::requiresHumanApproval));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CompatTaskIdRequest> {
  using T = qv::gateway::api::CompatTaskIdRequest;
  static constexpr std::string_view name = "CompatTaskIdRequest";
  static constexpr auto fields = std::make_tuple(required("taskId", &T::taskId));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CompatTaskStatusRequest> {
  using T = qv::gateway::api::CompatTaskStatusRequest;
  static constexpr std::string_view name = "CompatTaskStatusRequest";
  static constexpr auto fields = std::make_tuple(
      required("taskId", &T::taskId), required("status", &T::status), optional("result", &T::result));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CompatAgentsQuery> {
  using T = qv::gateway::api::CompatAgentsQuery;
  static constexpr std::string_view name = "CompatAgentsQuery";
  static constexpr auto fields = std::make_tuple(optional("directorId", &T::directorId));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kEnrichmentKind = "entity-enrichment";

// Both conditions matter: callers dereference entity_id without a further check once this has
// returned true.
bool is_enrichment_task(const Task& task) {
  return task.task_kind == kEnrichmentKind && task.entity_id.has_value();
}

// The enrichment status of the task's entity, for an enrichment task only.
const std::string* enrichment_state(const Task& task, const std::vector<Entity>& entities) {
  // The returned pointer points into `entities`, so it may be used only while that list is held
  // and unchanged. Null stands for no enrichment to consider: another kind of task, an unknown
  // entity or an entity without enrichment.
  if (!is_enrichment_task(task)) return nullptr;
  for (const auto& e : entities) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) is_enrichment_task checked it
    if (e.id != *task.entity_id) continue;
    if (!e.enrichment) return nullptr;
    return &e.enrichment->status;
  }
  return nullptr;
}

// Folds the task states into five words. Enrichment matters only for a completed task: Completed
// with an enrichment status of "failed" reads "failed", whereas Completed with a null pointer or
// any other status reads "completed".
std::string_view compat_status(TaskStatus status, const std::string* enrichment) {
  switch (status) {
    case TaskStatus::Backlog:
    case TaskStatus::Queued:
      return "pending";
    case TaskStatus::InProgress:
      return "running";
    case TaskStatus::Failed:
      return "failed";
    case TaskStatus::Completed:
      return enrichment && *enrichment == "failed" ? "failed" : "completed";
    case TaskStatus::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators above; it keeps the function from ending
  // without a result.
  return "pending";
}

template <class T>
void field(json::JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  json::write(w, value);
}

// One task as the compatibility callers read it, written from the task where it stands: the whole
// list writes its chunks this way under the task list's lock, which costs less than copying the
// tasks out to write them after.
void write_compat_task(json::JsonWriter& w, const Task& t, const std::string* enrichment) {
  w.begin_object();
  field(w, "id", t.id);
  field(w, "title", t.title);
  field(w, "dept", t.dept);
  field(w, "roles", t.roles);
  field(w, "entity_id", t.entity_id);
  field(w, "task_kind", t.task_kind);
  // Status and outcome are written by hand because they are not plain copies: the status depends
  // on the enrichment too, and the outcome is an enumerator turned into lower-case text, or null
  // when unset.
  w.key("status");
  w.string(compat_status(t.status, enrichment));
  w.key("outcome");
  if (t.outcome) {
    w.string(lower_enumerator_name(*t.outcome));
  } else {
    w.null();
  }
  field(w, "progress", t.progress);
  field(w, "tries", t.tries);
  field(w, "director_id", t.assigned_director_id);
  field(w, "agent_id", t.assigned_agent_id);
  field(w, "result", t.result);
  w.end_object();
}

// The text is written inside the read callback because enrichment_state returns a pointer into the
// entity list, which must not be used after the lock is gone.
Response compat_task_ok(const ControlState& world, const Task& task) {
  std::string out;
  world.entities.read([&](const std::vector<Entity>& entities) {
    json::JsonWriter w(out);
    write_compat_task(w, task, enrichment_state(task, entities));
  });
  return json_response(200, std::move(out));
}

// The visible task `id` changed in place under the task list's write lock; `change` answers a
// refusal status or none. `hold` is given the change's hold on what other readers are shown
// (PendingChanges), which its take-back or its end releases.
template <class F>
tl::expected<Task, int> change_visible_task(ControlState& world, const WorkspaceCtx& ctx,
                                            const std::string& id, F&& change, Task* before,
                                            PendingHold<Task>& hold) {
  // Worked out before the write lock on the tasks is taken, so that this lookup does not lengthen
  // the time the list is locked.
  const VisibleIds visible = visible_ids(world, ctx);
  return world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) -> tl::expected<Task, int> {
    // A task that exists but is not visible is passed over like one with another id, so both cases
    // end in the same 404 and the caller cannot tell them apart.
    for (size_t i = 0; i < tasks.size(); ++i) {
      Task& t = tasks[i];
      if (t.id != id || !task_visible_in_workspace(t, visible, ctx.workspace_id)) continue;
      // Named before `change` runs, refused or not: a task looked for and not found leaves the
      // list's version alone.
      edits.changed(i);
      // The state before the change goes to the caller, which needs it to undo the change if the
      // row cannot be saved.
      if (before) *before = t;
      const Task was = t;
      // Nothing is rolled back on a refusal, so `change` must decide to refuse before it alters
      // the task.
      if (std::optional<int> refused = change(t)) return tl::unexpected(*refused);
      // Taken while the write lock is still held, so no reader can get the lock between the edit
      // and its hold and see the unsaved change as final.
      hold = PendingHold<Task>::take(world.pending_tasks, was, t);
      return t;
    }
    return tl::unexpected(404);
  });
}

// The answer to a refused change of a visible task; `why` says what the change asked that the task
// could not take.
Response compat_change_refusal(int status, std::string_view why) {
  if (status == 404) return error_response(404, "No task with this taskId in your workspace");
  return error_response(status, why);
}

// Marks the enrichment of an enrichment task's entity failed, and writes the entities through when
// it did.
awaitable<void> fail_enrichment(ControlState& world, const WorldServices& services, const Task& task,
                                const std::string& error) {
  // Other tasks pass through untouched, so handlers can call this for whatever task they have
  // changed.
  if (!is_enrichment_task(task)) co_return;
  // The callback tells whether an entity was altered. An entity that is missing or has no
  // enrichment gives false, and then nothing is written to the store.
  const bool changed = world.entities.write([&](std::vector<Entity>& entities) {
    for (auto& e : entities) {
      if (e.id != *task.entity_id) continue;
      if (!e.enrichment) return false;
      e.enrichment->status = "failed";
      e.enrichment->error = error;
      return true;
    }
    return false;
  });
  if (!changed) co_return;
  // A failed write is only logged: the task change is already saved by now, and the caller's
  // answer does not depend on this step.
  if (auto s = co_await sync_entities_to_store(world, services); !s) {
    state_log()->warn("entity write-through failed; periodic sync will retry error={}", s.error().joined());
  }
}

// The whole list goes out in chunks of some 256 tasks, each written a few tasks at a time under the
// task list's lock: a task writer waits for a few tasks' writing at most, never for a chunk, and a
// reader that loses its core while holding the lock holds up the writers for no longer than that.
// The chunks are written on the bulk pool, below the requests' priority: a client reading the whole
// list in a loop takes the cores the other requests leave, not a share of theirs.
constexpr size_t kCompatChunkTasks = 256;
// A full chunk of visible tasks therefore takes at least eight holds of the lock, 256 / 32, and
// writers can get in between them.
constexpr size_t kCompatHoldTasks = 32;
// Tasks looked at per hold of the lock and per chunk, visible or not, so that a workspace that sees
// few of many tasks is bounded the same way.
constexpr size_t kCompatHoldScan = 512;
// When no task is visible, a chunk ends after eight holds of 512 tasks each, 8 * 512 = 4096.
constexpr size_t kCompatChunkScan = 4096;
// Room for a chunk's text, so that one chunk seldom grows its string on the way.
constexpr size_t kCompatChunkBytes = kCompatChunkTasks * 320;

// Produces the JSON array piece by piece, carrying its position from one chunk to the next.
// Visibility and enrichment states are fixed when the body is made, but the tasks are read live,
// so a task changed during the download appears as it stands when its chunk is written.
class CompatTaskListBody final : public BodyStream {
 public:
  // The world is shared, so it stays alive as long as the body does; the pool is a plain pointer
  // and must outlive the body.
  CompatTaskListBody(std::shared_ptr<const ControlState> world, boost::asio::thread_pool* pool,
                     std::string workspace_id, VisibleIds visible,
                     std::unordered_map<std::string, std::string> enrichment)
      : world_(std::move(world)),
        pool_(pool),
        workspace_id_(std::move(workspace_id)),
        visible_(std::move(visible)),
        enrichment_(std::move(enrichment)) {}

  // Gives the next piece of text, or none once the array is closed or the body was abandoned. The
  // work on the pool uses `this`, so the body must stay alive until the await returns, and calls
  // must not overlap because the position is kept without a lock.
  awaitable<std::optional<std::string>> next_chunk() override {
    if (done_ || abandoned_) co_return std::nullopt;
    auto chunk =
        co_await run_blocking_or_inline(pool_, [this]() -> Result<std::string> { return write_chunk(); });
    // Writing a chunk fails only by throwing. Thrown on here, as it was where it ran, it cuts the
    // answer off before its end, so the client cannot take a part of the list for the whole.
    if (!chunk) throw std::runtime_error(chunk.error().joined());
    co_return std::move(*chunk);
  }

  // Takes effect at the next call of next_chunk; a chunk already being written runs to its end.
  void abandon() override { abandoned_ = true; }

 private:
  // Runs on the pool. The opening bracket goes out with the first chunk and the closing one with
  // the chunk that reaches the end of the list, so an empty list gives "[]" in a single chunk.
  std::string write_chunk() {
    std::string out;
    out.reserve(kCompatChunkBytes);
    if (!started_) out.push_back('[');
    started_ = true;
    json::JsonWriter w(out);
    // The chunk limits are checked only between holds, so a chunk can run somewhat over: with 250
    // tasks kept, one more hold can add 32 and end at 282.
    for (size_t kept = 0, scanned = 0; !done_ && kept < kCompatChunkTasks && scanned < kCompatChunkScan;) {
      // The hold lives for one pass of this loop. `tasks` refers into it, so whatever the next
      // pass needs is stored in the members before the pass ends.
      auto hold = world_->tasks.hold_read();
      const std::vector<Task>& tasks = *hold;
      // The position is looked up anew in each hold, since writers may have changed the list since
      // the last one.
      size_t i = resume_at(tasks);
      for (size_t held = 0, looked = 0;
           i < tasks.size() && held < kCompatHoldTasks && looked < kCompatHoldScan;
           ++i, ++looked, ++scanned) {
        // A skipped task still counts as looked at and scanned, which is what bounds a long run of
        // tasks the workspace cannot see.
        if (!task_visible_in_workspace(tasks[i], visible_, workspace_id_)) continue;
        // As committed: a change still on its way to the database is not shown to others.
        std::optional<Task> shown;
        // With nothing pending the task is written straight from the list, which saves a copy.
        // Otherwise the committed form is asked for, and a task without one is left out of the
        // answer.
        if (!world_->pending_tasks.empty()) {
          shown = committed_task(*world_, tasks[i]);
          if (!shown) continue;
        }
        const Task& t = shown ? *shown : tasks[i];
        // written_ counts over the whole answer, not per chunk, so a comma also separates the last
        // task of one chunk from the first of the next.
        if (written_++ > 0) out.push_back(',');
        write_compat_task(w, t, enrichment_of(t));
        ++held;
        ++kept;
      }
      // These three must be set while the list is still held: they describe the index reached in
      // this very state of the list. The id belongs to the last task looked at, whether or not it
      // was written.
      next_ = i;
      done_ = i >= tasks.size();
      if (i > 0) last_id_ = tasks[i - 1].id;
    }
    if (done_) out.push_back(']');
    return out;
  }

  // Where the last chunk stopped, found again by the id of the last task it looked at when tasks
  // before it were removed or moved meanwhile.
  size_t resume_at(const std::vector<Task>& tasks) const {
    // Nothing has been looked at yet, so there is no last id to search for.
    if (next_ == 0) return 0;
    // The usual case, an unmoved list, costs one comparison. The size check comes first because
    // the list may have shrunk below the old position.
    if (next_ <= tasks.size() && tasks[next_ - 1].id == last_id_) return next_;
    // Example: the scan stopped at 32 after the task at index 31, and one earlier task was
    // removed. That task is now at index 30, so reading goes on at 31.
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (tasks[i].id == last_id_) return i + 1;
    }
    // The last task itself is gone, so the old index is used, capped at the list's size to stay
    // within bounds.
    return std::min(next_, tasks.size());
  }

  // Looks in the copy taken when the list was asked for, so the entity list need not be locked
  // while tasks are written. An entity missing from it gives null, and its completed task then
  // reads "completed".
  const std::string* enrichment_of(const Task& t) const {
    if (!is_enrichment_task(t)) return nullptr;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) is_enrichment_task checked it
    auto it = enrichment_.find(*t.entity_id);
    return it == enrichment_.end() ? nullptr : &it->second;
  }

  std::shared_ptr<const ControlState> world_;
  boost::asio::thread_pool*
      pool_;  // where the chunks are written; none writes them on the connection's thread
  std::string workspace_id_;
  VisibleIds visible_;
  std::unordered_map<std::string, std::string> enrichment_;  // entity id -> its enrichment's status
  // Index just after the last task looked at; it is trusted only if last_id_ still stands right
  // before it.
  size_t next_ = 0;
  std::string last_id_;
  size_t written_ = 0;
  bool started_ = false;
  bool done_ = false;
  // Atomic because two threads touch it; the other progress fields are used only by the calls that
  // produce chunks, one after another.
  std::atomic<bool> abandoned_ = false;  // set on the connection's thread while a chunk is written
};

// Prepares the answer without reading any task: status and content type are set here, and the
// tasks are read only as the stream is drained. A failure during that time can no longer change
// the 200.
awaitable<Response> compat_list_tasks(const ServerState& state, const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  VisibleIds visible = visible_ids(world, ctx);
  // The enrichment states are few (one per entity being enriched), taken once for the whole list.
  auto enrichment = world.entities.read([](const std::vector<Entity>& entities) {
    std::unordered_map<std::string, std::string> out;
    for (const auto& e : entities) {
      if (e.enrichment) out.emplace(e.id, e.enrichment->status);
    }
    return out;
  });
  Response r;
  r.status = 200;
  r.content_type = "application/json";
  // The body shares ownership of the world and gets its own copy of the workspace id, because it
  // goes on being read after this coroutine and its arguments are finished.
  r.stream = std::make_shared<CompatTaskListBody>(state.control_state, state.bulk_pool(), ctx.workspace_id,
                                                  std::move(visible), std::move(enrichment));
  co_return r;
}

// Checks go from cheap to costly: body, loaded state, title, mission, then entity. Nothing is
// added to the world until all of them have passed.
awaitable<Response> compat_create_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CompatCreateTaskRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  // A view into the request body, not a copy; `body` has to live until the title is stored in the
  // task.
  const std::string_view title = trim_unicode(body->title);
  if (title.empty()) co_return error_response(400, "title is required and cannot be blank");
  // The fallback depends on the field being present, not on its content: an empty entity_id that
  // was sent still wins over entityId.
  std::optional<std::string> entity_id = body->entity_id ? body->entity_id : body->entityId;
  std::optional<std::string> mission_id = body->mission_id ? body->mission_id : body->missionId;
  // On success this holds the entity and mission to store; on failure it holds the HTTP status,
  // which is handed on to find a fitting message.
  auto placement = world.missions.read([&](const std::vector<Mission>& missions) {
    return resolve_task_entity_and_validate_mission(missions, entity_id, mission_id);
  });
  if (!placement) {
    co_return task_placement_refusal(world, ctx.workspace_id, entity_id, mission_id, placement.error());
  }
  // The same entity rule as the shared creator: no entity only in "default", else a visible one.
  const std::optional<std::string> actor = ctx.actor;
  // Gives 0 when the entity is acceptable and otherwise the status to answer: 400 for an unknown
  // entity or for none outside "default", 403 for one that exists but is not visible.
  const int entity_check = world.entities.read([&](const std::vector<Entity>& entities) {
    if (!placement->entity_id) return ctx.workspace_id == "default" ? 0 : 400;
    for (const auto& e : entities) {
      if (e.id == *placement->entity_id) return is_entity_visible(e, ctx.workspace_id, actor) ? 0 : 403;
    }
    return 400;
  });
  if (entity_check != 0) {
    co_return task_placement_refusal(world, ctx.workspace_id, placement->entity_id, placement->mission_id,
                                     entity_check);
  }

  Task task;
  task.id = new_uuid();
  task.title = std::string(title);
  task.dept = body->dept.value_or("General");
  task.roles = body->roles.value_or(std::vector<std::string>{});
  task.tries = "0";
  task.created_at = now_rfc3339(*system_clock());
  task.entity_id = placement->entity_id;
  task.mission_id = placement->mission_id;
  task.task_kind = body->task_kind ? body->task_kind : body->type;
  // An explicit value in the first spelling decides even when it is false: requires_human_approval
  // false with requiresHumanApproval true gives false. With neither sent, no approval is needed.
  task.requires_human_approval =
      body->requires_human_approval.value_or(body->requiresHumanApproval.value_or(false));
  task.status = TaskStatus::Backlog;
  // The task enters the list before it is saved, so a failed save below has to remove it again by
  // its id.
  world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits&) { tasks.push_back(task); });

  const WorldServices& services = services_or_none(state.world_services);
  const Status saved = co_await persist_current_task_row(world, services, task);
  if (!saved) {
    co_await take_back_unsaved_task(world, services, task.id);
    co_return not_made_response("task", saved.error().joined());
  }
  // The feed hears of the task only after it is saved, so no event announces a task that was then
  // taken back.
  co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, task, std::nullopt);
  if (task.requires_human_approval) {
    co_await push_operator_feed(world, services, OperatorFeedKind::ApprovalNeeded, task, std::nullopt);
  }
  co_return compat_task_ok(world, task);
}

// Puts a task back in the queue from whatever status it has. The change itself refuses nothing, so
// the only refusal is the 404 for a task not found or not visible.
awaitable<Response> compat_requeue_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CompatTaskIdRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  Task was;
  PendingHold<Task> hold;
  auto changed = change_visible_task(
      world, ctx, body->taskId,
      [](Task& t) -> std::optional<int> {
        t.status = TaskStatus::Queued;
        t.progress = 0;
        // Director and agent are cleared together, leaving the task unassigned;
        // compat_update_task_status will not set it running until both are present again.
        t.assigned_director_id.reset();
        t.assigned_agent_id.reset();
        return std::nullopt;
      },
      &was, hold);
  if (!changed) co_return compat_change_refusal(changed.error(), "The task could not be re-queued");
  const Status saved =
      co_await persist_current_task_row(world, services_or_none(state.world_services), *changed);
  if (!saved) {
    // Both the old and the changed task are passed on along with the hold, and the client is told
    // that the change was not made.
    take_back_task_change(world, was, *changed, hold);
    co_return not_made_response("task change", saved.error().joined());
  }
  // On disk: other readers are shown it from here on.
  hold.release();
  co_return compat_task_ok(world, *changed);
}

// Cancelling is recorded as a failure with the result "Cancelled", so the answer shows the status
// "failed" with progress 100 rather than "cancelled".
awaitable<Response> compat_cancel_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CompatTaskIdRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  Task was;
  PendingHold<Task> hold;
  auto changed = change_visible_task(
      world, ctx, body->taskId,
      [](Task& t) -> std::optional<int> {
        t.status = TaskStatus::Failed;
        t.progress = 100;
        t.result = "Cancelled";
        t.assigned_director_id.reset();
        t.assigned_agent_id.reset();
        return std::nullopt;
      },
      &was, hold);
  if (!changed) co_return compat_change_refusal(changed.error(), "The task could not be cancelled");
  const WorldServices& services = services_or_none(state.world_services);
  const Status saved = co_await persist_current_task_row(world, services, *changed);
  if (!saved) {
    take_back_task_change(world, was, *changed, hold);
    co_return not_made_response("task change", saved.error().joined());
  }
  // On disk: other readers are shown it from here on.
  hold.release();
  const std::string cancelled = "Cancelled";
  // These follow-ups run only for a saved change. The answer is built last, so it reads the
  // entity's enrichment after it was marked failed.
  co_await push_operator_feed(world, services, OperatorFeedKind::TaskBlocked, *changed, cancelled);
  co_await fail_enrichment(world, services, *changed, cancelled);
  co_await settle_approvals_of_finished_task(world, services, *changed);
  co_return compat_task_ok(world, *changed);
}

awaitable<Response> compat_update_task_status(const ServerState& state, Request& req,
                                              const WorkspaceCtx& ctx) {
  auto body = json_body<CompatTaskStatusRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  // Makes "Running" and "RUNNING" the same as "running"; surrounding blanks are not removed and
  // lead to a refusal.
  const std::string status = unicode_lower(body->status);
  // The reason for an unknown status is the default; the change replaces it through the captured
  // reference when a task lacks its director or agent. For a 404 this text is not used.
  std::string_view refused_why = "status must be pending, running, completed or failed";
  Task was;
  PendingHold<Task> hold;
  auto changed = change_visible_task(
      world, ctx, body->taskId,
      [&](Task& t) -> std::optional<int> {
        if (status == "pending") {
          set_task_status(t, TaskStatus::Queued);
          t.progress = 0;
          t.assigned_director_id.reset();
          t.assigned_agent_id.reset();
        } else if (status == "running") {
          // Checked before anything is set, because a refused change must leave the task as it
          // was. One of the two assignments alone is not enough.
          if (!t.assigned_director_id || !t.assigned_agent_id) {
            refused_why = "A task must have a director and an agent assigned before it can be running";
            return 400;
          }
          set_task_status(t, TaskStatus::InProgress);
          t.progress = 10;
        } else if (status == "completed") {
          set_task_status(t, TaskStatus::Completed);
          t.progress = 100;
          t.assigned_director_id.reset();
          t.assigned_agent_id.reset();
        } else if (status == "failed") {
          set_task_status(t, TaskStatus::Failed);
          t.progress = 100;
          t.assigned_director_id.reset();
          t.assigned_agent_id.reset();
          // The request's result comes first, then one the task already has, and "Failed" only
          // when there is neither: a task with the result "Timeout" keeps it if the request sends
          // none.
          if (body->result) {
            t.result = body->result;
          } else if (!t.result) {
            t.result = "Failed";
          }
        } else {
          return 400;
        }
        return std::nullopt;
      },
      &was, hold);
  if (!changed) co_return compat_change_refusal(changed.error(), refused_why);
  const WorldServices& services = services_or_none(state.world_services);
  const Status saved = co_await persist_current_task_row(world, services, *changed);
  if (!saved) {
    take_back_task_change(world, was, *changed, hold);
    co_return not_made_response("task change", saved.error().joined());
  }
  // On disk: other readers are shown it from here on.
  hold.release();
  // The enrichment always gets an error text, while the feed gets the stored result itself.
  if (status == "failed") {
    const std::string error = changed->result.value_or("Failed");
    co_await fail_enrichment(world, services, *changed, error);
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskBlocked, *changed, changed->result);
  } else if (status == "completed") {
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskCompleted, *changed, std::nullopt);
  }
  // Called after every accepted status, pending and running included.
  co_await settle_approvals_of_finished_task(world, services, *changed);
  co_return compat_task_ok(world, *changed);
}

awaitable<Response> compat_list_directors(const ServerState& state) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  std::vector<CompatDirector> out;
  {
    // Both lists stay held through the join, because `found` points into the director states while
    // the entry is built.
    auto groups = world.agent_groups.hold_read();
    auto directors = world.director_states.hold_read();
    for (const auto& g : *groups) {
      const DirectorState* found = nullptr;
      for (const auto& d : *directors) {
        if (d.id == g.id) {
          found = &d;
          break;
        }
      }
      // A group without a director state is still listed, as "Idle" and with no capabilities;
      // "Running" needs a state whose heartbeat is enabled.
      out.push_back(CompatDirector{g.id, g.name, g.icon,
                                   found && found->heartbeatEnabled ? "Running" : "Idle", g.description,
                                   found ? found->autoTaskKinds : std::vector<std::string>{}});
    }
  }
  co_return json_ok(out);
}

awaitable<Response> compat_list_agents(const ServerState& state, Request& req) {
  auto query = query_params<CompatAgentsQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // The matching agents are copied out under the lock and turned into JSON after it. An unknown
  // directorId gives an empty list, not an error.
  std::vector<CompatAgent> out = state.control_state->agents.read([&](const std::vector<Agent>& agents) {
    std::vector<CompatAgent> kept;
    for (const auto& a : agents) {
      if (query->directorId && a.groupId != *query->directorId) continue;
      kept.push_back(CompatAgent{a.id, a.groupId, a.name, a.role, a.kind, a.preferredProvider,
                                 a.preferredModel, a.mission, a.profile});
    }
    return kept;
  });
  co_return json_ok(out);
}

}  // namespace

// Each handler keeps its own copy of `state`, so the caller's object may go away after
// registration. The coroutines refer to that copy, so a handler must outlive the answers it has
// started.
void register_compat_tasks_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request&, const WorkspaceCtx& ctx) {
    return compat_list_tasks(state, ctx);
  };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return compat_create_task(state, req, ctx);
  };
  WorkspaceHandler requeue = [state](Request& req, const WorkspaceCtx& ctx) {
    return compat_requeue_task(state, req, ctx);
  };
  WorkspaceHandler cancel = [state](Request& req, const WorkspaceCtx& ctx) {
    return compat_cancel_task(state, req, ctx);
  };
  WorkspaceHandler status = [state](Request& req, const WorkspaceCtx& ctx) {
    return compat_update_task_status(state, req, ctx);
  };
  // Plain handlers without a workspace context, as these two lists do not depend on the caller's
  // workspace.
  Handler directors = [state](Request&) { return compat_list_directors(state); };
  Handler agents = [state](Request& req) { return compat_list_agents(state, req); };
  api.get("/api/compat/tasks", Access::SignedIn, std::move(list));
  api.post("/api/compat/tasks", Access::SignedIn, std::move(create));
  api.post("/api/compat/tasks/requeue", Access::SignedIn, std::move(requeue));
  api.post("/api/compat/tasks/cancel", Access::SignedIn, std::move(cancel));
  api.post("/api/compat/tasks/status", Access::SignedIn, std::move(status));
  api.get("/api/compat/directors", Access::SignedIn, std::move(directors));
  api.get("/api/compat/agents", Access::SignedIn, std::move(agents));
}

}  // namespace qv::gateway::api
