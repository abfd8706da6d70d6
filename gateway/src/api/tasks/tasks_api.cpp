#include "gateway/src/api/tasks/tasks_api.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/committed_page.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/tasks/creation_refusals.hpp"
#include "gateway/src/api/tasks/task_index.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/task_approvals.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

struct TaskQuery {
  std::optional<std::string> status;
  std::optional<std::string> entity_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> task_kind;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

struct UpdateTaskRequest {
  std::optional<TaskStatus> status;
  std::optional<uint8_t> progress;
  std::optional<std::string> result;
  std::optional<std::string> due_at;
  // What a person corrects after creating a task. Details are kept where the executor reads a
  // task's details from ("description" in its metadata); blank clears them, and a blank kind or
  // priority clears those.
  std::optional<std::string> title;
  std::optional<std::string> priority;
  std::optional<std::string> details;
  std::optional<std::string> task_kind;
};

struct SnoozeTaskRequest {
  std::optional<uint32_t> hours;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::TaskQuery> {
  using T = qv::gateway::api::TaskQuery;
  static constexpr std::string_view name = "TaskQuery";
  static constexpr auto fields =
      std::make_tuple(optional("status", &T::status), optional("entity_id", &T::entity_id),
                      optional("mission_id", &T::mission_id), optional("task_kind", &T::task_kind),
                      optional("limit", &T::limit), optional("offset", &T::offset));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateTaskRequest> {
  using T = qv::gateway::api::UpdateTaskRequest;
  static constexpr std::string_view name = "UpdateTaskRequest";
  static constexpr auto fields = std::make_tuple(
      optional("status", &T::status), optional("progress", &T::progress), optional("result", &T::result),
      optional("due_at", &T::due_at), optional("title", &T::title), optional("priority", &T::priority),
      optional("details", &T::details), optional("task_kind", &T::task_kind));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::SnoozeTaskRequest> {
  using T = qv::gateway::api::SnoozeTaskRequest;
  static constexpr std::string_view name = "SnoozeTaskRequest";
  static constexpr auto fields = std::make_tuple(optional("hours", &T::hours));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr uint32_t kDefaultSnoozeHours = 24;
constexpr uint32_t kMaxSnoozeHours = 168;
constexpr std::string_view kCancelledInFlight =
    "Cancelled by user. Its running coding agent was stopped; its result is ignored.";
constexpr std::string_view kCancelled = "Cancelled by user.";
// Room made per task of a listing's page: most tasks' JSON is about half a kilobyte.
constexpr size_t kTaskJsonBytes = 640;

// A due date written as a date-time the gateway cannot hold would silently read as no due date at
// all, so it is refused; any other text is stored as given, dates or not.
std::optional<Response> refuse_unrepresentable_due(const std::optional<std::string>& due_at) {
  Rfc3339Fault fault;
  if (!due_at || parse_rfc3339(*due_at, fault) || fault == Rfc3339Fault::Malformed) return std::nullopt;
  return text_response(400, "due_at lies outside the dates this gateway can hold (" +
                                format_rfc3339_z(Timestamp::min()) + " to " +
                                format_rfc3339_z(Timestamp::max()) + ")");
}

// Whether `t` passes a listing's filters, as the index judges the live tasks.
bool task_passes(const Task& t, const TaskIndex::Filter& filter, const VisibleIds& visible,
                 std::string_view workspace_id) {
  if (!task_visible_in_workspace(t, visible, workspace_id)) return false;
  if (filter.status && t.status != *filter.status) return false;
  if (filter.entity_id && t.entity_id != filter.entity_id) return false;
  if (filter.mission_id && t.mission_id != filter.mission_id) return false;
  return !filter.task_kind || t.task_kind == filter.task_kind;
}

awaitable<Response> list_tasks(const ServerState& state, TaskIndexCache& index_cache, Request& req,
                               const WorkspaceCtx& ctx) {
  auto query = query_params<TaskQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  const VisibleIds visible = visible_ids(world, ctx);
  const std::optional<TaskStatus> status =
      query->status ? std::optional<TaskStatus>(task_status_from_str(*query->status)) : std::nullopt;

  std::string body;
  world.tasks.read_indexed([&](const std::vector<Task>& tasks, unsigned long long version,
                               const ListJournal& journal, const auto& find) {
    const std::shared_ptr<const TaskIndex> index = index_cache.get(
        version, [&](const TaskIndex* previous) { return TaskIndex(tasks, previous); },
        [&](TaskIndex& index, unsigned long long at) { return index.follow(tasks, at, journal); });
    // The matches are counted, not gathered, and the page is written straight from the list:
    // no task is copied under the lock.
    // The kind is asked for as it is stored: "Follow-Up" finds the reminders.
    const TaskIndex::Filter filter{status, query->entity_id, query->mission_id,
                                   canonicalize_task_kind(query->task_kind)};
    const PageQuery asked{query->limit, query->offset};
    if (!world.pending_tasks.empty()) {
      // Some change is not committed yet: the tasks are filtered, counted, paged and shown as
      // committed, which costs a look-up per change held and a copy of the page's tasks, not of
      // the list.
      const auto passes = [&](const Task& t) { return task_passes(t, filter, visible, ctx.workspace_id); };
      const CommittedShift shift = committed_shift(
          world.pending_tasks.ids(), find, [&](size_t at) { return passes(tasks[at]); },
          [&](size_t at) {
            const std::optional<Task> shown = committed_task(world, tasks[at]);
            return shown && passes(*shown);
          });
      CommittedWindow plan;
      uint64_t live_total = 0;
      TaskIndex::Page found = index->select_places(visible, ctx.workspace_id, filter, [&](uint64_t total) {
        live_total = total;
        plan = committed_window(total, shift, asked);
        return std::pair{plan.live_begin, plan.live_end};
      });
      PaginatedResponse<Task> page;
      page.total = plan.total;
      page.limit = plan.window.limit;
      page.offset = plan.window.offset;
      page.hasMore = plan.window.has_more;
      const std::vector<uint32_t> served = committed_positions(plan, live_total, shift, found.positions);
      page.items.reserve(served.size());
      for (uint32_t at : served) {
        if (std::optional<Task> shown = committed_task(world, tasks[at]))
          page.items.push_back(std::move(*shown));
      }
      body = page_json(page, page.items.size(), kTaskJsonBytes);
      return;
    }
    TaskIndex::Page found = index->select(visible, ctx.workspace_id, filter, asked);
    PaginatedResponse<Task, ItemsAt<Task>> page;
    page.total = found.total;
    page.limit = found.window.limit;
    page.offset = found.window.offset;
    page.hasMore = found.window.has_more;
    page.items = ItemsAt<Task>{&tasks, std::move(found.positions)};
    body = page_json(page, page.items.positions.size(), kTaskJsonBytes);
  });
  co_return json_response(200, std::move(body));
}

awaitable<Response> get_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  const VisibleIds visible = visible_ids(world, ctx);
  auto found =
      world.tasks.read_at(*id, [&](const std::vector<Task>& tasks, size_t at) -> std::optional<Task> {
        if (at == Guarded<std::vector<Task>>::npos ||
            !task_visible_in_workspace(tasks[at], visible, ctx.workspace_id)) {
          return std::nullopt;
        }
        // As committed: a change still on its way to the database is not shown to others.
        return committed_task(world, tasks[at]);
      });
  if (!found) co_return error_response(404, "No task with this id in your workspace");
  co_return json_ok(*found);
}

awaitable<Response> create_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CreateTaskRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_unrepresentable_due(body->due_at)) co_return std::move(*refused);
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // Kept for the reason of a refusal: the request itself goes to the creator.
  const std::optional<std::string> entity_id = body->entity_id;
  const std::optional<std::string> mission_id = body->mission_id;
  // A key sent with the create commits with the task's row (see idempotency.hpp).
  std::shared_ptr<CreateKeyRow> key = CreateKeyRow::of(req);
  std::function<Status(memory::DbConnection&, const std::string&)> with_row;
  if (key) with_row = [key](memory::DbConnection& c, const std::string& id) { return key->write(c, id); };
  auto created =
      co_await internal_create_task(*state.control_state, services_or_none(state.world_services),
                                    ctx.workspace_id, ctx.actor, std::move(*body), std::move(with_row));
  if (created && key) key->kept(*state.control_state);
  if (!created && created.error() == kTaskNotSaved) co_return not_made_response("task");
  if (!created) {
    co_return task_placement_refusal(*state.control_state, ctx.workspace_id, entity_id, mission_id,
                                     created.error());
  }
  co_return json_ok(*created);
}

// The visible task `id`, changed in place by `change` under the task list's write lock; `change`
// answers a refusal status or none. The copy is the task as this change left it.
// `hold` is given the change's hold on what other readers are shown (PendingChanges), which its
// take-back or its end releases.
template <class F>
tl::expected<Task, int> change_visible_task(ControlState& world, const WorkspaceCtx& ctx,
                                            const std::string& id, F&& change, Task* before,
                                            PendingHold<Task>& hold) {
  const VisibleIds visible = visible_ids(world, ctx);
  return world.tasks.write_noted_at(
      id, [&](std::vector<Task>& tasks, ListEdits& edits, size_t i) -> tl::expected<Task, int> {
        if (i == Guarded<std::vector<Task>>::npos ||
            !task_visible_in_workspace(tasks[i], visible, ctx.workspace_id)) {
          return tl::unexpected(404);
        }
        Task& t = tasks[i];
        // Named before `change` runs, refused or not: a task looked for and not found leaves the
        // list's version alone.
        edits.changed(i);
        if (before) *before = t;
        const Task was = t;
        if (std::optional<int> refused = change(t)) return tl::unexpected(*refused);
        hold = PendingHold<Task>::take(world.pending_tasks, was, t);
        return t;
      });
}

// The answer to a refused change of a visible task; `conflict` says why the task's state refused it.
Response task_change_refusal(int status, std::string_view conflict) {
  if (status == 404) return error_response(404, "No task with this id in your workspace");
  return error_response(status, conflict);
}

awaitable<Response> update_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<UpdateTaskRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_unrepresentable_due(body->due_at)) co_return std::move(*refused);
  std::optional<std::string> title;
  if (body->title) {
    title = std::string(trim_unicode(*body->title));
    if (title->empty()) co_return text_response(400, "a task's title cannot be blank");
  }
  std::optional<std::string> priority;
  if (body->priority) {
    priority = ascii_lower(trim_unicode(*body->priority));
    if (!priority->empty() && !is_valid_priority(*priority)) {
      co_return text_response(400, "priority is one of low, medium, high or critical (or empty for none)");
    }
  }
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  TaskStatus before = TaskStatus::Backlog;
  Task was;
  PendingHold<Task> hold;
  auto changed = change_visible_task(
      world, ctx, *id,
      [&](Task& t) -> std::optional<int> {
        before = t.status;
        if (body->status) {
          set_task_status(t, *body->status);
          if (*body->status == TaskStatus::Failed || *body->status == TaskStatus::Completed) t.progress = 100;
        }
        if (body->due_at) t.due_at = body->due_at;
        if (body->progress) t.progress = *body->progress;
        if (body->result) t.result = body->result;
        if (title) t.title = *title;
        if (priority) t.priority = priority->empty() ? std::nullopt : priority;
        if (body->task_kind) t.task_kind = canonicalize_task_kind(body->task_kind);
        if (body->details) {
          const std::string_view details = trim_unicode(*body->details);
          if (details.empty())
            task_meta_clear(t, "description");
          else
            task_meta_set_str(t, "description", details);
        }
        return std::nullopt;
      },
      &was, hold);
  if (!changed) co_return task_change_refusal(changed.error(), "The task could not be changed");
  const WorldServices& services = services_or_none(state.world_services);
  const Status saved = co_await persist_current_task_row(world, services, *changed);
  if (!saved) {
    take_back_task_change(world, was, *changed, hold);
    co_return not_made_response("task change", saved.error().joined());
  }
  // On disk: other readers are shown it from here on.
  hold.release();
  if (changed->status == TaskStatus::Failed && before != TaskStatus::Failed) {
    // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
    std::optional<std::string> detail = changed->result.value_or("Task failed");
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskBlocked, *changed, std::move(detail));
  } else if (changed->status == TaskStatus::Completed && before != TaskStatus::Completed) {
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskCompleted, *changed, std::nullopt);
  }
  if (changed->status != before) co_await settle_approvals_of_finished_task(world, services, *changed);
  co_return json_ok(*changed);
}

