// The read-only chat tools that show the assistant what the user has going on: the latest tasks, and
// the facts of a daily brief.

#include <algorithm>

#include "gateway/src/chat/knowledge_support.hpp"
#include "gateway/src/chat/knowledge_tools.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::chat {
namespace {

// Arguments of recall_recent. The default of 10 applies when the model leaves limit out, and also
// when the arguments cannot be read, because execute then falls back to a fresh RecallArgs. The
// description text in recall_schema names the same 10, so the two have to change together.
struct RecallArgs {
  ToolCount limit{10};
};

}  // namespace
}  // namespace qv::gateway::chat

template <>
struct qv::json::RecordFields<qv::gateway::chat::RecallArgs> {
  using R = qv::gateway::chat::RecallArgs;
  static constexpr std::string_view name = "RecallArgs";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(defaulted("limit", &R::limit));
};

namespace qv::gateway::chat {
namespace {

using namespace knowledge;
namespace asio = boost::asio;
using tools::ToolResult;

// The ceiling execute enforces on whatever the model asks for. recall_schema repeats this 50 as a
// literal, so a change here must be made there as well.
constexpr uint64_t kRecallMax = 50;

Json recall_schema() {
  Json limit = Json::object();
  limit["type"] = "integer";
  limit["description"] = "Max items (default 10).";
  limit["minimum"] = 1;
  limit["maximum"] = 50;
  return object_schema({{"limit", std::move(limit)}});
}

// The entities this turn may look at: every visible one, or only the bound entity when the chat is
// about one, and then only while that entity is still visible here.
VisibleIds scope_entities(const ChatToolScope& scope, const ControlState& world) {
  // The ids are collected inside the read and handed out by value, so callers can filter tasks,
  // missions and heartbeats with them after this read has ended.
  VisibleIds visible = world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, scope.workspace_id, scope.actor);
  });
  if (!scope.entity_id) return visible;
  VisibleIds only;
  // A bound entity that is no longer visible gives an empty set, not the full visible one. Every
  // contains() check made with the result then fails, so the chat does not widen to the whole
  // workspace.
  if (visible.contains(*scope.entity_id)) only.insert(*scope.entity_id);
  return only;
}

// Walks the task list backwards and stops once enough tasks in scope are found. It works from its
// own ChatToolScope and changes nothing in the world state.
class RecallRecentTool final : public FixedTool {
 public:
  explicit RecallRecentTool(ChatToolScope scope)
      : FixedTool(
            "recall_recent",
            "Recall the user's most recent tasks, notes, and reminders. Use when the user asks 'what did I "
            "save', 'what are my tasks', or wants a quick recap. Returns titles + kinds.",
            recall_schema),
        scope_(std::move(scope)) {}

  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    // Unreadable arguments are not an error here: they count as the default limit.
    const uint64_t asked = read_tool_args<RecallArgs>(arguments).value_or(RecallArgs{}).limit.value;
    // Keeps the limit within 1 to 50: a request for 0 becomes 1, and one for 200 becomes 50.
    const size_t limit = static_cast<size_t>(std::clamp<uint64_t>(asked, 1, kRecallMax));
    Json items = Json::array();
    // Without a control state the answer is still ok, with an empty items array.
    if (const auto& world = scope_.state.control_state) {
      const VisibleIds in_scope = scope_entities(scope_, *world);
      world->tasks.read([&](const std::vector<Task>& tasks) {
        // The order of addition, newest first: not the tasks' own timestamps.
        for (auto it = tasks.rbegin(); it != tasks.rend() && items.size() < limit; ++it) {
          // Skipped tasks do not use up the limit. With a limit of 2, and only the newest and
          // third-newest tasks in scope, those two are returned. A task without an entity is never
          // listed.
          if (!it->entity_id || !in_scope.contains(*it->entity_id)) continue;
          Json item = Json::object();
          item["id"] = it->id;
          item["title"] = it->title;
          item["kind"] = it->task_kind.value_or("task");
          item["status"] = std::string(json::enumerator_name(it->status));
          item["created_at"] = it->created_at;
          items.push_back(std::move(item));
        }
      });
    }
    Json out = Json::object();
    out["ok"] = true;
    out["items"] = std::move(items);
    co_return tool_ok(out);
  }

 private:
  ChatToolScope scope_;
};

