/*
 * Turns a prompt addressed to a director into a task on the world's list. The route handler parses
 * the body and passes it to create_command_or_refusal, which checks the intent, the director, the
 * agent, the placement and the entity's visibility in that order, and writes nothing until all of
 * them pass. The task is then added in memory, saved, and announced on the operator feed only once
 * the save has succeeded. A failed save takes the task back off the list and answers with a
 * refusal.
 */
#include "gateway/src/api/tasks/commands_api.hpp"

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/tasks/creation_refusals.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// In bytes, counting the prefix and the closing dots.
constexpr size_t kTitleLimit = 140;

// The match is exact and case-sensitive: an absent mode or any other text lets the task be queued
// at once.
bool asks_for_approval(const std::optional<std::string>& mode) {
  return mode && (*mode == "draft-only" || *mode == "decision-required" || *mode == "requires-approval");
}

// Expects an intent already passed through normalize_capture_intent, so what is left after "task"
// and "note" is "reminder".
std::string_view title_prefix(const std::optional<std::string>& intent) {
  if (!intent) return "Capture";
  if (*intent == "task") return "Task";
  if (*intent == "note") return "Note";
  return "Reminder";
}

// The pointer leads into `groups`, so use it only inside the read callback that supplied the list;
// callers take a bool or a copy of the name out.
const AgentGroup* find_group(const std::vector<AgentGroup>& groups, const std::string& id) {
  for (const auto& g : groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

awaitable<Response> create_command(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CreateCommandRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto answer = co_await create_command_or_refusal(
      *state.control_state, services_or_none(state.world_services), ctx.workspace_id, std::move(*body));
  if (!answer) co_return std::move(answer.error());
  co_return json_ok(*answer);
}

}  // namespace

// Absent and unknown text both give nullopt, so a caller that must refuse unknown text has to test
// for presence first. "Follow-Up" becomes "reminder".
std::optional<std::string> normalize_capture_intent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string folded = ascii_lower(trim_unicode(*text));
  if (folded == "task" || folded == "note") return folded;
  if (folded == "reminder" || folded == "followup" || folded == "follow-up") return std::string("reminder");
  return std::nullopt;
}

// Trimming comes before the cut at the first newline, so leading blank lines don't leave the title
// empty: "Task" with "\nCall Ann\r\nthen write" gives "Task: Call Ann".
std::string command_title(std::string_view prefix, std::string_view prompt) {
  std::string_view line = trim_unicode(prompt);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  std::string title = std::string(prefix) + ": " + std::string(line);
  if (title.size() <= kTitleLimit) return title;
  // Three bytes are kept free for the dots: a 200-byte ASCII title keeps its first 137 bytes and
  // ends at 140.
  std::string cut(utf8_prefix(title, kTitleLimit - 3));
  return cut + "...";
}