awaitable<Response> snooze_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  // The body is optional: read only when the request says what it is.
  SnoozeTaskRequest body;
  if (req.headers.contains("content-type")) {
    auto read = json_body<SnoozeTaskRequest>(req);
    if (!read) co_return std::move(read.error());
    body = std::move(*read);
  }
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const uint32_t hours = std::clamp(body.hours.value_or(kDefaultSnoozeHours), uint32_t{1}, kMaxSnoozeHours);
  ControlState& world = *state.control_state;
  Task was;
  PendingHold<Task> hold;
  auto changed = change_visible_task(
      world, ctx, *id,
      [&](Task& t) -> std::optional<int> {
        if (!is_open(t.status)) return 409;
        const Timestamp now = system_clock()->now();
        Rfc3339Fault fault;
        const std::optional<Timestamp> due = task_due_at(t, fault);
        // A due date past the last representable instant lies after now and cannot move later.
        if (!due && fault == Rfc3339Fault::AfterRange) return 400;
        const Timestamp base = (due && *due > now) ? *due : now;
        const std::optional<Timestamp> moved = add_checked(base, std::chrono::hours(hours));
        if (!moved) return 400;
        t.due_at = format_rfc3339(*moved);
        task_meta_clear(t, "overdueNotifiedAt");
        task_meta_clear(t, "overdueEscalatedAt");
        return std::nullopt;
      },
      &was, hold);
  if (!changed && changed.error() == 400) {
    co_return text_response(400, "the due date cannot move " + std::to_string(hours) +
                                     " h later: that is past " + format_rfc3339_z(Timestamp::max()) +
                                     ", the last date this gateway can hold");
  }
  if (!changed) {
    co_return task_change_refusal(changed.error(),
                                  "Only an open task (backlog, queued or in progress) can be snoozed");
  }
  const WorldServices& services = services_or_none(state.world_services);
  const Status saved = co_await persist_current_task_row(world, services, *changed);
  if (!saved) {
    take_back_task_change(world, was, *changed, hold);
    co_return not_made_response("task change", saved.error().joined());
  }
  // On disk: other readers are shown it from here on.
  hold.release();
  std::optional<std::string> detail = "Snoozed " + std::to_string(hours) + "h";
  co_await push_operator_feed(world, services, OperatorFeedKind::TaskRetryScheduled, *changed,
                              std::move(detail));
  co_return json_ok(*changed);
}

