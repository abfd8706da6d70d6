#include "gateway/src/world/task_creator.hpp"

#include <functional>

#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_in_rows.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// Trimmed; blank counts as absent.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Task build_task(CreateTaskRequest& request, std::optional<std::string> entity_id,
                std::optional<std::string> mission_id, std::optional<std::string> kind,
                std::optional<std::string> source, std::optional<std::string> external) {
  Task task;
  task.id = new_uuid();
  task.title = std::move(request.title);
  task.dept = request.dept ? std::move(*request.dept) : std::string("General");
  if (request.roles) task.roles = std::move(*request.roles);
  task.status = TaskStatus::Backlog;
  task.tries = "0";
  task.progress = 0;
  task.entity_id = std::move(entity_id);
  task.mission_id = std::move(mission_id);
  task.priority = std::move(request.priority);
  task.requires_human_approval = request.requires_human_approval.value_or(false);
  task.assigned_director_id = std::move(request.director_id);
  task.assigned_agent_id = std::move(request.agent_id);
  task.connection_id = std::move(request.connection_id);
  task.external_source = std::move(source);
  task.external_id = std::move(external);
  if (auto content = trimmed_or_none(request.content)) task.result = "Capture:\n" + *content;
  task.task_kind = std::move(kind);
  task.metadata = std::move(request.metadata);
  task.created_at = now_rfc3339(*system_clock());
  task.due_at = std::move(request.due_at);
  return task;
}

// Writes the new task's row and announces it: the row commits with the announcement's first feed
// row, in one transaction, when both tables are in one database; else the row is written on its own
// first. The row's outcome is answered (and a failure logged); the feed's is the appender's to log.
// `note` (the task's own note) goes to the file threads with the announcement's notes, one hand-off
// for both.
awaitable<Status> save_and_announce(
    ControlState& world, const WorldServices& services, const Task& task, std::function<void()> note,
    std::function<Status(memory::DbConnection&, const std::string&)> with_row) {
  std::vector<OperatorFeedEvent> events;
  events.push_back(task_feed_event(OperatorFeedKind::TaskCreated, task, task_created_detail(task.task_kind)));
  if (task.requires_human_approval)
    events.push_back(task_feed_event(OperatorFeedKind::ApprovalNeeded, task, std::nullopt));

  const std::shared_ptr<TaskStore>& tasks = services.tasks;
  if (!tasks || !services.feed || tasks->database() != services.feed->database()) {
    const Status saved = co_await persist_current_task_row(world, services, task);
    co_await append_operator_feed_events(world, services, std::move(events), FeedRowCompanion{},
                                         std::move(note));
    co_return saved;
  }
  // The row holds the task as the world has it when the database writes it, as every write-through
  // does: a change that overtook this one is not undone, a deletion meanwhile is not undone either.
  std::function<std::optional<Task>()> latest = [&world, id = task.id]() -> std::optional<Task> {
    return world.tasks.read([&](const std::vector<Task>& list) -> std::optional<Task> {
      // From the end: ids are unique, and a task just made is the last one.
      for (auto t = list.rbegin(); t != list.rend(); ++t) {
        if (t->id == id) return *t;
      }
      return std::nullopt;
    });
  };
  std::unique_ptr<TaskRowWrite> row = co_await tasks->prepare_latest(std::move(latest));
  Status saved = fail("the task row was not written");
  FeedRowCompanion alongside;
  if (with_row) {
    // Work of its own: the row and what must commit with it, undone together when either fails.
    alongside.work = [&row, &with_row, &task](memory::DbConnection& c) -> Status {
      if (Status s = row->run(c); !s) return s;
      return with_row(c, task.id);
    };
  } else {
    alongside.statement = [&row] { return row->statement(); };
    alongside.ran = [&row](const Result<uint64_t>& outcome) { return row->ran(outcome); };
  }
  alongside.settled = [&row, &saved](const Status& committed) { saved = row->settle(committed); };
  co_await append_operator_feed_events(world, services, std::move(events), std::move(alongside),
                                       std::move(note));
  row.reset();
  if (!saved) {
    state_log()->warn("task write-through failed; the task is taken back task_id={} error={}", task.id,
                      saved.error().joined());
  }
  co_return saved;
}

}  // namespace

