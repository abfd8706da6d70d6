#pragma once
// One in-process agent run of a task a director picked, and the bookkeeping of its result: status,
// outcome, attempts and retry time, feed entries and, after an interpretation, its follow-up.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::memory {
class MemoryStore;
}  // namespace qv::memory

namespace qv::gateway::orchestrator {

// What the agent runtime answered: an outcome with an optional output, or a fatal error text.
struct AgentRunSuccess {
  std::optional<std::string> output;
  TaskOutcome outcome = TaskOutcome::Completed;
};
struct AgentRunFatal {
  std::string error;
};
using AgentRunResult = std::variant<AgentRunSuccess, AgentRunFatal>;

// Runs the task once in process. For the outcomes completed and needs_review it has completed the
// task itself; the caller does the rest of the bookkeeping.
using AgentRunner = std::function<boost::asio::awaitable<AgentRunResult>(
    std::string task_id, std::shared_ptr<ControlState> world, config::AppConfig config,
    std::shared_ptr<memory::MemoryStore> memory)>;

inline constexpr uint32_t kMaxAttempts = 3;
inline constexpr int64_t kRetryBaseSeconds = 30;
inline constexpr int64_t kRetryCeilingSeconds = 3600;

// The wait before the next attempt after `attempts` failed ones: 30 s doubled per further attempt,
// at most an hour.
int64_t retry_delay_seconds(uint32_t attempts);

// Turns the run's result into the task's bookkeeping and feed entries. A task that is gone is left
// alone; a cancelled one stays cancelled whatever the result, a fatal error included.
boost::asio::awaitable<void> apply_agent_run_result(ControlState& world, const WorldServices& services,
                                                    const std::string& task_id, const AgentRunResult& result,
                                                    const Clock& clock);

// The whole run: `runner`, the bookkeeping, then the follow-up of a completed interpretation task.
boost::asio::awaitable<void> run_task_with_agent(std::shared_ptr<ControlState> world,
                                                 std::shared_ptr<const WorldServices> services,
                                                 config::AppConfig config, std::string task_id,
                                                 std::shared_ptr<memory::MemoryStore> memory,
                                                 AgentRunner runner, std::shared_ptr<Clock> clock);

}  // namespace qv::gateway::orchestrator
