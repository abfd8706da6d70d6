// The in-process agent loop's own cost per tool round trip: a scripted model that asks for a no-op
// tool N times and then answers, so nothing but the loop (request building, the time-limited model
// call, the tool call with its policy and audit event, the conversation growing) is measured. The
// world is in memory with no stores; action events still write their notes into a temporary HOME,
// as they do in the gateway. Per round trip: (Arg(100) - Arg(0)) / 100; the loop's own share is that
// less two BM_RecordActionEvent.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/agent/run_agent.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/action_appender.hpp"
#include "testing/run_coro.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

class Forward final : public llm::LlmProvider {
 public:
  explicit Forward(std::shared_ptr<llm::LlmProvider> p) : p_(std::move(p)) {}
  boost::asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest r) override {
    co_return co_await p_->complete(std::move(r));
  }
  std::string provider_name() const override { return "forward"; }

 private:
  std::shared_ptr<llm::LlmProvider> p_;
};

class OneProvider final : public LlmAdapterFactory {
 public:
  explicit OneProvider(std::shared_ptr<llm::LlmProvider> p) : p_(std::move(p)) {}
  bool program_on_path(std::string_view) const override { return false; }
  std::unique_ptr<llm::LlmProvider> ollama(std::string) const override {
    return std::make_unique<Forward>(p_);
  }
  std::unique_ptr<llm::LlmProvider> google(std::string, std::string) const override {
    return std::make_unique<Forward>(p_);
  }
  std::unique_ptr<llm::LlmProvider> anthropic(std::string, std::string) const override {
    return std::make_unique<Forward>(p_);
  }
  std::unique_ptr<llm::LlmProvider> openai(std::string, std::string) const override {
    return std::make_unique<Forward>(p_);
  }
  std::unique_ptr<llm::LlmProvider> claude_code() const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> codex() const override { return nullptr; }

 private:
  std::shared_ptr<llm::LlmProvider> p_;
};

// Asks for the no-op tool `rounds` times, then answers; keeps no copy of the requests.
class LoopingModel final : public llm::LlmProvider {
 public:
  std::atomic<int> left{0};
  boost::asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    if (left.fetch_sub(1) > 0) co_return call_;
    co_return final_;
  }
  std::string provider_name() const override { return "looping"; }

 private:
  const llm::CompletionResponse call_ =
      qv::test::ScriptedProvider::calls({ToolCall{"c", "noop", Json{{"n", 1}}}});
  const llm::CompletionResponse final_ =
      qv::test::ScriptedProvider::text("A complete answer that passes verification easily.");
};

class NoopTool final : public tools::Tool {
 public:
  std::string name() const override { return "noop"; }
  std::string description() const override { return "does nothing"; }
  Json parameters_schema() const override { return Json::object(); }
  boost::asio::awaitable<Result<tools::ToolResult>> execute(Json) const override {
    co_return tools::ToolResult{"", "ok", false};
  }
};

void BM_AgentLoopToolRoundTrip(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  qv::test::TempDir home;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);

  auto world = std::make_shared<ControlState>();
  world->llm_mode.write([](std::string& m) { m = "balance"; });
  world->agents.rewrite_all([](auto& l) {
    l = {Agent{"a1", "g1", "Ada", "writer", "creative", "", "", "m", "p"}};
  });
  auto config = std::make_shared<config::AppConfig>();
  config->agent_max_tool_turns = 1000;
  auto script = std::make_shared<LoopingModel>();

  AgentRunEnvironment env;
  env.world = world;
  env.config = config;
  env.adapters = std::make_shared<OneProvider>(script);
  env.tool_registry = [](const ExecutionContext&) {
    auto r = std::make_unique<tools::ToolRegistry>();
    r->register_tool(std::make_unique<NoopTool>());
    return r;
  };

  for (auto _ : state) {
    state.PauseTiming();
    Task t;
    t.id = "t1";
    t.title = "Benchmark task";
    t.status = TaskStatus::InProgress;
    t.assigned_agent_id = "a1";
    world->tasks.write([&](auto& l) { l = {t}; });
    world->action_events.write([](auto& l) { l.clear(); });
    script->left = rounds;
    state.ResumeTiming();
    auto r = qv::test::run_coro(run_agent(env, "t1"));
    benchmark::DoNotOptimize(r);
  }
  state.counters["round_trips"] = rounds;
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}
BENCHMARK(BM_AgentLoopToolRoundTrip)->Arg(0)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

// What a round trip spends in the world's audit trail rather than in the loop: each round trip
// records two action events (the model call and the tool call), each of which writes a note file.
void BM_RecordActionEvent(benchmark::State& state) {
  qv::test::TempDir home;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ControlState world;
  ActionEvent e;
  e.timestamp = format_rfc3339(system_clock()->now());
  e.scopeId = "task:t1";
  e.taskId = "t1";
  e.agentId = "a1";
  e.capability = CapabilityId::MessageInternal;
  e.executionLevel = ExecutionLevel::Draft;
  e.target = "noop";
  e.reason = "tool execution succeeded (noop)";
  int n = 0;
  for (auto _ : state) {
    e.id = "event-" + std::to_string(n++);
    qv::test::run_coro([&]() -> boost::asio::awaitable<bool> {
      co_await append_action_event(world, services_or_none(nullptr), e);
      co_return true;
    }());
    if (n % 1000 == 0) {
      state.PauseTiming();
      world.action_events.write([](auto& l) { l.clear(); });
      state.ResumeTiming();
    }
  }
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}
BENCHMARK(BM_RecordActionEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::gateway