awaitable<tl::expected<Task, int>> internal_create_task(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    std::optional<std::string> actor, CreateTaskRequest request,
    std::function<Status(memory::DbConnection&, const std::string&)> with_row) {
  std::optional<std::string> kind = canonicalize_task_kind(request.task_kind);

  auto placement = world.missions.read([&](const std::vector<Mission>& missions) {
    return resolve_task_entity_and_validate_mission(missions, request.entity_id, request.mission_id);
  });
  if (!placement) co_return tl::unexpected(placement.error());

  // The entity is checked, and kept for the mirror, before anything changes.
  std::optional<Entity> entity;
  if (!placement->entity_id) {
    if (workspace_id != "default") co_return tl::unexpected(400);
  } else {
    auto found = world.entities.read([&](const std::vector<Entity>& entities) -> tl::expected<Entity, int> {
      for (const auto& e : entities) {
        if (e.id != *placement->entity_id) continue;
        if (!is_entity_visible(e, workspace_id, actor)) return tl::unexpected(403);
        return e;
      }
      return tl::unexpected(400);
    });
    if (!found) co_return tl::unexpected(found.error());
    entity = std::move(*found);
  }

  std::optional<std::string> source = trimmed_or_none(request.external_source);
  std::optional<std::string> external = trimmed_or_none(request.external_id);
  const bool referenced = source && external;
  VisibleIds visible;
  if (referenced) {
    visible = world.entities.read([&](const std::vector<Entity>& entities) {
      return entity_ids_for_workspace(entities, workspace_id, actor);
    });
  }

  Task task = build_task(request, placement->entity_id, placement->mission_id, std::move(kind),
                         std::move(source), std::move(external));

  // Look-up and append under one write lock: two retries of one outside reference cannot both miss.
  // An existing task is answered as it is: the list is left, and its version with it. A new one is
  // not shown to other readers before it is committed (taken out first when it is refused).
  PendingHold<Task> made;
  std::optional<Task> existing =
      world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits&) -> std::optional<Task> {
        if (referenced) {
          for (const auto& t : tasks) {
            if (t.external_source == task.external_source && t.external_id == task.external_id &&
                task_visible_in_workspace(t, visible, workspace_id)) {
              return t;
            }
          }
        }
        tasks.push_back(task);
        made = PendingHold<Task>::take(world.pending_tasks, std::nullopt, task);
        return std::nullopt;
      });
  if (existing) co_return std::move(*existing);

  // The row and its announcement wait for their commit while the task's note is written with the
  // announcement's: a create pays for the slower of the two, not for both.
  std::function<void()> note = [&task, &entity, &workspace_id] {
    mirror::mirror_task(task, workspace_id, entity ? &*entity : nullptr);
  };
  const Status saved =
      co_await save_and_announce(world, services, task, std::move(note), std::move(with_row));
  if (!saved) {
    note_store_failure(saved.error().joined());
    co_await take_back_unsaved_task(world, services, task.id);
    co_return tl::unexpected(kTaskNotSaved);
  }
  made.release();
  co_return task;
}

awaitable<Status> withdraw_created_task(ControlState& world, const WorldServices& services,
                                        const std::string& task_id) {
  if (services.tasks) {
    if (Status gone = co_await services.tasks->remove(task_id); !gone) {
      state_log()->warn("a task whose change was refused keeps its row task_id={} error={}", task_id,
                        gone.error().joined());
      co_return gone;
    }
  }
  co_await take_back_unsaved_task(world, services, task_id);
  co_return Status{};
}

awaitable<void> take_back_unsaved_task(ControlState& world, const WorldServices& services,
                                       const std::string& task_id) {
  world.tasks.write([&](std::vector<Task>& tasks) {
    std::erase_if(tasks, [&](const Task& t) {
      if (t.id != task_id) return false;
      // A pass wrote its row while its making waited: the row goes too (a pass never deletes one).
      if (held_change_reached_row(world.pending_tasks, t, true)) ask_row_restore(RowKind::Task, t.id);
      return true;
    });
  });
  (void)co_await restore_refused_rows(world, services);
  std::vector<std::string> announced;
  {
    auto feed = co_await world.operator_feed.write();
    std::erase_if(*feed, [&](const OperatorFeedEvent& e) {
      if (e.taskId != task_id) return false;
      announced.push_back(e.id);
      return true;
    });
  }
  // The announcement's row commits beside the task's but on its own: it may have landed.
  if (services.feed) {
    if (Status s = co_await services.feed->delete_operator_feed_events(std::move(announced)); !s) {
      state_log()->warn(
          "the announcement of a task that was not saved stays in the feed table task_id={} error={}",
          task_id, s.error().joined());
    }
  }
}

}  // namespace qv::gateway
