/*
 * Lets the assistant create tasks and change existing ones. Creation checks the arguments, settles
 * which entity the task belongs to and hands a request to the shared task creator. An update first
 * picks one task the chat may touch and works out the action and any new time. It then edits the
 * live record and commits it, and only after that posts to the feed and rewrites the task's note.
 * Visibility is checked when the task is picked and again when it is edited, because the list can
 * change in between.
 */
#include "gateway/src/chat/task_tools.hpp"

#include <functional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gateway/src/chat/tool_arg_records.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/chat/tool_support.hpp"
#include "gateway/src/heartbeat/reminder_time.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/personal_space.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::chat {
namespace {

using boost::asio::awaitable;

// The schema offers the words low, normal, high and urgent; the system keeps low, medium, high and
// critical. Both sets are understood, in any letter case; anything else is refused rather than stored
// as a priority nothing else can read.
std::optional<std::string> system_priority(std::string_view word) {
  // Trimming and lowering come first, so " Urgent " is stored as "critical" and "Normal" as
  // "medium".
  const std::string w = ascii_lower(trimmed(word));
  if (w == "low") return "low";
  if (w == "normal" || w == "medium") return "medium";
  if (w == "high") return "high";
  if (w == "urgent" || w == "critical") return "critical";
  return std::nullopt;
}

// Creates tasks of kind "task". Bad arguments, a missing world state or an unknown priority end
// the call before anything is created.
class CreateTaskTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "create_task"; }
  std::string description() const override {
    return "Create an actionable task in the user's workspace. Use when the user asks to do, build, ship, "
           "follow up "
           "on, or schedule a piece of work. Provide a short imperative title.";
  }
  Json parameters_schema() const override {
    return object_schema({{"title", "string", "Short imperative title, e.g. 'Draft landing page copy'.", {}},
                          {"content", "string", "Optional longer description / acceptance criteria.", {}},
                          {"priority", "string", "Optional priority.", {"low", "normal", "high", "urgent"}},
                          {"dept",
                           "string",
                           "Optional department, e.g. 'Engineering', 'Marketing'. Defaults to General.",
                           {}}},
                         {"title"});
  }

  awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<CreateTaskArgs>(arguments);
    if (!args) co_return invalid_args(args.error());
    ControlState* w = world();
    if (w == nullptr) co_return world_unavailable();
    CreateTaskRequest request;
    request.title = trimmed(args->title);
    request.dept = args->dept.value_or("General");
    // In a chat about an entity the new task belongs to that entity, and the personal space below
    // is not looked up.
    request.entity_id = scope().entity_id;
    // Only the workspace "default" keeps a task of no entity; elsewhere a chat about the whole
    // workspace files it in the person's personal space, as the task form does.
    if (!request.entity_id && scope().workspace_id != "default") {
      // A personal space belongs to a person, so without an actor there is none to look up and the
      // entity stays unset.
      if (const auto& actor = scope().actor; actor) {
        request.entity_id = find_personal_space(*w, *actor, scope().workspace_id);
      }
    }
    // An absent priority is left unset in the request, while an unknown word stops the call, so
    // the model can correct it.
    if (args->priority) {
      request.priority = system_priority(*args->priority);
      if (!request.priority) {
        co_return tool_err(
            fmt::format("unsupported priority '{}'; use low, normal, high or urgent", *args->priority));
      }
    }
    request.task_kind = "task";
    request.content = args->content;
    request.director_id = "operations";
    // The request is moved into the creator, so the answer takes its id and title from the created
    // task.
    auto created = co_await internal_create_task(*w, services(), scope().workspace_id, scope().actor,
                                                 std::move(request));
    if (!created) co_return tool_err(fmt::format("create_task failed: HTTP {}", created.error()));
    Json out = Json::object();
    out["ok"] = true;
    out["id"] = created->id;
    out["kind"] = "task";
    out["title"] = created->title;
    co_return tool_ok(out);
  }
};

// The distinct changes a task can undergo. Six action words lead to these five values, as "snooze"
// and "reschedule" mean the same.
enum class TaskAction { Complete, Cancel, Reopen, Block, Reschedule };

// Compares exactly, so the caller has to trim and lower the word first, as execute does.
std::optional<TaskAction> task_action(std::string_view word) {
  if (word == "complete") return TaskAction::Complete;
  if (word == "cancel") return TaskAction::Cancel;
  if (word == "reopen") return TaskAction::Reopen;
  if (word == "block") return TaskAction::Block;
  if (word == "snooze" || word == "reschedule") return TaskAction::Reschedule;
  return std::nullopt;
}

