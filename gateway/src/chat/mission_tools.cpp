/*
 * Turns one create_mission call into a stored mission and, unless the configuration switches it
 * off, starter tasks for it. The arguments, the world, the entity and the loop settings are
 * checked in that order, and a failed check answers a tool error before the mission is created.
 * Planning runs after creation because it needs the created mission, and the tasks are counted
 * last so the answer covers what planning added.
 */
#include "gateway/src/chat/mission_tools.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gateway/src/chat/tool_arg_records.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/chat/tool_support.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/missions/mission_gaps.hpp"
#include "gateway/src/missions/mission_planning.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/mission_creator.hpp"

namespace qv::gateway::chat {
namespace {

using boost::asio::awaitable;

// Applies when a definition of done comes without max_iterations.
constexpr uint32_t kDefaultIterations = 5;
// The loop replanner never runs a mission past this many iterations, so a larger cap would only
// promise the user something that cannot happen.
constexpr uint32_t kMaxIterations = 25;

class CreateMissionTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "create_mission"; }
  std::string description() const override {
    return "Create a mission \xE2\x80\x94 a goal big enough to need several steps \xE2\x80\x94 and decompose "
           "it into "
           "concrete dated tasks. Use when the user states an outcome they want ('launch the beta', 'get to "
           "100 "
           "customers') rather than a single piece of work. For one-off work use create_task instead.";
  }
  // The text for max_iterations spells out the default 5 and the maximum 25, so it has to change
  // together with the two constants above. Only title and goal are required.
  Json parameters_schema() const override {
    return object_schema(
        {{"title", "string", "Short mission name, e.g. 'Launch the paid beta'.", {}},
         {"goal",
          "string",
          "The outcome in the user's own words, including any deadline or success measure they gave.",
          {}},
         {"entity_id", "string", "Optional entity id to attach the mission to.", {}},
         {"entity_name",
          "string",
          "Optional entity name, when the user named a project instead of giving an id.",
          {}},
         {"definition_of_done",
          "string",
          "Set ONLY when the user wants the system to keep working autonomously until the goal is verifiably "
          "met: a "
          "concrete, checkable statement of what finished looks like. This turns on the iterate-until-done "
          "loop "
          "(develop \xE2\x86\x92 verify \xE2\x86\x92 develop) with iteration and budget caps.",
          {}},
         {"max_iterations",
          "integer",
          "Optional cap on autonomous develop-verify rounds (default 5, max 25). Only with "
          "definition_of_done.",
          {}},
         {"budget_usd",
          "number",
          "Optional spend cap for the loop in USD. Only with definition_of_done.",
          {}},
         {"critic_director_id",
          "string",
          "Optional director whose standards judge each iteration's work. Defaults to the generic reviewer. "
          "Only "
          "with definition_of_done.",
          {}}},
        {"title", "goal"});
  }

  // Runs the checks, creates the mission, waits for planning and answers the id, title and task
  // count. Errors the model can act on come back as tool errors with a message.
  awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<CreateMissionArgs>(arguments);
    if (!args) co_return invalid_args(args.error());
    ControlState* w = world();
    if (w == nullptr) co_return world_unavailable();
    const ChatToolScope& s = scope();
    // The id and the name are both handed over with the scope, and an empty result ends the call,
    // so request.entity_id is always set from a resolved entity.
    const std::optional<std::string> entity_id = resolve_entity_id(*w, s, args->entity_id, args->entity_name);
    if (!entity_id) co_return tool_err("no entity to attach the mission to; create one first");

    std::optional<MissionLoopConfig> loop;
    // The definition of done alone switches the loop on. When it is missing or blank,
    // max_iterations, budget_usd and critic_director_id are ignored without an error, and the
    // mission gets no loop configuration.
    if (!blank(args->definition_of_done)) {
      // A budget is a spending cap: a negative or non-finite one would stop the loop at once or never.
      if (args->budget_usd && !(std::isfinite(*args->budget_usd) && *args->budget_usd >= 0)) {
        // Zero passes the check, while NaN, the infinities and negative amounts end here. A
        // missing budget is accepted and stays unset in the configuration.
        co_return tool_err("budget_usd must be a finite amount of zero or more");
      }
      MissionLoopConfig config;
      config.definitionOfDone = trimmed(*args->definition_of_done);
      // An out-of-range count is pulled into range, not refused: 0 becomes 1, 100 becomes 25, and
      // a missing value becomes 5.
      config.maxIterations =
          std::clamp(args->max_iterations.value_or(kDefaultIterations), uint32_t{1}, kMaxIterations);
      config.budgetUsd = args->budget_usd;
      if (!blank(args->critic_director_id)) config.criticDirectorId = trimmed(*args->critic_director_id);
      loop = std::move(config);
    }

    CreateMissionRequest request;
    request.entity_id = *entity_id;
    request.title = trimmed(args->title);
    request.goal = trimmed(args->goal);
    request.created_by = s.actor;
    request.source = "chat";
    request.loop_config = std::move(loop);
    auto created =
        co_await internal_create_mission(*w, services(), s.workspace_id, s.actor, std::move(request));
    // Nothing is planned for a mission that was not created; the error value is reported as an
    // HTTP status.
    if (!created) co_return tool_err(fmt::format("create_mission failed: HTTP {}", created.error()));

    // Holding its own shared_ptr keeps this configuration alive while the coroutine is suspended
    // in planning. Without any configuration, planning goes ahead as if it were enabled.
    const std::shared_ptr<const config::AppConfig> config = s.state.app_config;
    if (!config || config->starter_task_auto_queueing_enabled) {
      // A scope without a planner model passes an empty one.
      PlannerModel model = s.planner_model ? *s.planner_model : PlannerModel{};
      // Awaited so that planning is over before the tasks are counted below. No result is examined
      // here, so the answer still says ok when planning adds no tasks.
      co_await plan_and_attach_tasks(s.state.control_state, s.state.world_services, config, *created,
                                     std::move(model), mission_autorun_block_reason);
    }
    const std::string mission_id = created->id;
    // Counts the stored tasks that carry this mission's id, so the number reflects the world's
    // state and not a planner's claim. It is 0 when no task carries the id, for example after
    // planning was skipped and nothing else added one.
    const size_t planned = w->tasks.read([&](const std::vector<Task>& tasks) {
      return static_cast<size_t>(std::count_if(tasks.begin(), tasks.end(),
                                               [&](const Task& t) { return t.mission_id == mission_id; }));
    });

    Json out = Json::object();
    out["ok"] = true;
    out["id"] = created->id;
    out["title"] = created->title;
    out["tasks_created"] = planned;
    co_return tool_ok(out);
  }
};

}  // namespace

std::shared_ptr<const tools::Tool> make_create_mission_tool(const ChatToolScope& scope) {
  return std::make_shared<CreateMissionTool>(scope);
}

}  // namespace qv::gateway::chat
