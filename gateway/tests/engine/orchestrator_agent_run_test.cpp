// An orchestrator pass that starts the real in-process agent run, with models answering from a script.

#include <gtest/gtest.h>

#include <map>

#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/engine/orchestrator.hpp"
#include "gateway/tests/engine/orchestrator_test_support.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_provider.hpp"

namespace qv::gateway::orchestrator {
namespace {

namespace asio = boost::asio;
using orch_test::make_task;
using qv::test::ScriptedProvider;

// The .invalid domain is reserved and never resolves, so a request that slipped past the scripted
// adapters would fail instead of reaching a real host.
constexpr const char* kModelUrl = "http://model.invalid/v1";

// Every hosted adapter answers through the one scripted provider.
class ScriptedAdapters final : public LlmAdapterFactory {
 public:
  explicit ScriptedAdapters(std::shared_ptr<ScriptedProvider> script) : script_(std::move(script)) {}
  // Reports no program as installed, whatever the machine running the test has on its path. The
  // two adapters for local programs below return null to match.
  bool program_on_path(std::string_view) const override { return false; }
  std::unique_ptr<llm::LlmProvider> ollama(std::string) const override { return make(); }
  std::unique_ptr<llm::LlmProvider> google(std::string, std::string) const override { return make(); }
  std::unique_ptr<llm::LlmProvider> anthropic(std::string, std::string) const override { return make(); }
  std::unique_ptr<llm::LlmProvider> openai(std::string, std::string) const override { return make(); }
  std::unique_ptr<llm::LlmProvider> claude_code() const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> codex() const override { return nullptr; }

 private:
  // The factory must hand out a provider that its caller owns, while the test keeps the script to
  // push replies. Forward bridges the two: each instance is a thin handle on the same shared
  // script, so replies are used in order whichever adapter asks.
  class Forward final : public llm::LlmProvider {
   public:
    explicit Forward(std::shared_ptr<ScriptedProvider> inner) : inner_(std::move(inner)) {}
    asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest req) override {
      co_return co_await inner_->complete(std::move(req));
    }
    std::string provider_name() const override { return "forward"; }

   private:
    std::shared_ptr<ScriptedProvider> inner_;
  };
  std::unique_ptr<llm::LlmProvider> make() const { return std::make_unique<Forward>(script_); }
  std::shared_ptr<ScriptedProvider> script_;
};

class OrchestratorAgentRunTest : public orch_test::OrchestratorWorldTest {
 protected:
  void SetUp() override {
    OrchestratorWorldTest::SetUp();
    world_->llm_mode.write([](std::string& m) { m = "balance"; });
    // The group, the agent and the director state are tied together by the id "d1" and must agree.
    world_->agent_groups.rewrite_all([](auto& l) {
      l = {AgentGroup{"d1", "Operations", "", "keeps things moving"}};
    });
    world_->agents.rewrite_all([](auto& l) {
      Agent a = orch_test::make_agent("a1", "d1");
      a.name = "Ada";
      a.role = "operator";
      l = {a};
    });
    world_->director_states.rewrite_all([](auto& l) { l = {DirectorState{"d1", true, {}}}; });
    auto config = std::make_shared<config::AppConfig>();
    config->llm_provider = "primary";
    // The provider's name "primary" links three places: the default provider, this table and the
    // tier below. PRIMARY_KEY need not exist in the environment, because resolve_key answers "k"
    // for any name.
    config->llm_providers = {{"primary", {kModelUrl, "PRIMARY_KEY"}}};
    config->model_tiers = {{"operator", {"primary", "p-model", std::nullopt}}};
    config_ = config;

    AgentRunEnvironment env;
    // The runner and the orchestrator share one world, one set of services and one clock, so what
    // a run writes is visible to the pass that started it and to the checks.
    env.world = world_;
    env.config = config_;
    env.services = services_;
    env.adapters = std::make_shared<ScriptedAdapters>(model_);
    env.resolve_key = [](std::string_view, std::optional<std::string_view>) { return std::string("k"); };
    env.clock = clock_;
    OrchestratorDeps deps;
    deps.world = world_;
    deps.services = services_;
    // The orchestrator gets its own copy of the configuration, while the run environment shares
    // the object.
    deps.config = *config_;
    deps.runner = in_process_runner(std::move(env));
    deps.clock = clock_;
    orchestrator_ = std::make_unique<Orchestrator>(std::move(deps));
  }
  // One full orchestrator pass at the test clock's time. Replies have to be pushed to the model
  // before this call.
  void pass() { orch_test::run(orchestrator_->run_one_tick(clock_->now())); }

