// The planning run of a new mission over a hand-built world and a scripted model: the model's plan
// becomes queued tasks written through and announced in order; without a usable plan the template
// plan is marked "fallback", and a goal-loop mission gets nothing but a waiting decision; blockers
// of the new tasks are reported once.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/src/missions/mission_planning.hpp"
#include "testing/run_coro.hpp"
#include "testing/scripted_provider.hpp"

namespace qv::gateway {
namespace {

llm::CompletionResponse reply(std::string content) {
  llm::CompletionResponse r;
  r.content = std::move(content);
  return r;
}

Mission mission(bool loop) {
  Mission m;
  m.id = "m-1";
  m.entity_id = "e-1";
  m.title = "Ship the API";
  m.goal = "A public API";
  m.priority = "HIGH";
  // The loop config makes this a goal-loop mission: done text "done", a cap of 3 iterations and no
  // budget. Without it the same mission gets the template plan when the model gives nothing
  // usable.
  if (loop) m.loop_config = MissionLoopConfig{"done", 3, std::nullopt, std::nullopt};
  return m;
}

// What one run left behind, copied out of the world so that a test can inspect it after the world
// is gone. The requests stay empty both when no model resolved and when the planner never called
// the one it had.
struct PlanRun {
  std::vector<Task> tasks;
  std::vector<OperatorFeedEvent> feed;
  std::vector<llm::CompletionRequest> requests;
  std::vector<ApprovalRequest> approvals;
};

// One planning run with `script` as the model's answers (none: no model resolves) and the given
// blockers answer.
PlanRun plan(std::optional<std::vector<Result<llm::CompletionResponse>>> script, bool loop,
             std::optional<std::string> blockers = std::nullopt, bool with_config = true,
             std::optional<AutomationMode> mode = std::nullopt) {
  auto world = std::make_shared<ControlState>();
  world->entities.write([&](std::vector<Entity>& v) {
    Entity e;
    e.id = "e-1";
    e.name = "Acme";
    e.dept = "Engineering";
    // No mode leaves entity_runtime unset, which is a case of its own and not the same as any
    // mode: executable tasks planned by the model then need the user's approval.
    if (mode) {
      e.entity_runtime = EntityRuntimeConfig{};
      e.entity_runtime->automation_mode = *mode;
    }
    v = {e};
  });
  // An absent script and a failing one differ: nullopt gives a null provider, so resolve returns
  // nothing, while a script holding an error gives a real provider whose call fails.
  auto provider = script ? std::make_shared<test::ScriptedProvider>(std::move(*script)) : nullptr;
  PlannerModel model;
  // The provider is captured by value, so the resolver and this function share one object and the
  // requests recorded during the run can be read from it afterwards.
  model.resolve = [provider](const ControlState&, const config::AppConfig&) -> std::optional<PlannerClient> {
    if (!provider) return std::nullopt;
    return PlannerClient{provider, "planner-model"};
  };
  size_t block_checks = 0;
  AutorunBlockReason autorun = [&](const config::AppConfig&, const ControlState&, const Mission&,
                                   const std::vector<Task>&) {
    ++block_checks;
    return blockers;
  };
  auto config = with_config ? std::make_shared<const config::AppConfig>() : nullptr;
  // The coroutine lambda is invoked in place and reads its captures through the closure, which
  // lives until this full expression ends. Because run_coro returns only with the result, closure
  // and locals outlast the run; storing the awaitable for later would leave it with dangling
  // captures.
  test::run_coro([&]() -> boost::asio::awaitable<bool> {
    co_await plan_and_attach_tasks(world, nullptr, config, mission(loop), model, autorun);
    co_return true;
  }());
  PlanRun out{world->tasks.copy(), world->operator_feed.unlocked(), {}, world->approvals.copy()};
  if (provider) out.requests = provider->requests();
  return out;
}

TEST(MissionPlanning, ModelPlanBecomesQueuedTasksInOrder) {
  // The answer is awkward on purpose of the checks below: prose and a fence surround the array,
  // the first title is padded, and the second item says "name" and "needsApproval" where others
  // say "title" and "requires_approval".
  const std::string answer =
      "Here you go:\n```json\n[{\"title\":\" Write the schema "
      "\",\"description\":\"tables\",\"due_offset_days\":2,"
      "\"executable\":true},{\"name\":\"Email the "
      "pilot\",\"needsApproval\":true,\"task_kind\":\"outreach\"}]\n```";
  PlanRun r = plan(std::vector<Result<llm::CompletionResponse>>{reply(answer)}, false);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0].model, "planner-model");
  EXPECT_EQ(r.requests[0].max_tokens, 1200u);
  ASSERT_EQ(r.requests[0].messages.size(), 1u);
  EXPECT_NE(r.requests[0].messages[0].content.find("You are the mission planner for Acme."),
            std::string::npos);

