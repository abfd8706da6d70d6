// The in-process run of a task against a real world: the task, agent and entity lists of a
// ControlState, action events and the task's row written to a SQLite file, scripted model adapters
// chosen through the real adapter choice, and small tools standing in for the host tools.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <mutex>

#include "common/blocking_pools.hpp"
#include "gateway/src/agent/prompt_interpreter.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/agent/run_agent.hpp"
#include "gateway/src/api/actions_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/hydration_test_support.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;
using qv::test::ScriptedProvider;
using RunAnswer = std::variant<AgentRunResult, std::string>;

// Every adapter kind answers through the provider registered for its base URL.
class ForwardingProvider final : public llm::LlmProvider {
 public:
  explicit ForwardingProvider(std::shared_ptr<llm::LlmProvider> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest req) override {
    co_return co_await inner_->complete(std::move(req));
  }
  std::string provider_name() const override { return "forwarding"; }

 private:
  std::shared_ptr<llm::LlmProvider> inner_;
};

class FakeAdapters final : public LlmAdapterFactory {
 public:
  std::map<std::string, std::shared_ptr<llm::LlmProvider>> by_url;
  bool program_on_path(std::string_view) const override { return false; }
  std::unique_ptr<llm::LlmProvider> ollama(std::string url) const override { return make(url); }
  std::unique_ptr<llm::LlmProvider> google(std::string, std::string url) const override { return make(url); }
  std::unique_ptr<llm::LlmProvider> anthropic(std::string, std::string url) const override { return make(url); }
  std::unique_ptr<llm::LlmProvider> openai(std::string, std::string url) const override { return make(url); }
  std::unique_ptr<llm::LlmProvider> claude_code() const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> codex() const override { return nullptr; }

 private:
  std::unique_ptr<llm::LlmProvider> make(const std::string& url) const {
    auto it = by_url.find(url);
    EXPECT_NE(it, by_url.end()) << "no provider for " << url;
    return std::make_unique<ForwardingProvider>(it == by_url.end() ? std::make_shared<ScriptedProvider>() : it->second);
  }
};

// Runs `before` and then answers from the script: a user acting while the model call is pending.
class HookedProvider final : public llm::LlmProvider {
 public:
  HookedProvider(std::shared_ptr<ScriptedProvider> script, std::function<void()> before)
      : script_(std::move(script)), before_(std::move(before)) {}
  asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest req) override {
    before_();
    co_return co_await script_->complete(std::move(req));
  }
  std::string provider_name() const override { return "hooked"; }

 private:
  std::shared_ptr<ScriptedProvider> script_;
  std::function<void()> before_;
};

// Answers only after `delay`, far past the run's limit in these tests.
class SlowProvider final : public llm::LlmProvider {
 public:
  explicit SlowProvider(std::chrono::milliseconds delay) : delay_(delay) {}
  asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    asio::steady_timer t(co_await asio::this_coro::executor, delay_);
    co_await t.async_wait(asio::use_awaitable);
    co_return ScriptedProvider::text("too late, this answer must never be used");
  }
  std::string provider_name() const override { return "slow"; }

 private:
  std::chrono::milliseconds delay_;
};

// A tool answering a fixed result, counting its calls and keeping the arguments it was given.
class FixedTool final : public tools::Tool {
 public:
  FixedTool(std::string name, tools::ToolResult answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool"; }
  Json parameters_schema() const override { return Json::object(); }
  asio::awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    calls->push_back(std::move(arguments));
    co_return answer_;
  }
  std::shared_ptr<std::vector<Json>> calls = std::make_shared<std::vector<Json>>();

 private:
  std::string name_;
  tools::ToolResult answer_;
};

ToolCall call(std::string id, std::string name, Json args = Json::object()) { return ToolCall{id, name, args}; }

constexpr const char* kPrimaryUrl = "http://primary.invalid/v1";
constexpr const char* kBackupUrl = "http://backup.invalid/v1";

class RunAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = memory::open_database("file://" + (home_.dir() / "db").string(), pools_.io());
    ASSERT_TRUE(opened) << opened.error().joined();
    db_ = *opened;
    auto feed = std::make_shared<FeedStore>(db_);
    task_store_ = std::make_shared<TaskStore>(db_);
    ASSERT_TRUE(run_coro(feed->init_schema()));
    ASSERT_TRUE(run_coro(task_store_->init_schema()));
    auto services = std::make_shared<WorldServices>();
    services->feed = feed;
    services->tasks = task_store_;

    world_ = std::make_shared<ControlState>();
    world_->llm_mode.write([](std::string& m) { m = "balance"; });
    world_->agent_groups.write([](auto& l) { l = {AgentGroup{"g1", "Growth", "", "grows things"}}; });
    world_->agents.write([](auto& l) {
      l = {Agent{"a1", "g1", "Ada", "writer", "creative", "", "", "write well", "profile"}};
    });
    Task t = test_support::task("t1", TaskStatus::InProgress);
    t.assigned_agent_id = "a1";
    world_->tasks.write([&](auto& l) { l = {t}; });

    auto config = std::make_shared<config::AppConfig>();
    config->llm_provider = "primary";
    config->llm_providers = {{"primary", {kPrimaryUrl, "PRIMARY_KEY"}}, {"backup", {kBackupUrl, "BACKUP_KEY"}}};
    config->model_tiers = {{"operator", {"primary", "p-model", std::nullopt}},
                           {"reserve", {"backup", "b-model", std::nullopt}}};
    config->task_kinds = {{"research", {.fallback_tiers = std::vector<std::string>{"reserve"}}}};
    config_ = config;

    primary_ = std::make_shared<ScriptedProvider>();
    backup_ = std::make_shared<ScriptedProvider>();
    adapters_ = std::make_shared<FakeAdapters>();
    adapters_->by_url = {{kPrimaryUrl, primary_}, {kBackupUrl, backup_}};

    env_.world = world_;
    env_.config = config_;
    env_.services = services;
    env_.adapters = adapters_;
    env_.resolve_key = [](std::string_view, std::optional<std::string_view>) { return std::string("k"); };
    env_.tool_registry = [this](const ExecutionContext&) {
      auto r = std::make_unique<tools::ToolRegistry>();
      auto noop = std::make_unique<FixedTool>("noop", tools::ToolResult{"", "done", false});
      auto shell = std::make_unique<FixedTool>(
          "shell", tools::policy_denied("SHELL_NEEDS_HUMAN_APPROVAL", "command matches approval-required shell risk pattern"));
      {
        // Runs on several threads build their registries at once.
        std::lock_guard lock(calls_mutex_);
        noop_calls_ = noop->calls;
        shell_calls_ = shell->calls;
      }
      r->register_tool(std::move(noop));
      r->register_tool(std::move(shell));
      return r;
    };
  }

  void set_task(const std::function<void(Task&)>& edit) {
    world_->tasks.write([&](auto& l) { edit(l.front()); });
  }
  Task world_task() const { return world_->tasks.copy().front(); }
  RunAnswer run() { return run_coro(run_agent(env_, "t1")); }
  std::vector<ActionEvent> events() const { return world_->action_events.copy(); }
  std::vector<std::string> event_rows() {
    auto rows = run_coro(db_->query("SELECT id FROM action_events"));
    EXPECT_TRUE(rows) << rows.error().joined();
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(*r.text(0));
    return out;
  }
  std::optional<Task> stored_task() {
    auto all = run_coro(task_store_->list_all());
    EXPECT_TRUE(all) << all.error().joined();
    for (auto& t : *all)
      if (t.id == "t1") return t;
    return std::nullopt;
  }

  test_support::TempHome home_;
  qv::test::ScopedEnv no_verification_override_{"QUORVESSAN_WORLD_TASK_VERIFICATION", std::nullopt};
  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<TaskStore> task_store_;
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<const config::AppConfig> config_;
  std::shared_ptr<ScriptedProvider> primary_, backup_;
  std::shared_ptr<FakeAdapters> adapters_;
  std::mutex calls_mutex_;
  std::shared_ptr<std::vector<Json>> noop_calls_, shell_calls_;
  AgentRunEnvironment env_;
};