awaitable<Response> requeue_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  Task was;
  PendingHold<Task> hold;
  auto changed = change_visible_task(
      world, ctx, *id,
      [&](Task& t) -> std::optional<int> {
        set_task_status(t, TaskStatus::Queued);
        t.progress = 0;
        t.assigned_director_id.reset();
        t.assigned_agent_id.reset();
        t.outcome.reset();
        t.result.reset();
        // The executor's run bookkeeping starts afresh.
        task_meta_set_str(t, "autoRunAttempted", "");
        task_meta_set_str(t, "autoRunAttempts", "");
        task_meta_set_str(t, "nextAttemptAt", "");
        return std::nullopt;
      },
      &was, hold);
  if (!changed) co_return task_change_refusal(changed.error(), "The task could not be re-queued");
  const Status saved =
      co_await persist_current_task_row(world, services_or_none(state.world_services), *changed);
  if (!saved) {
    take_back_task_change(world, was, *changed, hold);
    co_return not_made_response("task change", saved.error().joined());
  }
  // On disk: other readers are shown it from here on.
  hold.release();
  co_return json_ok(*changed);
}

awaitable<Response> cancel_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  // The run a task in progress has in flight, when its program runs in this process.
  std::optional<std::string> running;
  Task was;
  PendingHold<Task> hold;
  auto changed = change_visible_task(
      world, ctx, *id,
      [&](Task& t) -> std::optional<int> {
        if (refuses_cancel(t.status)) return 409;
        if (t.status == TaskStatus::InProgress) {
          const Json* run = nullptr;
          if (t.metadata && t.metadata->is_object()) {
            auto it = t.metadata->find("activeRunId");
            if (it != t.metadata->end() && it->is_string()) run = &*it;
          }
          if (run && world.agent_processes.is_running(run->get_ref<const std::string&>())) {
            running = run->get<std::string>();
          }
        }
        const bool in_flight = running.has_value();
        // Set directly: a cancel keeps the times of the last real status change.
        t.status = TaskStatus::Cancelled;
        t.progress = 100;
        task_meta_clear(t, "nextRetryAt");
        t.assigned_director_id.reset();
        t.assigned_agent_id.reset();
        t.result = std::string(in_flight ? kCancelledInFlight : kCancelled);
        return std::nullopt;
      },
      &was, hold);
  if (!changed)
    co_return task_change_refusal(changed.error(), "A completed or cancelled task cannot be cancelled");
  const WorldServices& services = services_or_none(state.world_services);
  const Status saved = co_await persist_current_task_row(world, services, *changed);
  if (!saved) {
    // Nothing was stopped yet: the task goes back to what it was and its run goes on.
    take_back_task_change(world, was, *changed, hold);
    co_return not_made_response("task change", saved.error().joined());
  }
  // On disk: other readers are shown it from here on.
  hold.release();
  // Stopped after the task is marked cancelled: the run's ending then finds the task settled and
  // leaves it as the cancel made it. The program's whole process group ends (TERM, then KILL).
  if (running) world.agent_processes.cancel(*running);
  co_await push_operator_feed(world, services, OperatorFeedKind::TaskCancelled, *changed, changed->result);
  co_await settle_approvals_of_finished_task(world, services, *changed);
  co_return json_ok(*changed);
}

}  // namespace