  ASSERT_EQ(r.tasks.size(), 2u);
  const Task& first = r.tasks[0];
  // Both optionals are dereferenced further down, so a missing one has to end the test here.
  ASSERT_TRUE(first.metadata && first.due_at);
  EXPECT_EQ(first.title, "Write the schema");
  EXPECT_EQ(first.status, TaskStatus::Queued);
  EXPECT_EQ(first.dept, "Engineering");
  EXPECT_EQ(first.priority, "HIGH");
  EXPECT_EQ(first.mission_id, "m-1");
  EXPECT_EQ(first.task_kind, "mission-plan");
  EXPECT_EQ(first.result,
            "source=mission_creation_auto_queue\nreason=mission_plan\nplanner=llm\ndescription=tables");
  // Comparing the dumped text fixes the order of the keys as well as their values, and shows that
  // due_offset_days is not carried into the metadata.
  EXPECT_EQ(first.metadata->dump(), R"({"planner":"llm","executable":true,"description":"tables"})");
  const auto due = parse_rfc3339(*first.due_at);
  const auto created = parse_rfc3339(first.created_at);
  ASSERT_TRUE(due && created) << *first.due_at << " " << first.created_at;
  // The offset of 2 days must come out as exactly 48 hours, so the due time has to be counted from
  // the task's own creation stamp and not from a second clock reading.
  EXPECT_EQ(*due - *created, std::chrono::hours(48));
  EXPECT_EQ(r.tasks[1].task_kind, "outreach");
  EXPECT_TRUE(r.tasks[1].requires_human_approval);
  // The second item gives no offset, which counts as zero days: it is due at the moment it is
  // created.
  EXPECT_EQ(r.tasks[1].due_at, r.tasks[1].created_at);

  // Both wait for the user (the coding-agent task because a model made it up for an entity without
  // runtime settings), so each is put to them after the tasks are announced.
  ASSERT_EQ(r.feed.size(), 4u);
  EXPECT_EQ(r.feed[0].kind, OperatorFeedKind::TaskCreated);
  EXPECT_EQ(r.feed[0].taskId, first.id);
  EXPECT_EQ(r.feed[1].taskId, r.tasks[1].id);
  ASSERT_EQ(r.approvals.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Approval events follow all task events and keep the task order, so with two tasks the
    // approval for task i sits at index 2 + i.
    EXPECT_EQ(r.feed[2 + i].kind, OperatorFeedKind::ApprovalRequestCreated);
    EXPECT_EQ(r.feed[2 + i].approvalId, r.approvals[i].id);
    EXPECT_EQ(r.feed[2 + i].title, "Approval: " + r.tasks[i].title + " (" + r.approvals[i].id + ")");
    EXPECT_EQ(r.approvals[i].taskId, r.tasks[i].id);
    EXPECT_EQ(r.approvals[i].entityId, "e-1");
    EXPECT_EQ(r.approvals[i].createdBy, "mission-planner");
    EXPECT_EQ(r.approvals[i].status, ApprovalStatus::Pending);
  }
}

