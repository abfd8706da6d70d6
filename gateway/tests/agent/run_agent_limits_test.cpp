// The in-process run of a task, continued: the turn cap, refused contexts and early errors, manual
// entities, local tools by host rule, memories in the system text, many runs at once, interpretation
// tasks and empty answers (the world and fakes of run_agent_support.hpp).

#include "gateway/tests/agent/run_agent_support.hpp"

namespace qv::gateway {
namespace {

using namespace run_agent_test;

// Ten tool calls are scripted against a cap of three, so the cap ends the loop and not an
// exhausted script. The run then answers with the error text, prefixed with the tier and the
// model, and leaves the task InProgress.
TEST_F(RunAgentTest, TurnCapEndsARunawayToolLoop) {
  // `config_` points to a const config, so the test edits a copy and hands that to the
  // environment.
  auto config = std::make_shared<config::AppConfig>(*config_);
  config->agent_max_tool_turns = 3;
  env_.config = config;
  for (int i = 0; i < 10; ++i)
    primary_->push(ScriptedProvider::calls({call("c" + std::to_string(i), "noop")}));

  const auto r = run();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "operator [p-model] tool loop cap reached (3 model calls)");
  EXPECT_EQ(primary_->requests().size(), 3u);
  // The third answer's tool call is still carried out before the cap ends the run: three model
  // calls, three tool calls. The list belongs to the last registry built, so the count also shows
  // that one registry served the whole run.
  EXPECT_EQ(noop_calls_->size(), 3u);
  EXPECT_EQ(world_task().status, TaskStatus::InProgress);
}

// The entity admits "Growth", which is the group's name in the fixture, while the agent carries
// the id "g1". The refusal shows that groups are matched by id.
TEST_F(RunAgentTest, RefusedContextAndEarlyErrors) {
  Entity e = test_support::entity("e1");
  e.allowed_agent_groups = {"Growth"};  // the agent's group id is "g1"
  world_->entities.write([&](auto& l) { l = {e}; });
  set_task([](Task& t) { t.entity_id = "e1"; });
  const auto r = result_of(run());
  // A policy refusal is a result with an outcome, unlike the lookups further down, which answer
  // plain error texts.
  EXPECT_EQ(r, (AgentRunResult{std::string("agent group 'g1' is not allowed for entity 'e1'"),
                               TaskOutcome::BlockedByPolicy}));
  // The refusal is recorded once, as a denied event in the entity's scope, and it comes before any
  // model request.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].outcome, ActionOutcome::Denied);
  EXPECT_EQ(events()[0].scopeType, ScopeType::Entity);
  EXPECT_TRUE(primary_->requests().empty());

  EXPECT_EQ(std::get<std::string>(run_coro(run_agent(env_, "nope"))), "task not found: nope");
  // The task still names the refusing entity "e1" here, yet the answer is about the agent: the
  // agent is looked up before the entity's groups are checked.
  set_task([](Task& t) { t.assigned_agent_id = "ghost"; });
  EXPECT_EQ(std::get<std::string>(run()), "agent not found: ghost");
  set_task([](Task& t) { t.assigned_agent_id.reset(); });
  EXPECT_EQ(std::get<std::string>(run()), "task t1 has no assigned agent");
}

// An entity in manual mode still gets its model call, but without tools. The scripted answer holds
// an unfilled placeholder and a promise to write later, so the run ends in NeedsReview instead of
// Completed.
TEST_F(RunAgentTest, ManualEntityGetsNoToolsAndFlaggedOutputNeedsReview) {
  Entity e = test_support::entity("e1");
  e.entity_runtime.emplace();
  e.entity_runtime->automation_mode = AutomationMode::Manual;
  world_->entities.write([&](auto& l) { l = {e}; });
  set_task([](Task& t) {
    t.entity_id = "e1";
    t.metadata = Json{{"a", 1}};
  });
  primary_->push(ScriptedProvider::text("Dear <insert name>, we will write this later"));
  const auto r = result_of(run());
  EXPECT_EQ(r.outcome, TaskOutcome::NeedsReview);
  // The tool list is absent from the request altogether, not present and empty.
  EXPECT_FALSE(primary_->requests().front().tools);
  const Task t = world_task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.outcome, TaskOutcome::NeedsReview);
  EXPECT_NE(t.result.value_or("").find("Verification flagged this output for review"), std::string::npos);
  // The verification record is merged into the task's metadata; keys that were there before the
  // run must survive.
  EXPECT_EQ((*t.metadata)["a"], 1);
  EXPECT_EQ((*t.metadata)["verification"]["status"], "needs_review");
}