// The change one action makes to a task, applied to the live record under the task list's lock.
void apply_action(Task& t, TaskAction action, const std::optional<std::string>& result,
                  const std::optional<std::string>& due_at) {
  switch (action) {
    case TaskAction::Complete:
      set_task_status(t, TaskStatus::Completed);
      t.outcome = TaskOutcome::Completed;
      t.progress = 100;
      break;
    case TaskAction::Cancel:
      set_task_status(t, TaskStatus::Cancelled);
      t.progress = 100;
      break;
    case TaskAction::Reopen:
      set_task_status(t, TaskStatus::Queued);
      // Clears the outcome that an earlier completion or block left, so a queued task does not
      // still read as finished or failed.
      t.outcome.reset();
      t.progress = 0;
      break;
    // Blocking is stored as the status Failed. The given result replaces the old one, and giving
    // none clears it; announce then falls back to its own wording.
    case TaskAction::Block:
      set_task_status(t, TaskStatus::Failed);
      t.outcome = TaskOutcome::Failed;
      t.result = result;
      break;
    case TaskAction::Reschedule:
      t.due_at = due_at;
      // A reminder keeps its time in the metadata as well, so moving due_at alone would leave the
      // old time there.
      if (t.task_kind == "reminder" && due_at) {
        task_meta_set_str(t, "due_at", *due_at);
        // Rearms a reminder that has already fired. This is the string "false", not a JSON
        // boolean, but the reminder loop holds back only on the boolean true, so it can fire
        // again.
        task_meta_set_str(t, "reminder_fired", "false");
      }
      // A completed task given a new time has work left to do, so it returns to the queue with its
      // progress at zero.
      if (t.status == TaskStatus::Completed) {
        set_task_status(t, TaskStatus::Queued);
        t.progress = 0;
      }
      break;
  }
}

// Whether the chat may touch the task: it belongs to a visible entity, and to the bound one when the
// chat is about an entity. Tasks without an entity are never reachable from here.
bool task_match(const Task& t, const VisibleIds& visible, const std::optional<std::string>& bound) {
  if (!t.entity_id || !visible.contains(*t.entity_id)) return false;
  // A chat with no bound entity accepts a task of any visible entity.
  return !bound || *t.entity_id == *bound;
}