// Which planned tasks are put to the user, by the entity's automation mode.
TEST(MissionPlanning, ApprovalRequestsByCase) {
  const std::string answer =
      R"([{"title":"Code it","executable":true},{"title":"Think it over"},{"title":"Post it","requires_approval":true}])";
  // The expected list holds task titles in plan order. "Think it over" is neither executable nor
  // marked for approval, so it appears in no row.
  struct Case {
    const char* name;
    std::optional<AutomationMode> mode;
    bool model_answers;  // else the template plan, whose tasks are not executable
    std::vector<std::string> asked;
  };
  // Auto-run lifts the approval for "Code it", which is merely executable, but not for "Post it",
  // which asks for approval itself. In the last row the model fails, and the template tasks need
  // no approval even without runtime settings.
  const std::vector<Case> cases = {
      {"no runtime settings, model plan", std::nullopt, true, {"Code it", "Post it"}},
      {"auto-run entity, model plan", AutomationMode::AutoRun, true, {"Post it"}},
      {"suggest entity, model plan", AutomationMode::Suggest, true, {"Code it", "Post it"}},
      {"manual entity, model plan", AutomationMode::Manual, true, {"Code it", "Post it"}},
      {"no runtime settings, template plan", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<Result<llm::CompletionResponse>> script;
    script.push_back(c.model_answers ? Result<llm::CompletionResponse>(reply(answer))
                                     : Result<llm::CompletionResponse>(fail("model down")));
    PlanRun r = plan(std::move(script), false, std::nullopt, true, c.mode);
    std::vector<std::string> asked;
    for (const auto& a : r.approvals) asked.push_back(a.action);
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(MissionPlanning, WithoutAUsablePlan) {
  struct Case {
    std::string name;
    std::optional<std::vector<Result<llm::CompletionResponse>>> script;
    bool with_config;
  };
  // Each case removes the plan at a different step: no configuration, no client, a failed call, a
  // blank reply, and an item whose title is empty once trimmed. The outcome must be the same for
  // all of them.
  std::vector<Case> cases;
  cases.push_back({"no configuration", std::vector<Result<llm::CompletionResponse>>{reply("[]")}, false});
  cases.push_back({"no model", std::nullopt, true});
  cases.push_back({"model error", std::vector<Result<llm::CompletionResponse>>{fail("boom")}, true});
  cases.push_back({"blank reply", std::vector<Result<llm::CompletionResponse>>{reply("  ")}, true});
  cases.push_back(
      {"untitled", std::vector<Result<llm::CompletionResponse>>{reply(R"([{"title":" "}])")}, true});
  for (const auto& c : cases) {
    // plan takes the script by value and moves from its own copy, so the goal-loop run below
    // starts with the same unused answers.
    PlanRun plain = plan(c.script, false, std::nullopt, c.with_config);
    // Without this check an empty task list would pass the loop below without testing anything.
    ASSERT_FALSE(plain.tasks.empty()) << c.name;
    for (const auto& t : plain.tasks) {
      ASSERT_TRUE(t.metadata) << c.name;
      EXPECT_EQ((*t.metadata)["planner"], "fallback") << c.name;
    }
    // One event per task leaves no room for approval requests or a stall report.
    EXPECT_EQ(plain.feed.size(), plain.tasks.size()) << c.name;

    PlanRun loop = plan(c.script, true, std::nullopt, c.with_config);
    EXPECT_TRUE(loop.tasks.empty()) << c.name;
    ASSERT_EQ(loop.feed.size(), 1u) << c.name;
    EXPECT_EQ(loop.feed[0].kind, OperatorFeedKind::GoalLoopDecision);
    EXPECT_EQ(loop.feed[0].missionId, "m-1");
  }
  // Without a configuration the model is never asked.
  PlanRun unasked = plan(std::vector<Result<llm::CompletionResponse>>{reply(R"([{"title":"x"}])")}, false,
                         std::nullopt, false);
  // The script held a good plan and a provider existed, so the empty request list can only come
  // from the missing configuration.
  EXPECT_TRUE(unasked.requests.empty());
}

// Answers a good plan, but only after a second.
class SlowProvider : public llm::LlmProvider {
 public:
  boost::asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    // The timer runs on the coroutine's own executor, so the wait suspends instead of blocking the
    // thread and the planner's timeout can fire meanwhile.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return reply(R"([{"title":"late"}])");
  }
  boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> stream_complete(
      llm::CompletionRequest) override {
    co_return fail("not streamed");
  }
  std::string provider_name() const override { return "slow"; }
};

TEST(MissionPlanning, ASlowModelIsNotWaitedFor) {
  auto world = std::make_shared<ControlState>();
  PlannerModel model;
  model.resolve = [](const ControlState&, const config::AppConfig&) -> std::optional<PlannerClient> {
    return PlannerClient{std::make_shared<SlowProvider>(), "slow-model"};
  };
  // The limit of 20 ms is far below the provider's one second, so the timeout wins by a wide
  // margin even on a busy machine.
  model.timeout = std::chrono::milliseconds(20);
  test::run_coro([&]() -> boost::asio::awaitable<bool> {
    co_await plan_and_attach_tasks(world, nullptr, std::make_shared<const config::AppConfig>(),
                                   mission(false), model, nullptr);
    co_return true;
  }());
  const std::vector<Task> tasks = world->tasks.copy();
  ASSERT_FALSE(tasks.empty());
  for (const auto& t : tasks) {
    ASSERT_TRUE(t.metadata);
    // The "fallback" mark shows that the template plan was used and the "late" answer never
    // reached the world.
    EXPECT_EQ((*t.metadata)["planner"], "fallback");
  }
}

TEST(MissionPlanning, BlockersAreReportedOnceAfterTheTasks) {
  PlanRun r = plan(
      std::vector<Result<llm::CompletionResponse>>{reply(R"([{"title":"a"},{"title":"b"},{"title":"c"}])")},
      false, "director_has_no_agents,task_requires_human_approval");
  // None of the three tasks is executable or needs approval, so the feed holds three creation
  // events and then the single stall report at index 3.
  ASSERT_EQ(r.feed.size(), 4u);
  EXPECT_EQ(r.feed[3].kind, OperatorFeedKind::MissionStalled);
  EXPECT_EQ(r.feed[3].detail,
            "reason=autorun_blocked\naction=mission_create\nblockers=director_has_no_agents,task_requires_"
            "human_approval"
            "\nstarter_task_count=3");
}

}  // namespace
}  // namespace qv::gateway
