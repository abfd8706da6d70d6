/*
 * Turns a mission into queued tasks and announces them. The entity's context is read first, then
 * the model is asked; without a usable plan a loop-enabled mission gets a waiting notice and no
 * tasks, while others get the template plan. Created tasks enter the shared list, their rows are
 * awaited, and only then come the feed events, the approval requests and the optional check for
 * what blocks an automatic run. The model call and the entity lookup are separate functions that
 * do not depend on the planning flow.
 */
#include "gateway/src/missions/mission_planning.hpp"

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "gateway/src/agent/model_call.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/task_approvals.hpp"
#include "gateway/src/world/task_reads.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& planner_log() {
  static const auto log = qv::logger("quorvessan_world::mission_planner");
  return log;
}

constexpr uint32_t kPlannerMaxTokens = 1200;
constexpr float kPlannerTemperature = 0.3F;
constexpr std::string_view kLoopWaitingDetail =
    "decision=waiting reason=planner_unavailable detail=No plan was invented; the drive beat will plan this "
    "mission when the model is reachable.";

// Reduces every way of getting no plan to none, so the caller has a single case to handle; the
// reason survives only in the log, and a missing model is not logged. The reference parameters
// must outlive the suspension, which holds because plan_and_attach_tasks awaits this directly
// while its own frame keeps them alive.
asio::awaitable<std::optional<std::vector<PlannedTask>>> plan_with_llm(const ControlState& world,
                                                                       const config::AppConfig* config,
                                                                       const Mission& mission,
                                                                       const MissionEntityContext& ctx,
                                                                       const PlannerModel& model) {
  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  std::string prompt = build_planner_prompt(mission.title, mission.goal, ctx.name, ctx.narrative);
  PlannerAnswer answer = co_await ask_planner_model(world, config, model, std::move(prompt),
                                                    kPlannerMaxTokens, kPlannerTemperature);
  switch (answer.kind) {
    case PlannerAnswer::Kind::NoModel:
      co_return std::nullopt;
    case PlannerAnswer::Kind::TimedOut:
      planner_log()->warn("mission planner timed out; using template fallback mission_id={} timeout_secs={}",
                          mission.id,
                          std::chrono::duration_cast<std::chrono::seconds>(model.timeout).count());
      co_return std::nullopt;
    case PlannerAnswer::Kind::Failed:
      planner_log()->warn("mission planner LLM failed; using template fallback mission_id={} error={}",
                          mission.id, answer.error);
      co_return std::nullopt;
    case PlannerAnswer::Kind::Answered:
      break;
  }
  const std::string& content = answer.content;
  // Checked before parsing so that a blank reply is logged differently from one that is not a task
  // array.
  if (trim_unicode(content).empty()) {
    planner_log()->warn("mission planner returned an empty reply; using template fallback mission_id={}",
                        mission.id);
    co_return std::nullopt;
  }
  auto plan = parse_planned_tasks(content);
  if (!plan) {
    planner_log()->warn(
        "mission planner reply did not parse as a task array; using template fallback mission_id={}",
        mission.id);
  }
  co_return plan;
}

}  // namespace

// Builds the task without storing it. The `executable` flag goes only into the metadata, while
// `requires_approval` becomes a field of the task. The description is written to both the result
// text and the metadata.
Task planned_mission_task(const PlannedTask& planned, const Mission& mission, const std::string& dept,
                          const std::string& planner, Timestamp planning_time) {
  Task t;
  t.id = new_uuid();
  t.title = planned.title;
  t.dept = dept;
  t.status = TaskStatus::Queued;
  t.tries = "0";
  t.progress = 0;
  t.entity_id = mission.entity_id;
  t.mission_id = mission.id;
  t.priority = mission.priority;
  t.requires_human_approval = planned.requires_approval;
  t.result =
      fmt::format("source=mission_creation_auto_queue\nreason=mission_plan\nplanner={}\ndescription={}",
                  planner, planned.description);
  // Template tasks carry their row's slug here; a model task without a kind gets the general one.
  t.task_kind = planned.task_kind ? *planned.task_kind : std::string("mission-plan");
  Json meta = Json::object();
  meta["planner"] = planner;
  meta["executable"] = planned.executable;
  meta["description"] = planned.description;
  t.metadata = std::move(meta);
  t.created_at = format_rfc3339(planning_time);
  // Days are counted as 86400 seconds each, so an offset of 2 is due exactly 172800 seconds after
  // created_at. Widening to 64 bits before multiplying keeps a large offset from wrapping in
  // 32-bit arithmetic.
  t.due_at = format_rfc3339(planning_time + std::chrono::seconds(int64_t{planned.due_offset_days} * 86400));
  return t;
}