const AgentRunResult& result_of(const RunAnswer& a) {
  static const AgentRunResult none{std::string("<error answer>"), TaskOutcome::Failed};
  if (const auto* e = std::get_if<std::string>(&a)) {
    ADD_FAILURE() << "run answered the error: " << *e;
    return none;
  }
  return std::get<AgentRunResult>(a);
}

TEST_F(RunAgentTest, OrdinaryTaskWithAToolCallCompletesAndIsRecorded) {
  primary_->push(ScriptedProvider::calls({call("c1", "noop", {{"x", 1}})}));
  primary_->push(ScriptedProvider::text("Here is the finished market summary with three findings."));

  const auto r = result_of(run());
  EXPECT_EQ(r, (AgentRunResult{std::nullopt, TaskOutcome::Completed}));

  const Task t = world_task();
  EXPECT_EQ(t.status, TaskStatus::Completed);
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.result, "Here is the finished market summary with three findings.");
  EXPECT_EQ(t.outcome, TaskOutcome::Completed);
  ASSERT_TRUE(t.metadata && t.metadata->is_object());
  EXPECT_EQ((*t.metadata)["verification"]["status"], "pass");
  const auto stored = stored_task();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, TaskStatus::Completed);
  EXPECT_EQ(stored->result, t.result);

  // The second request carries the assistant's call and the tool's answer, after the base conversation.
  const auto reqs = primary_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].model, "p-model");
  ASSERT_TRUE(reqs[0].tools);
  EXPECT_EQ(reqs[0].tools->size(), 2u);
  ASSERT_EQ(reqs[1].messages.size(), 4u);
  EXPECT_EQ(reqs[1].messages[2].role, llm::ChatRole::Assistant);
  EXPECT_EQ(reqs[1].messages[3].role, llm::ChatRole::Tool);
  EXPECT_EQ(reqs[1].messages[3].content, "done");
  EXPECT_EQ(reqs[1].messages[3].tool_call_id, "c1");
  EXPECT_EQ(noop_calls_->size(), 1u);

  // Context, two model calls and the tool call, in that order; every event also has its row.
  const auto ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].target, std::nullopt);  // a principal context has no workspace
  EXPECT_EQ(ev[0].executionLevel, ExecutionLevel::Coordinate);
  EXPECT_EQ(ev[0].reason, "task-principal-fallback");
  EXPECT_EQ(ev[0].scopeId, "task:t1");
  EXPECT_EQ(ev[1].target, "llm.complete");
  EXPECT_EQ(ev[1].reason, "llm completion succeeded");
  EXPECT_EQ(ev[2].target, "noop");
  EXPECT_EQ(ev[2].capability, CapabilityId::MessageInternal);
  EXPECT_EQ(ev[2].reason, "tool execution succeeded (noop)");
  EXPECT_EQ(ev[2].taskId, "t1");
  EXPECT_EQ(ev[2].agentId, "a1");
  EXPECT_EQ(ev[3].target, "llm.complete");
  EXPECT_EQ(event_rows().size(), 4u);
  EXPECT_EQ(world_->current_model_display.copy(), "balance · operator · p-model");

  // The actions API lists what the run recorded.
  ServerState state;
  state.control_state = world_;
  Router router;
  api::ApiRouter api(router);
  api::register_actions_routes(api, state);
  auto page = test::body_json(test::call(router, test::operator_caller(), "GET", "/api/actions?task_id=t1"));
  EXPECT_EQ(page["total"], 4);
}

TEST_F(RunAgentTest, PrimaryTimeOutFallsBackToTheNextRoute) {
  set_task([](Task& t) { t.task_kind = "research"; });
  adapters_->by_url[kPrimaryUrl] = std::make_shared<SlowProvider>(std::chrono::milliseconds(400));
  backup_->push(ScriptedProvider::text("The backup model wrote this complete and useful answer."));
  env_.model_call_timeout = std::chrono::milliseconds(30);

  const auto r = result_of(run());
  EXPECT_EQ(r.outcome, TaskOutcome::Completed);
  EXPECT_EQ(world_task().result, "The backup model wrote this complete and useful answer.");
  EXPECT_EQ(world_->current_model_display.copy(), "balance · reserve · b-model");

  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].outcome, ActionOutcome::Failed);
  EXPECT_NE(ev[1].reason->find("timeout"), std::string::npos) << *ev[1].reason;
  EXPECT_EQ(ev[2].outcome, ActionOutcome::Allowed);
  // The fallback starts from the base conversation.
  ASSERT_EQ(backup_->requests().size(), 1u);
  EXPECT_EQ(backup_->requests()[0].messages.size(), 2u);
}

