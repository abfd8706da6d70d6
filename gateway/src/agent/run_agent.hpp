#pragma once
// The in-process run of one task: the task's assigned agent works on it with a model and the tools
// its scope allows, trying the run's model routes in order, and the outcome is written back into the
// task. The caller (the orchestrator) has claimed the task and applies the answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/agent/execution_scope.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/entity_runtime_context.hpp"
#include "gateway/src/state/statuses.hpp"
#include "gateway/src/world/world_services.hpp"
#include "tools/tool.hpp"

namespace qv::memory {
class MemoryStore;
}  // namespace qv::memory

namespace qv::gateway {

class ControlState;
class LlmAdapterFactory;

struct AgentRunResult {
  // The refusal, approval request, cancellation notice or enrichment failure; none when the run
  // completed the task itself.
  std::optional<std::string> message;
  TaskOutcome outcome = TaskOutcome::Completed;

  bool operator==(const AgentRunResult&) const = default;
};

// Everything a run uses besides the task id. Start-up builds one for the process; tests hand in
// fakes for the model adapters, the key look-up and the tools.
struct AgentRunEnvironment {
  std::shared_ptr<ControlState> world;
  std::shared_ptr<const config::AppConfig> config;
  // Stores the world writes through (action events, feed, the task's row); empty members are skipped.
  std::shared_ptr<const WorldServices> services;
  // Recall of the entity's recent memories; none means no recall.
  std::shared_ptr<memory::MemoryStore> memory;
  // Constructs the model adapter of each attempt (never null).
  std::shared_ptr<const LlmAdapterFactory> adapters;
  // The key for a key variable, for the task's entity; none answers "" (the adapter then fails).
  std::function<std::string(std::string_view key_env, std::optional<std::string_view> entity_id)> resolve_key;
  // The tools of a run's scope; none uses `build_scoped_tool_registry` over `tool_services`.
  std::function<std::unique_ptr<tools::ToolRegistry>(const ExecutionContext&)> tool_registry;
  ScopedToolServices tool_services;
  // The longest wait for one model answer.
  std::chrono::milliseconds model_call_timeout = std::chrono::seconds(240);
  std::shared_ptr<const Clock> clock;  // none: the system clock
};

// The model calls one attempt may make before the run gives up on it: a model that never stops
// calling tools would otherwise hold the run (and its cost) for ever.
inline constexpr std::string_view kToolLoopCapReached = "tool loop cap reached";

// Carries task `task_id` through one run. Answers an error text ("task not found: {}", "task {} has
// no assigned agent", "agent not found: {}", "LLM resolution failed (no provider/config)", or the
// last attempt's failure) or the run's result. Never holds a world lock across a wait.
boost::asio::awaitable<std::variant<AgentRunResult, std::string>> run_agent(const AgentRunEnvironment& env,
                                                                            std::string task_id);

}  // namespace qv::gateway