// The shared pointers and the mission are taken by value so that the coroutine's frame owns them
// across each suspension, even if the caller has already returned.
asio::awaitable<void> plan_and_attach_tasks(std::shared_ptr<ControlState> world,
                                            std::shared_ptr<const WorldServices> services,
                                            std::shared_ptr<const config::AppConfig> config, Mission mission,
                                            PlannerModel model, AutorunBlockReason autorun_block_reason) {
  const WorldServices& svc = services_or_none(services);
  const MissionEntityContext ctx = mission_entity_context(*world, mission);

  std::optional<std::vector<PlannedTask>> plan =
      co_await plan_with_llm(*world, config.get(), mission, ctx, model);
  std::string planner = "llm";
  if (!plan) {
    // Must come before the template fallback: a loop-enabled mission given template tasks would no
    // longer be left unplanned for the drive beat.
    if (mission.loop_config) {
      planner_log()->warn(
          "mission planner unavailable for a loop-enabled mission; seeding nothing so the drive beat can "
          "plan it "
          "properly mission_id={}",
          mission.id);
      co_await push_mission_feed(*world, svc, OperatorFeedKind::GoalLoopDecision, mission,
                                 std::string(kLoopWaitingDetail));
      co_return;
    }
    plan = fallback_tasks(mission.title, mission.goal);
    planner = "fallback";
  }

  // Read once, after the model has answered, so that all tasks share one base time and the wait
  // for the model does not shorten their due dates.
  const Timestamp planning_time = system_clock()->now();
  std::vector<Task> created;
  created.reserve(plan->size());
  for (const auto& p : *plan)
    created.push_back(planned_mission_task(p, mission, ctx.dept, planner, planning_time));
  // Shown to others once their rows answer; the plan stands, its rows refused or not (keep_new_tasks).
  std::vector<HeldMaking<Task>> making;
  // Each task is added and marked as pending within the same write, so no reader of the list can
  // come between the two steps.
  world->tasks.write_noted([&](std::vector<Task>& tasks, ListEdits&) {
    for (const Task& t : created) {
      tasks.push_back(t);
      making.push_back(hold_making(world->pending_tasks, t));
    }
  });
  planner_log()->info("mission plan attached mission_id={} planner={} task_count={}", mission.id, planner,
                      created.size());

  co_await keep_new_tasks(*world, svc, making);
  for (const auto& t : created) {
    co_await push_operator_feed(*world, svc, OperatorFeedKind::TaskCreated, t, std::nullopt);
  }
  // Work that waits for the user is put in front of them, or it would wait unseen for ever.
  co_await request_task_approvals(*world, svc, mission, created, "mission-planner");

  if (!autorun_block_reason) co_return;
  // Read again from the world instead of reusing `created`, because the awaits above let other
  // work change these tasks, and the mission may have more tasks than those planned here.
  const std::vector<Task> own = tasks_of_mission(*world, mission.id);
  const config::AppConfig defaults{};
  // Without a configuration the check runs against default settings; `defaults` lives in the
  // frame, so the reference remains valid.
  const config::AppConfig& effective = config ? *config : defaults;
  std::optional<std::string> blockers = autorun_block_reason(effective, *world, mission, own);
  if (!blockers) co_return;
  co_await push_mission_feed(
      *world, svc, OperatorFeedKind::MissionStalled, mission,
      fmt::format("reason=autorun_blocked\naction=mission_create\nblockers={}\nstarter_task_count={}",
                  *blockers, created.size()));
}

// Copies what planning needs out of the entity list, so nothing points into the list during the
// model call. When no entity matches, the name falls back to the entity id, the narrative stays
// none and the department keeps its default; an empty department on a matching entity also leaves
// that default.
MissionEntityContext mission_entity_context(const ControlState& world, const Mission& mission) {
  return world.entities.read([&](const std::vector<Entity>& entities) {
    MissionEntityContext ctx;
    ctx.name = mission.entity_id;
    for (const auto& e : entities) {
      if (e.id != mission.entity_id) continue;
      ctx.name = e.name;
      if (!e.dept.empty()) ctx.dept = e.dept;
      ctx.narrative = entity_narrative_snippet(e);
      break;
    }
    return ctx;
  });
}

// Sends the prompt as a single user message, without streaming, and reports the outcome as a kind
// instead of throwing for an ordinary failure. Without a configuration, resolver, client or
// provider it returns the default answer before any request is made.
asio::awaitable<PlannerAnswer> ask_planner_model(const ControlState& world, const config::AppConfig* config,
                                                 const PlannerModel& model, std::string prompt,
                                                 uint32_t max_tokens, float temperature) {
  PlannerAnswer out;
  if (!config || !model.resolve) co_return out;
  std::optional<PlannerClient> client = model.resolve(world, *config);
  if (!client || !client->provider) co_return out;
  llm::CompletionRequest request;
  request.model = client->model;
  request.messages.push_back(
      llm::ChatMessage{llm::ChatRole::User, std::move(prompt), std::nullopt, std::nullopt});
  request.max_tokens = max_tokens;
  request.temperature = temperature;
  request.stream = false;
  auto answer = co_await complete_within(client->provider, std::move(request), model.timeout);
  // Two layers are unpacked: an empty outer value means the time limit passed, and an inner error
  // means the provider failed in time.
  if (!answer) {
    out.kind = PlannerAnswer::Kind::TimedOut;
  } else if (!*answer) {
    out.kind = PlannerAnswer::Kind::Failed;
    out.error = answer->error().joined();
  } else {
    out.kind = PlannerAnswer::Kind::Answered;
    // A reply without content counts as answered with empty text, so each caller must check for
    // that, as plan_with_llm does.
    out.content = (*answer)->content.value_or("");
  }
  co_return out;
}

}  // namespace qv::gateway