TEST_F(RunAgentTest, EveryAttemptFailingAnswersTheLastAttemptsError) {
  set_task([](Task& t) { t.task_kind = "research"; });
  primary_->push_error("llm http error 500: down");
  backup_->push_error("llm http error 503: busy");
  const auto r = run();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "reserve [b-model] llm http error 503: busy");
  EXPECT_EQ(world_task().status, TaskStatus::InProgress);
}

TEST_F(RunAgentTest, ApprovalRefusalStopsTheRunBeforeTheRemainingCalls) {
  primary_->push(ScriptedProvider::calls(
      {call("c1", "noop"), call("c2", "shell", {{"command", "sudo reboot"}}), call("c3", "noop")}));

  const auto r = result_of(run());
  EXPECT_EQ(r.outcome, TaskOutcome::NeedsHumanApproval);
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.message->starts_with("Tool call 'shell' requires human approval before task can continue. "))
      << *r.message;
  EXPECT_EQ(noop_calls_->size(), 1u);
  EXPECT_EQ(shell_calls_->size(), 1u);
  EXPECT_EQ(primary_->requests().size(), 1u);

  const Task t = world_task();
  EXPECT_TRUE(t.requires_human_approval);
  EXPECT_EQ(t.result, r.message);
  EXPECT_EQ(t.status, TaskStatus::InProgress);
  const auto stored = stored_task();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->requires_human_approval);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3].outcome, ActionOutcome::ApprovalRequired);
  EXPECT_EQ(ev[3].capability, CapabilityId::ShellExecSafe);
  EXPECT_EQ(ev[3].reason, "command matches approval-required shell risk pattern");
  EXPECT_EQ(ev[3].target, "shell:sudo reboot");
}

// The real scoped shell of an entity's run (shell.exec.safe only): a `sudo` call stops the run for a
// person; the call before it ran in the workspace and the one after it never runs.
TEST_F(RunAgentTest, TheScopedShellStopsTheRunForApprovalOfAPrivilegedCommand) {
  qv::test::TempDir workspace;
  Entity e = test_support::entity("e1");
  e.default_workspace_root = workspace.path().string();
  world_->entities.write([&](auto& l) { l = {e}; });
  set_task([](Task& t) { t.entity_id = "e1"; });
  env_.tool_registry = nullptr;
  primary_->push(ScriptedProvider::calls({call("c1", "shell", {{"command", "echo before > before.txt"}}),
                                          call("c2", "shell", {{"command", "sudo true"}}),
                                          call("c3", "shell", {{"command", "echo after > after.txt"}})}));

  const auto r = result_of(run());
  EXPECT_EQ(r.outcome, TaskOutcome::NeedsHumanApproval);
  ASSERT_TRUE(r.message);
  EXPECT_NE(r.message->find("SHELL_NEEDS_HUMAN_APPROVAL"), std::string::npos) << *r.message;
  EXPECT_TRUE(std::filesystem::exists(workspace / "before.txt"));
  EXPECT_FALSE(std::filesystem::exists(workspace / "after.txt"));
  EXPECT_EQ(primary_->requests().size(), 1u);
  EXPECT_TRUE(world_task().requires_human_approval);
  const auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().outcome, ActionOutcome::ApprovalRequired);
  EXPECT_EQ(ev.back().target, "shell:sudo true");
}