TEST_F(RunAgentTest, LocalToolsOnlyForWorkspacesTheHostRuleAdmits) {
  env_.tool_registry = nullptr;  // the real scoped tools, in the entity's folder
  // The fixture owns this pool, so the raw pointer stays valid through every run of the test.
  env_.tool_services.files = &pools_.io();
  const std::string project = (home_.dir() / "project").string();
  std::filesystem::create_directories(project);
  // `allowed` and `run_roots` fill the two [host] settings, `folder` becomes the entity's
  // workspace root, and `local_tools` says whether the model should be offered both the shell and
  // the filesystem tool.
  struct Case {
    const char* name;
    std::string owner;
    std::vector<std::string> allowed;
    std::vector<std::string> run_roots;
    std::string folder;
    bool local_tools;
  };
  // The "acme" rows show that another workspace needs both settings: the approved folder alone
  // gives no tools, the name alone gives none, and the two together do. The "default" rows need
  // neither setting, but are still refused the home folder itself, a hidden folder in it and a
  // folder that does not exist.
  const std::vector<Case> cases = {
      {"the operator's entity", "default", {}, {}, project, true},
      {"the operator's entity in the home folder itself", "default", {}, {}, home_.dir().string(), false},
      {"the operator's entity in a hidden folder of the home", "default", {}, {}, "~/.ssh", false},
      {"another workspace's entity", "acme", {}, {project}, project, false},
      {"a workspace named in [host], in a folder approved for it",
       "acme",
       {"acme"},
       {project},
       project,
       true},
      {"a workspace named in [host], in a folder nobody approved", "acme", {"acme"}, {}, project, false},
      {"the operator's entity in a folder not made yet", "default", {}, {}, project + "/later", false},
  };
  for (const auto& c : cases) {
    Entity e = test_support::entity("e1");
    e.owner = c.owner;
    e.default_workspace_root = c.folder;
    world_->entities.write([&](auto& l) { l = {e}; });
    // The previous case completed this same task, so it is put back in progress before the next
    // run.
    set_task([](Task& t) {
      t.entity_id = "e1";
      t.status = TaskStatus::InProgress;
    });
    auto config = std::make_shared<config::AppConfig>(*config_);
    config->host.allowed_workspaces = c.allowed;
    config->host.run_roots = c.run_roots;
    env_.config = config;
    // The provider keeps its requests across all cases, so each case checks for one more than
    // before instead of a fixed number.
    const size_t before = primary_->requests().size();
    primary_->push(ScriptedProvider::text("Here is the finished market summary with three findings."));
    result_of(run());

    const auto reqs = primary_->requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    std::vector<std::string> names;
    // A request without a tool list counts as one offering no tools, which is what the refused
    // cases expect.
    for (const auto& d : reqs.back().tools.value_or(std::vector<llm::ToolDefinition>{}))
      names.push_back(d.name);
    const bool has_shell = std::find(names.begin(), names.end(), "shell") != names.end();
    const bool has_files = std::find(names.begin(), names.end(), "filesystem") != names.end();
    EXPECT_EQ(has_shell, c.local_tools) << c.name;
    EXPECT_EQ(has_files, c.local_tools) << c.name;
  }
}

// Notes are stored under keys that carry the entity's id. The run for "e1" must show its short and
// long notes under separate headings and leave out the note stored for "e2".
TEST_F(RunAgentTest, EntityMemoriesAndNarrativeReachTheSystemText) {
  auto store = run_coro(memory::SqlMemoryStore::open(db_));
  ASSERT_TRUE(store) << store.error().joined();
  ASSERT_TRUE(run_coro((*store)->save_memory("entity_mem:e1:short", "prefers short posts", std::nullopt)));
  ASSERT_TRUE(run_coro((*store)->save_memory("entity_mem:e1:long", "founded in 2019", std::nullopt)));
  ASSERT_TRUE(run_coro((*store)->save_memory("entity_mem:e2:short", "someone else's note", std::nullopt)));
  env_.memory = *store;
  Entity e = test_support::entity("e1");
  // The spaces around the goal are deliberate: the system text must end in "Goals: grow", trimmed.
  e.goals = " grow ";
  world_->entities.write([&](auto& l) { l = {e}; });
  set_task([](Task& t) { t.entity_id = "e1"; });
  primary_->push(ScriptedProvider::text("A complete answer that uses the entity's memories well."));

  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
  const std::string system = primary_->requests().front().messages.front().content;
  EXPECT_NE(system.find("[Entity memory context — stay consistent with these notes]:\nprefers short posts"),
            std::string::npos)
      << system;
  EXPECT_NE(system.find("[Entity long-term memory — durable facts]:\nfounded in 2019"), std::string::npos);
  EXPECT_EQ(system.find("someone else"), std::string::npos);
  // Checking the end of the text also fixes the order: the narrative comes after both memory
  // sections.
  EXPECT_TRUE(
      system.ends_with("[Entity narrative — long-term purpose; bias work toward these]:\nGoals: grow"));
}