  // Keeps a value set in the developer's shell from changing how these tasks are verified.
  qv::test::ScopedEnv no_verification_override_{"QUORVESSAN_WORLD_TASK_VERIFICATION", std::nullopt};
  std::shared_ptr<ScriptedProvider> model_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<const config::AppConfig> config_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(OrchestratorAgentRunTest, CompletedInterpretationQueuesExactlyOneFollowUp) {
  Entity e;
  e.id = "e1";
  e.name = "Acme Shop";
  e.status = "active";
  world_->entities.write([&](auto& l) { l = {e}; });
  Task t = make_task("interp");
  t.title = "pls make the checkout faster, acme shop, asap";
  t.task_kind = "prompt-interpretation";
  add_task(t);
  // The reply names the entity in lower case inside a code fence. It is matched to "Acme Shop" to
  // give "e1", and "Code Task" becomes "code-task".
  model_->push(ScriptedProvider::text(
      "```json\n{\"entity\": \"acme shop\", \"task_kind\": \"Code Task\", \"goal\": \"Speed up checkout\", "
      "\"constraints\": \"keep the API\", \"suggested_worker\": \"code\", \"urgency\": \"high\"}\n```"));
  pass();

  Task done = task("interp");
  EXPECT_EQ(done.status, TaskStatus::Completed);
  EXPECT_EQ(done.outcome, TaskOutcome::Completed);
  std::vector<Task> followups;
  for (const auto& x : tasks()) {
    if (x.source_task_id == "interp") followups.push_back(x);
  }
  // The same pass that completes the interpretation also queues its follow-up, and leaves it
  // queued.
  ASSERT_EQ(followups.size(), 1u);
  EXPECT_EQ(followups[0].title, "Speed up checkout | keep the API");
  EXPECT_EQ(followups[0].task_kind, "code-task");
  EXPECT_EQ(followups[0].entity_id, "e1");
  EXPECT_EQ(followups[0].status, TaskStatus::Queued);
  EXPECT_EQ(followups[0].result,
            "Spawned from interpretation task interp (suggested_worker=code urgency=high)");
  EXPECT_EQ(feed_of(OperatorFeedKind::TaskCreated).size(), 1u);
}

TEST_F(OrchestratorAgentRunTest, RuntimeGivingUpFailsTheTaskAndStallsItsMission) {
  Mission m;
  m.id = "m1";
  m.entity_id = "e1";
  m.title = "Launch";
  m.status = MissionStatus::Planned;
  world_->missions.write([&](auto& l) { l = {m}; });
  Task t = make_task("t1");
  t.mission_id = "m1";
  t.task_kind = "research";
  add_task(t);
  // The error message holds a line break of its own, which would break the line-by-line layout of
  // the stored result if it were copied as it is.
  model_->push_error("llm http error 500: down\nretry later");
  pass();

  Task failed = task("t1");
  EXPECT_EQ(failed.status, TaskStatus::Failed);
  EXPECT_EQ(failed.outcome, TaskOutcome::Failed);
  ASSERT_TRUE(failed.result);
  EXPECT_TRUE(failed.result->starts_with("reason=runner_fatal_error\nerror=")) << *failed.result;
  EXPECT_TRUE(failed.result->ends_with("\naction=mark_failed")) << *failed.result;
  // Exactly two line breaks means three lines: reason, error and action. The break inside the
  // model's error must therefore have been removed.
  EXPECT_EQ(std::count(failed.result->begin(), failed.result->end(), '\n'), 2);
  // A failed task gives up its director, so it no longer counts as assigned.
  EXPECT_FALSE(failed.assigned_director_id);
  ASSERT_EQ(feed_of(OperatorFeedKind::MissionStalled).size(), 1u);
  // The feed entry names the task and its kind before the error, because the entry is about the
  // mission and a reader must be able to find the task that stalled it.
  EXPECT_TRUE(feed_of(OperatorFeedKind::MissionStalled)[0].detail.value_or("").starts_with(
      "reason=runner_fatal_error\ntask_id=t1\ntask_kind=research\nerror="));
}

}  // namespace
}  // namespace qv::gateway::orchestrator