TEST_F(RunAgentTest, EnrichmentRejectedOutrightEndsProviderInvalidWithoutFallback) {
  Entity e = test_support::entity("e1");
  e.enrichment.emplace();
  e.enrichment->status = "pending";
  world_->entities.write([&](auto& l) { l = {e}; });
  world_->routing_task_kind_overrides.write([](auto& m) {
    m["entity-enrichment"] = config::TaskKindRoutingEntry{.fallback_tiers = std::vector<std::string>{"reserve"}};
  });
  set_task([](Task& t) {
    t.task_kind = "entity-enrichment";
    t.entity_id = "e1";
  });
  primary_->push_error("llm http error 403: Forbidden");
  backup_->push(ScriptedProvider::text("{}"));

  const auto r = result_of(run());
  EXPECT_EQ(r, (AgentRunResult{std::string("Enrichment failed: llm http error 403: Forbidden"), TaskOutcome::Failed}));
  EXPECT_TRUE(backup_->requests().empty());
  const auto en = world_->entities.copy().front().enrichment;
  ASSERT_TRUE(en);
  EXPECT_EQ(en->status, "provider_invalid");
  EXPECT_EQ(en->error, "The LLM provider rejected this request (check API key, base URL, and model in Settings). "
                       "llm http error 403: Forbidden");
}

TEST_F(RunAgentTest, EnrichmentDraftReadyAndOrdinaryTaskGoesOnAfterA403) {
  {
    Entity e = test_support::entity("e1");
    e.enrichment.emplace();
  e.enrichment->status = "pending";
    world_->entities.write([&](auto& l) { l = {e}; });
    set_task([](Task& t) {
      t.task_kind = "entity-enrichment";
      t.entity_id = "e1";
    });
    primary_->push(ScriptedProvider::text("```json\n{\"profile\":\"p\",\"goals\":\"g\"}\n```"));
    EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
    const auto en = world_->entities.copy().front().enrichment;
    EXPECT_EQ(en->status, "ready");
    ASSERT_TRUE(en->draft);
    EXPECT_EQ(en->draft->goals, "g");
    EXPECT_EQ(en->model, "p-model");
    EXPECT_EQ(en->generated_by, "a1");
  }
  set_task([](Task& t) {
    t.task_kind = "research";
    t.entity_id.reset();
    t.status = TaskStatus::InProgress;
  });
  primary_->push_error("llm http error 403: Forbidden");
  backup_->push(ScriptedProvider::text("An ordinary task still reaches its answer on the fallback."));
  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
  EXPECT_EQ(backup_->requests().size(), 1u);
}

TEST_F(RunAgentTest, CancelDuringTheModelCallLeavesTheTaskCancelled) {
  auto script = std::make_shared<ScriptedProvider>();
  script->push(ScriptedProvider::text("A long answer the user no longer wants to see written."));
  adapters_->by_url[kPrimaryUrl] = std::make_shared<HookedProvider>(script, [this] {
    set_task([](Task& t) { t.status = TaskStatus::Cancelled; t.result = "cancelled by user"; });
  });

  const auto r = result_of(run());
  EXPECT_EQ(r, (AgentRunResult{std::string("Task was cancelled during the run."), TaskOutcome::Completed}));
  const Task t = world_task();
  EXPECT_EQ(t.status, TaskStatus::Cancelled);
  EXPECT_EQ(t.result, "cancelled by user");
  EXPECT_FALSE(t.outcome);
}

TEST_F(RunAgentTest, CancelBeforeAnApprovalStopIsNotOverwritten) {
  auto script = std::make_shared<ScriptedProvider>();
  script->push(ScriptedProvider::calls({call("c1", "shell", {{"command", "sudo ls"}})}));
  adapters_->by_url[kPrimaryUrl] = std::make_shared<HookedProvider>(script, [this] {
    set_task([](Task& t) { t.status = TaskStatus::Cancelled; });
  });
  const auto r = result_of(run());
  EXPECT_EQ(r.message, "Task was cancelled during the run.");
  const Task t = world_task();
  EXPECT_EQ(t.status, TaskStatus::Cancelled);
  EXPECT_FALSE(t.requires_human_approval);
  EXPECT_FALSE(t.result);
}