// Eight runs on four threads share one world, one environment and one scripted provider. The
// scripted answers are identical, so it does not matter which run takes which.
TEST_F(RunAgentTest, RunsOfDifferentTasksShareTheWorldOnManyThreads) {
  constexpr int kRuns = 8;
  world_->tasks.write([](auto& l) {
    l.clear();
    for (int i = 0; i < kRuns; ++i) {
      Task t = test_support::task("t" + std::to_string(i), TaskStatus::InProgress);
      t.assigned_agent_id = "a1";
      l.push_back(t);
    }
  });
  for (int i = 0; i < kRuns; ++i)
    primary_->push(ScriptedProvider::text("A complete answer from one of many runs."));
  std::atomic<int> completed{0};
  std::vector<asio::awaitable<void>> runs;
  for (int i = 0; i < kRuns; ++i) {
    // The lambda captures nothing and takes what it needs as parameters, because the closure is
    // gone before the coroutine resumes. The id is copied into the coroutine's frame; the
    // environment and the counter are references to objects that outlive the runs.
    runs.push_back(
        [](const AgentRunEnvironment& env, std::string id, std::atomic<int>& done) -> asio::awaitable<void> {
          auto r = co_await run_agent(env, id);
          if (auto* ok = std::get_if<AgentRunResult>(&r); ok && ok->outcome == TaskOutcome::Completed) ++done;
        }(env_, "t" + std::to_string(i), completed));
  }
  test_support::run_concurrently(std::move(runs), 4);
  EXPECT_EQ(completed.load(), kRuns);
  for (const auto& t : world_->tasks.copy()) EXPECT_EQ(t.status, TaskStatus::Completed) << t.id;
  // Each run records its context decision and one model call, so 8 runs give 16 events, and as
  // many rows in the database.
  EXPECT_EQ(events().size(), 2u * kRuns);
  EXPECT_EQ(event_rows().size(), 2u * kRuns);
}

// The model's answer is fenced JSON with three of the six keys. The run strips the fence and
// stores the brief in its own layout, not the raw answer.
TEST_F(RunAgentTest, InterpretationTaskIsSentWithoutToolsAndStoresTheBrief) {
  set_task([](Task& t) { t.task_kind = "prompt-interpretation"; });
  primary_->push(
      ScriptedProvider::text("```json\n{\"goal\":\"ship\",\"constraints\":\"\",\"urgency\":\"high\"}\n```"));
  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
  const auto request = primary_->requests().front();
  EXPECT_FALSE(request.tools);
  ASSERT_GE(request.messages.size(), 2u);
  EXPECT_TRUE(request.messages[0].content.starts_with(interpreter::build_interpretation_system_prompt()));
  // The expected prompt is built after the run, from a task whose status and result have changed,
  // so this holds only while the prompt does not depend on what the run writes.
  EXPECT_EQ(request.messages[1].content,
            interpreter::build_interpretation_user_prompt(world_task(), std::nullopt));
  // The stored brief is the whole six-key form, missing keys written as empty texts.
  EXPECT_EQ(
      world_task().result,
      "{\n  \"entity\": \"\",\n  \"task_kind\": \"\",\n  \"goal\": \"ship\",\n  \"constraints\": \"\",\n"
      "  \"suggested_worker\": \"\",\n  \"urgency\": \"high\"\n}");

  // The second run reuses the task with an answer that cannot be parsed. That is no error of the
  // run: the task goes to review with the parse failure as its result.
  set_task([](Task& t) { t.status = TaskStatus::InProgress; });
  primary_->push(ScriptedProvider::text("not json"));
  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::NeedsReview);
  EXPECT_TRUE(
      world_task().result.value_or("").starts_with("Interpretation failed: invalid interpretation JSON: "));
}

TEST_F(RunAgentTest, AnAnswerWithoutContentCompletesWithAPlaceholderText) {
  // The fixture passes no value for this variable; here it is set to "off" so that the placeholder
  // text is not judged as an answer. A verification status of "pass" is written all the same.
  qv::test::ScopedEnv off("QUORVESSAN_WORLD_TASK_VERIFICATION", "off");
  // Only the model name is filled in: with neither text nor tool calls, this one response ends the
  // loop.
  llm::CompletionResponse empty;
  empty.model = "p-model";
  primary_->push(empty);
  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
  const Task t = world_task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.result, "[No content returned]");
  EXPECT_EQ((*t.metadata)["verification"]["status"], "pass");
}

}  // namespace
}  // namespace qv::gateway
