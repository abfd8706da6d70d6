#pragma once
// The run tests' world: the task, agent and entity lists of a ControlState, action events and the
// task's row written to a SQLite file, scripted model adapters chosen through the real adapter
// choice, and small tools standing in for the host tools. Compiled once, in run_agent_support.cpp.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "common/blocking_pools.hpp"
#include "gateway/src/agent/prompt_interpreter.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/agent/run_agent.hpp"
#include "gateway/src/api/system/actions_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::run_agent_test {

namespace asio = boost::asio;
using qv::test::run_coro;
using qv::test::ScriptedProvider;
using RunAnswer = std::variant<AgentRunResult, std::string>;

// Every adapter kind answers through the provider registered for its base URL.
class ForwardingProvider final : public llm::LlmProvider {
 public:
  explicit ForwardingProvider(std::shared_ptr<llm::LlmProvider> inner);
  asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest req) override;
  std::string provider_name() const override;

 private:
  std::shared_ptr<llm::LlmProvider> inner_;
};

class FakeAdapters final : public LlmAdapterFactory {
 public:
  std::map<std::string, std::shared_ptr<llm::LlmProvider>> by_url;
  bool program_on_path(std::string_view) const override;
  std::unique_ptr<llm::LlmProvider> ollama(std::string url) const override;
  std::unique_ptr<llm::LlmProvider> google(std::string, std::string url) const override;
  std::unique_ptr<llm::LlmProvider> anthropic(std::string, std::string url) const override;
  std::unique_ptr<llm::LlmProvider> openai(std::string, std::string url) const override;
  std::unique_ptr<llm::LlmProvider> claude_code() const override;
  std::unique_ptr<llm::LlmProvider> codex() const override;

 private:
  std::unique_ptr<llm::LlmProvider> make(const std::string& url) const;
};

// Runs `before` and then answers from the script: a user acting while the model call is pending.
class HookedProvider final : public llm::LlmProvider {
 public:
  HookedProvider(std::shared_ptr<ScriptedProvider> script, std::function<void()> before);
  asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest req) override;
  std::string provider_name() const override;

 private:
  std::shared_ptr<ScriptedProvider> script_;
  std::function<void()> before_;
};

// Answers only after `delay`, far past the run's limit in these tests.
class SlowProvider final : public llm::LlmProvider {
 public:
  explicit SlowProvider(std::chrono::milliseconds delay);
  asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest) override;
  std::string provider_name() const override;

 private:
  std::chrono::milliseconds delay_;
};

// A tool answering a fixed result, counting its calls and keeping the arguments it was given.
class FixedTool final : public tools::Tool {
 public:
  FixedTool(std::string name, tools::ToolResult answer);
  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  asio::awaitable<Result<tools::ToolResult>> execute(Json arguments) const override;
  std::shared_ptr<std::vector<Json>> calls = std::make_shared<std::vector<Json>>();

 private:
  std::string name_;
  tools::ToolResult answer_;
};

ToolCall call(std::string id, std::string name, Json args = Json::object());

inline constexpr const char* kPrimaryUrl = "http://primary.invalid/v1";
inline constexpr const char* kBackupUrl = "http://backup.invalid/v1";

class RunAgentTest : public ::testing::Test {
 protected:
  RunAgentTest();
  ~RunAgentTest() override;
  void SetUp() override;

  void set_task(const std::function<void(Task&)>& edit);
  Task world_task() const;
  RunAnswer run();
  std::vector<ActionEvent> events() const;
  std::vector<std::string> event_rows();
  std::optional<Task> stored_task();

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

const AgentRunResult& result_of(const RunAnswer& a);

}  // namespace qv::gateway::run_agent_test