Json task_element(const Task& t) {
  Json e = Json::object();
  e["id"] = t.id;
  e["title"] = t.title;
  e["status"] = std::string(json::to_wire(t.status));
  e["priority"] = text_or_null(t.priority);
  e["due_at"] = text_or_null(t.due_at);
  e["entity_id"] = text_or_null(t.entity_id);
  return e;
}

// The statuses that count as active for the brief; a mission in any other status is left out of
// active_missions.
bool mission_in_review(MissionStatus s) {
  return s == MissionStatus::Planned || s == MissionStatus::Active || s == MissionStatus::Blocked ||
         s == MissionStatus::UserInputNeeded;
}

// Gathers the brief in two stages: tasks and missions from the in-memory world state, then
// heartbeats from their store. A source that is absent leaves its arrays empty instead of failing
// the tool.
class ReviewTodayTool final : public FixedTool {
 public:
  explicit ReviewTodayTool(ChatToolScope scope)
      : FixedTool(
            "review_today",
            "Build a factual daily operating brief: open and overdue work, active missions, upcoming "
            "reminders, heartbeats, and decisions. Use this before answering what the user should focus on "
            "or what changed.",
            empty_object_schema),
        scope_(std::move(scope)) {}

  asio::awaitable<Result<ToolResult>> execute(Json) const override {
    // Read once, so that the split into open and overdue and the generated_at stamp refer to the
    // same moment.
    const Timestamp now = system_clock()->now();
    Json open = Json::array();
    Json overdue = Json::array();
    Json missions = Json::array();
    // Declared outside the block below because the heartbeat filter needs it too. Without a
    // control state it stays empty, and then only heartbeats that have no target can pass.
    VisibleIds in_scope;
    if (const auto& world = scope_.state.control_state) {
      in_scope = scope_entities(scope_, *world);
      world->tasks.read([&](const std::vector<Task>& tasks) {
        for (const auto& t : tasks) {
          if (!t.entity_id || !in_scope.contains(*t.entity_id)) continue;
          // Finished work is dropped before the overdue test, so a completed task with a past due
          // time appears in neither list.
          if (t.status == TaskStatus::Completed || t.status == TaskStatus::Cancelled) continue;
          (task_is_overdue(t, now) ? overdue : open).push_back(task_element(t));
        }
      });
      world->missions.read([&](const std::vector<Mission>& list) {
        for (const auto& m : list) {
          if (!in_scope.contains(m.entity_id) || !mission_in_review(m.status)) continue;
          Json e = Json::object();
          e["id"] = m.id;
          e["title"] = m.title;
          e["status"] = std::string(json::to_wire(m.status));
          e["goal"] = m.goal;
          e["entity_id"] = m.entity_id;
          missions.push_back(std::move(e));
        }
      });
    }
    Json beats = Json::array();
    if (auto store = services_or_none(scope_.state.world_services).heartbeats) {
      auto listed = co_await store->list_all();
      // A failed listing is treated as no heartbeats, so the rest of the brief still reaches the
      // model.
      for (const auto& b : listed ? *listed : std::vector<Heartbeat>{}) {
        if (!b.enabled) continue;
        // A heartbeat that names no workspace passes this check; one that names a workspace must
        // name this one.
        if (b.workspace_id && *b.workspace_id != scope_.workspace_id) continue;
        // The same holds for targets: none passes, while a named one must be in scope. In a chat
        // bound to one entity, this removes heartbeats aimed at other entities.
        if (b.target_id && !in_scope.contains(*b.target_id)) continue;
        Json e = Json::object();
        e["id"] = b.id;
        e["name"] = b.name;
        e["next_fire_at"] = text_or_null(b.next_fire_at);
        e["target_id"] = text_or_null(b.target_id);
        e["condition"] = text_or_null(b.condition);
        beats.push_back(std::move(e));
      }
    }
    Json out = Json::object();
    out["ok"] = true;
    out["generated_at"] = format_rfc3339(now);
    out["open_tasks"] = std::move(open);
    out["overdue_tasks"] = std::move(overdue);
    out["active_missions"] = std::move(missions);
    out["upcoming_heartbeats"] = std::move(beats);
    co_return tool_ok(out);
  }

 private:
  ChatToolScope scope_;
};

}  // namespace

std::shared_ptr<const tools::Tool> make_recall_recent_tool(const ChatToolScope& scope) {
  return std::make_shared<RecallRecentTool>(scope);
}

std::shared_ptr<const tools::Tool> make_review_today_tool(const ChatToolScope& scope) {
  return std::make_shared<ReviewTodayTool>(scope);
}

}  // namespace qv::gateway::chat