TEST_F(RunAgentTest, TurnCapEndsARunawayToolLoop) {
  auto config = std::make_shared<config::AppConfig>(*config_);
  config->agent_max_tool_turns = 3;
  env_.config = config;
  for (int i = 0; i < 10; ++i) primary_->push(ScriptedProvider::calls({call("c" + std::to_string(i), "noop")}));

  const auto r = run();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "operator [p-model] tool loop cap reached (3 model calls)");
  EXPECT_EQ(primary_->requests().size(), 3u);
  EXPECT_EQ(noop_calls_->size(), 3u);
  EXPECT_EQ(world_task().status, TaskStatus::InProgress);
}

TEST_F(RunAgentTest, RefusedContextAndEarlyErrors) {
  Entity e = test_support::entity("e1");
  e.allowed_agent_groups = {"Growth"};  // the agent's group id is "g1"
  world_->entities.write([&](auto& l) { l = {e}; });
  set_task([](Task& t) { t.entity_id = "e1"; });
  const auto r = result_of(run());
  EXPECT_EQ(r, (AgentRunResult{std::string("agent group 'g1' is not allowed for entity 'e1'"),
                               TaskOutcome::BlockedByPolicy}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].outcome, ActionOutcome::Denied);
  EXPECT_EQ(events()[0].scopeType, ScopeType::Entity);
  EXPECT_TRUE(primary_->requests().empty());

  EXPECT_EQ(std::get<std::string>(run_coro(run_agent(env_, "nope"))), "task not found: nope");
  set_task([](Task& t) { t.assigned_agent_id = "ghost"; });
  EXPECT_EQ(std::get<std::string>(run()), "agent not found: ghost");
  set_task([](Task& t) { t.assigned_agent_id.reset(); });
  EXPECT_EQ(std::get<std::string>(run()), "task t1 has no assigned agent");
}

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
  EXPECT_FALSE(primary_->requests().front().tools);
  const Task t = world_task();
  EXPECT_EQ(t.outcome, TaskOutcome::NeedsReview);
  EXPECT_NE(t.result->find("Verification flagged this output for review"), std::string::npos);
  EXPECT_EQ((*t.metadata)["a"], 1);
  EXPECT_EQ((*t.metadata)["verification"]["status"], "needs_review");
}

TEST_F(RunAgentTest, LocalToolsOnlyForWorkspacesTheHostRuleAdmits) {
  env_.tool_registry = nullptr;  // the real scoped tools, in the entity's folder
  env_.tool_services.files = &pools_.io();
  struct Case {
    const char* name;
    std::string owner;
    std::vector<std::string> allowed;
    bool local_tools;
  };
  const std::vector<Case> cases = {
      {"the operator's entity", "default", {}, true},
      {"another workspace's entity", "acme", {}, false},
      {"a workspace named in [host]", "acme", {"acme"}, true},
  };
  for (const auto& c : cases) {
    Entity e = test_support::entity("e1");
    e.owner = c.owner;
    e.default_workspace_root = home_.dir().string();
    world_->entities.write([&](auto& l) { l = {e}; });
    set_task([](Task& t) {
      t.entity_id = "e1";
      t.status = TaskStatus::InProgress;
    });
    auto config = std::make_shared<config::AppConfig>(*config_);
    config->host.allowed_workspaces = c.allowed;
    env_.config = config;
    const size_t before = primary_->requests().size();
    primary_->push(ScriptedProvider::text("Here is the finished market summary with three findings."));
    result_of(run());

    const auto reqs = primary_->requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    std::vector<std::string> names;
    for (const auto& d : reqs.back().tools.value_or(std::vector<llm::ToolDefinition>{})) names.push_back(d.name);
    const bool has_shell = std::find(names.begin(), names.end(), "shell") != names.end();
    const bool has_files = std::find(names.begin(), names.end(), "filesystem") != names.end();
    EXPECT_EQ(has_shell, c.local_tools) << c.name;
    EXPECT_EQ(has_files, c.local_tools) << c.name;
  }
}