// The workspace id and the request are taken by value so that the coroutine owns them across its
// suspensions; `world` and `services` are references and must outlive it.
awaitable<tl::expected<CommandResponse, Response>> create_command_or_refusal(ControlState& world,
                                                                             const WorldServices& services,
                                                                             std::string workspace_id,
                                                                             CreateCommandRequest request) {
  using Refused = tl::unexpected<Response>;
  std::optional<std::string> intent;
  if (request.capture_intent) {
    intent = normalize_capture_intent(request.capture_intent);
    if (!intent)
      co_return Refused(error_response(400, "capture_intent must be \"task\", \"note\" or \"reminder\""));
  }
  const bool director_known = world.agent_groups.read([&](const std::vector<AgentGroup>& groups) {
    return find_group(groups, request.director_id) != nullptr;
  });
  if (!director_known) co_return Refused(error_response(400, "No director with this director_id"));
  // An agent that exists under another director is refused just like an unknown one.
  if (request.agent_id) {
    const bool agent_known = world.agents.read([&](const std::vector<Agent>& agents) {
      for (const auto& a : agents) {
        if (a.id == *request.agent_id && a.groupId == request.director_id) return true;
      }
      return false;
    });
    if (!agent_known)
      co_return Refused(error_response(400, "No agent with this agent_id under that director"));
  }
  auto placement = world.missions.read([&](const std::vector<Mission>& missions) {
    return resolve_task_entity_and_validate_mission(missions, request.entity_id, request.mission_id);
  });
  if (!placement) {
    co_return Refused(task_placement_refusal(world, workspace_id, request.entity_id, request.mission_id,
                                             placement.error()));
  }
  // Zero means the entity passes; anything else is the HTTP status of the refusal. The id checked
  // is the placement's, the one the task will carry, not the request's. A task without an entity
  // is accepted only in the "default" workspace.
  const int entity_check = world.entities.read([&](const std::vector<Entity>& entities) {
    if (!placement->entity_id) return workspace_id == "default" ? 0 : 400;
    for (const auto& e : entities) {
      if (e.id != *placement->entity_id) continue;
      return is_entity_visible(e, workspace_id, std::nullopt) ? 0 : 403;
    }
    return 400;
  });
  if (entity_check != 0) {
    co_return Refused(task_placement_refusal(world, workspace_id, placement->entity_id, placement->mission_id,
                                             entity_check));
  }

  // The groups and agents are read again: one of them may have gone since the checks, and the
  // command still stands without its name or role.
  std::optional<std::string> group_name =
      world.agent_groups.read([&](const std::vector<AgentGroup>& groups) -> std::optional<std::string> {
        const AgentGroup* g = find_group(groups, request.director_id);
        return g ? std::optional<std::string>(g->name) : std::nullopt;
      });
  // The entity's own department wins when it has one, then the director's group name, then
  // "General".
  std::string dept = group_name.value_or("General");
  if (placement->entity_id) {
    world.entities.read([&](const std::vector<Entity>& entities) {
      for (const auto& e : entities) {
        if (e.id != *placement->entity_id) continue;
        if (!e.dept.empty()) dept = e.dept;
        return;
      }
    });
  }
  std::vector<std::string> roles;
  if (group_name) roles.push_back(*group_name);
  if (request.agent_id) {
    world.agents.read([&](const std::vector<Agent>& agents) {
      for (const auto& a : agents) {
        if (a.id == *request.agent_id) {
          roles.push_back(a.role);
          return;
        }
      }
    });
  }

  const bool approval = asks_for_approval(request.mode);
  Task task;
  task.id = new_uuid();
  task.title = command_title(title_prefix(intent), request.prompt);
  task.dept = std::move(dept);
  task.roles = std::move(roles);
  // A task that needs approval waits in Backlog; apply_decision in approvals_api.cpp queues it
  // from there on approval, if it is executable.
  task.status = approval ? TaskStatus::Backlog : TaskStatus::Queued;
  task.tries = "0";
  task.entity_id = placement->entity_id;
  task.mission_id = placement->mission_id;
  task.requires_human_approval = approval;
  task.assigned_director_id = request.director_id;
  task.assigned_agent_id = request.agent_id;
  // The title may hold only a shortened first line, so the whole prompt is kept here.
  task.result = "Prompt:\n" + request.prompt;
  task.task_kind = intent;
  task.created_at = now_rfc3339(*system_clock());

  // The list gets a copy, because the local task is still needed for the save, the feed and the
  // answer.
  world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits&) { tasks.push_back(task); });
  const Status saved = co_await persist_current_task_row(world, services, task);
  if (!saved) {
    // Nothing has been announced yet, so no feed entry is left pointing at a task that was
    // withdrawn.
    co_await take_back_unsaved_task(world, services, task.id);
    co_return Refused(not_made_response("task", saved.error().joined()));
  }
  co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, task,
                              task_created_detail(task.task_kind));
  if (approval)
    co_await push_operator_feed(world, services, OperatorFeedKind::ApprovalNeeded, task, std::nullopt);
  co_return CommandResponse{task.id, request.director_id, request.agent_id, task.entity_id};
}

void register_commands_routes(ApiRouter& api, const ServerState& state) {
  // The handler captures its own copy of `state`, and the reference create_command holds while
  // suspended points to that copy, not to this function's argument.
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_command(state, req, ctx);
  };
  api.post("/api/commands", Access::SignedIn, std::move(create));
}

}  // namespace qv::gateway::api