// Runs in a fixed order: pick the task, read the action, work out the time, edit, commit, then
// announce and mirror. Everything the model can get wrong is checked before the edit, so a refusal
// up to that point leaves the task untouched.
class UpdateTaskTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "update_task"; }
  std::string description() const override {
    return "Manage an existing task by exact id or unique exact title. Actions: complete, cancel, reopen, "
           "block, "
           "snooze, or reschedule. Never claim a task changed unless this tool returns ok=true.";
  }
  Json parameters_schema() const override {
    return object_schema(
        {{"task_id", "string", "", {}},
         {"title", "string", "", {}},
         {"action", "string", "", {"complete", "cancel", "reopen", "block", "snooze", "reschedule"}},
         {"when", "string", "When to reschedule, e.g. tomorrow at 9am or an RFC3339 timestamp.", {}},
         {"in_minutes", "number", "", {}},
         {"result", "string", "", {}}},
        {"action"});
  }

  awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<UpdateTaskArgs>(arguments);
    if (!args) co_return invalid_args(args.error());
    ControlState* w = world();
    if (w == nullptr) co_return world_unavailable();
    const ChatToolScope& s = scope();

    // Kept for the whole call: it filters the candidates now and is used again when the record is
    // edited.
    const VisibleIds visible = w->entities.read([&](const std::vector<Entity>& entities) {
      return entity_ids_for_workspace(entities, s.workspace_id, s.actor);
    });

    // Choose the task.
    std::string chosen_id;
    {
      // Filled in by the callback, because a lambda cannot co_return from the coroutine around it.
      // The error is returned once the read is over.
      std::optional<std::string> refusal;
      w->tasks.read([&](const std::vector<Task>& tasks) {
        // An id takes precedence over a title. If the id is not found the call is refused even
        // when a title was given, so a wrong id never falls through to some other task.
        if (!blank(args->task_id)) {
          const std::string wanted = trimmed(*args->task_id);
          for (const auto& t : tasks) {
            if (task_match(t, visible, s.entity_id) && t.id == wanted) {
              chosen_id = t.id;
              return;
            }
          }
          // A task that exists but is out of this chat's reach gets the same answer as one that
          // does not exist.
          refusal = "task id was not found in this workspace";
          return;
        }
        if (blank(args->title)) {
          refusal = "provide task_id or an exact task title";
          return;
        }
        const std::string wanted = trimmed(*args->title);
        // Counts matches instead of stopping at the first, so that an ambiguous title is noticed.
        // Tasks named "Pay rent" and "pay rent" both match "PAY RENT", which gives 2 and a
        // refusal; nothing is changed on a guess.
        size_t matches = 0;
        for (const auto& t : tasks) {
          if (task_match(t, visible, s.entity_id) && same_ignoring_ascii_case(t.title, wanted)) {
            if (matches++ == 0) chosen_id = t.id;
          }
        }
        if (matches == 0) refusal = "no task matched that exact title";
        if (matches > 1) refusal = "multiple tasks matched; use task_id";
      });
      if (refusal) co_return tool_err(*refusal);
    }

    const std::string action_word = ascii_lower(trimmed(args->action));
    const std::optional<TaskAction> action = task_action(action_word);
    if (!action) co_return tool_err(fmt::format("unsupported task action '{}'", action_word));

    std::optional<std::string> due_at;
    // Only this action uses a time; for the others "when" and in_minutes are ignored and due_at
    // stays empty.
    if (*action == TaskAction::Reschedule) {
      const Timestamp now = system_clock()->now();
      std::optional<Timestamp> when;
      // As with set_reminder, minutes come first and the wording is used only if they gave no
      // time.
      if (args->in_minutes) when = minutes_after(now, *args->in_minutes);
      if (!when && args->when)
        when = reminders::parse_when_in_timezone(*args->when, now, s.timezone_offset_minutes);
      if (!when) co_return tool_err("could not resolve the new time; ask for a concrete time");
      due_at = format_rfc3339(*when);
    }

    // The edit is made on the live record, so a change another writer made meanwhile is kept; the
    // task must still be one this chat may touch. Others are shown it once its row commits; a
    // refused one is taken back and the model told so.
    TaskStatus before = TaskStatus::Backlog;
    std::optional<HeldChange<Task>> held = change_held_task(*w, chosen_id, [&](Task& t) {
      // The task was picked in an earlier read and may have moved to another entity since.
      // Returning false leaves it unedited and leads to the retry message.
      if (!task_match(t, visible, s.entity_id)) return false;
      // Taken from the live record just before the edit, so before_status and the feed reflect
      // what this change really replaced, not what the earlier read saw.
      before = t.status;
      apply_action(t, *action, args->result, due_at);
      return true;
    });
    if (!held) co_return tool_err("task changed while it was being updated; retry");
    if (const Status saved = co_await commit_held_task(*w, services(), *held); !saved)
      co_return tool_err("the task change could not be saved; nothing was changed");
    // Refers into held, which lives in this coroutine until it ends and so outlasts the two awaits
    // below.
    const Task& changed = held->now;

    co_await announce(*w, *action, before, changed);
    co_await mirror(*w, changed);

    Json out = Json::object();
    out["ok"] = true;
    out["id"] = changed.id;
    out["kind"] = "task_update";
    out["title"] = changed.title;
    out["before_status"] = std::string(json::enumerator_name(before));
    out["status"] = std::string(json::to_wire(changed.status));
    out["due_at"] = changed.due_at ? Json(*changed.due_at) : Json(nullptr);
    co_return tool_ok(out);
  }

 private:
  awaitable<void> announce(ControlState& w, TaskAction action, TaskStatus before, const Task& t) const {
    std::optional<std::string> detail;
    // The starting value serves Reopen and Reschedule, which differ only in their detail text.
    OperatorFeedKind kind = OperatorFeedKind::TaskRetryScheduled;
    switch (action) {
      case TaskAction::Complete:
        // Completing a task that was already completed posts nothing, so the feed does not show a
        // second completion. The note is still rewritten.
        if (before == TaskStatus::Completed) co_return;
        kind = OperatorFeedKind::TaskCompleted;
        break;
      case TaskAction::Cancel:
        kind = OperatorFeedKind::TaskCancelled;
        detail = "Cancelled from chat";
        break;
      case TaskAction::Block:
        kind = OperatorFeedKind::TaskBlocked;
        detail = t.result.value_or("Blocked from chat");
        break;
      case TaskAction::Reopen:
        detail = "Reopened from chat";
        break;
      case TaskAction::Reschedule:
        detail = "Rescheduled to " + t.due_at.value_or("");
        break;
    }
    co_await push_operator_feed(w, services(), kind, t, std::move(detail));
  }

  // Rewrites the task's note in its entity's folder.
  awaitable<void> mirror(ControlState& w, const Task& t) const {
    // Copies the entity out of the list, so the pointer passed to the mirror code does not reach
    // into the shared list after the read has ended.
    std::optional<Entity> entity =
        w.entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
          for (const auto& e : entities) {
            if (t.entity_id && e.id == *t.entity_id) return e;
          }
          return std::nullopt;
        });
    const std::string workspace_id = scope().workspace_id;
    // Borrows this coroutine's locals by reference, so the work has to finish before the coroutine
    // does. That is why it is awaited and not left to run on its own.
    std::function<void()> note = [&t, &entity, &workspace_id] {
      // A null entity means that no entity with the task's id is in the list any more.
      mirror::mirror_task(t, workspace_id, entity ? &*entity : nullptr);
    };
    co_await run_mirror_work(w, std::move(note));
  }
};

}  // namespace

std::shared_ptr<const tools::Tool> make_create_task_tool(const ChatToolScope& scope) {
  return std::make_shared<CreateTaskTool>(scope);
}

std::shared_ptr<const tools::Tool> make_update_task_tool(const ChatToolScope& scope) {
  return std::make_shared<UpdateTaskTool>(scope);
}

}  // namespace qv::gateway::chat