TEST_F(RunAgentTest, EntityMemoriesAndNarrativeReachTheSystemText) {
  auto store = run_coro(memory::SqlMemoryStore::open(db_));
  ASSERT_TRUE(store) << store.error().joined();
  ASSERT_TRUE(run_coro((*store)->save_memory("entity_mem:e1:short", "prefers short posts", std::nullopt)));
  ASSERT_TRUE(run_coro((*store)->save_memory("entity_mem:e1:long", "founded in 2019", std::nullopt)));
  ASSERT_TRUE(run_coro((*store)->save_memory("entity_mem:e2:short", "someone else's note", std::nullopt)));
  env_.memory = *store;
  Entity e = test_support::entity("e1");
  e.goals = " grow ";
  world_->entities.write([&](auto& l) { l = {e}; });
  set_task([](Task& t) { t.entity_id = "e1"; });
  primary_->push(ScriptedProvider::text("A complete answer that uses the entity's memories well."));

  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
  const std::string system = primary_->requests().front().messages.front().content;
  EXPECT_NE(system.find("[Entity memory context — stay consistent with these notes]:\nprefers short posts"),
            std::string::npos) << system;
  EXPECT_NE(system.find("[Entity long-term memory — durable facts]:\nfounded in 2019"), std::string::npos);
  EXPECT_EQ(system.find("someone else"), std::string::npos);
  EXPECT_TRUE(system.ends_with("[Entity narrative — long-term purpose; bias work toward these]:\nGoals: grow"));
}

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
  for (int i = 0; i < kRuns; ++i) primary_->push(ScriptedProvider::text("A complete answer from one of many runs."));
  std::atomic<int> completed{0};
  std::vector<asio::awaitable<void>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back([](const AgentRunEnvironment& env, std::string id, std::atomic<int>& done) -> asio::awaitable<void> {
      auto r = co_await run_agent(env, id);
      if (auto* ok = std::get_if<AgentRunResult>(&r); ok && ok->outcome == TaskOutcome::Completed) ++done;
    }(env_, "t" + std::to_string(i), completed));
  }
  test_support::run_concurrently(std::move(runs), 4);
  EXPECT_EQ(completed.load(), kRuns);
  for (const auto& t : world_->tasks.copy()) EXPECT_EQ(t.status, TaskStatus::Completed) << t.id;
  EXPECT_EQ(events().size(), 2u * kRuns);
  EXPECT_EQ(event_rows().size(), 2u * kRuns);
}

TEST_F(RunAgentTest, InterpretationTaskIsSentWithoutToolsAndStoresTheBrief) {
  set_task([](Task& t) { t.task_kind = "prompt-interpretation"; });
  primary_->push(ScriptedProvider::text("```json\n{\"goal\":\"ship\",\"constraints\":\"\",\"urgency\":\"high\"}\n```"));
  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
  const auto request = primary_->requests().front();
  EXPECT_FALSE(request.tools);
  ASSERT_GE(request.messages.size(), 2u);
  EXPECT_TRUE(request.messages[0].content.starts_with(interpreter::build_interpretation_system_prompt()));
  EXPECT_EQ(request.messages[1].content, interpreter::build_interpretation_user_prompt(world_task(), std::nullopt));
  // The stored brief is the whole six-key form, missing keys written as empty texts.
  EXPECT_EQ(world_task().result,
            "{\n  \"entity\": \"\",\n  \"task_kind\": \"\",\n  \"goal\": \"ship\",\n  \"constraints\": \"\",\n"
            "  \"suggested_worker\": \"\",\n  \"urgency\": \"high\"\n}");

  set_task([](Task& t) { t.status = TaskStatus::InProgress; });
  primary_->push(ScriptedProvider::text("not json"));
  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::NeedsReview);
  EXPECT_TRUE(world_task().result->starts_with("Interpretation failed: invalid interpretation JSON: "));
}

TEST_F(RunAgentTest, AnAnswerWithoutContentCompletesWithAPlaceholderText) {
  qv::test::ScopedEnv off("QUORVESSAN_WORLD_TASK_VERIFICATION", "off");
  llm::CompletionResponse empty;
  empty.model = "p-model";
  primary_->push(empty);
  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
  const Task t = world_task();
  EXPECT_EQ(t.result, "[No content returned]");
  EXPECT_EQ((*t.metadata)["verification"]["status"], "pass");
}

}  // namespace
}  // namespace qv::gateway