void register_tasks_routes(ApiRouter& api, const ServerState& state) {
  auto index_cache = std::make_shared<TaskIndexCache>();
  WorkspaceHandler list = [state, index_cache](Request& req, const WorkspaceCtx& ctx) {
    return list_tasks(state, *index_cache, req, ctx);
  };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_task(state, req, ctx);
  };
  WorkspaceHandler get = [state](Request& req, const WorkspaceCtx& ctx) { return get_task(state, req, ctx); };
  WorkspaceHandler update = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_task(state, req, ctx);
  };
  WorkspaceHandler snooze = [state](Request& req, const WorkspaceCtx& ctx) {
    return snooze_task(state, req, ctx);
  };
  WorkspaceHandler requeue = [state](Request& req, const WorkspaceCtx& ctx) {
    return requeue_task(state, req, ctx);
  };
  WorkspaceHandler cancel = [state](Request& req, const WorkspaceCtx& ctx) {
    return cancel_task(state, req, ctx);
  };
  api.get("/api/tasks", Access::SignedIn, std::move(list));
  api.post("/api/tasks", Access::SignedIn, std::move(create));
  api.get("/api/tasks/{id}", Access::SignedIn, std::move(get));
  api.patch("/api/tasks/{id}", Access::SignedIn, std::move(update));
  api.post("/api/tasks/{id}/snooze", Access::SignedIn, std::move(snooze));
  api.post("/api/tasks/{id}/requeue", Access::SignedIn, std::move(requeue));
  api.post("/api/tasks/{id}/cancel", Access::SignedIn, std::move(cancel));
}

}  // namespace qv::gateway::api
