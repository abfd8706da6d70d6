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
#include "gateway/src/agent/run_agent.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::orchestrator {

// What the agent runtime answered: an outcome with an optional output text, or a fatal error text.
using AgentRunAnswer = std::variant<AgentRunResult, std::string>;

// Runs the task once in process. For the outcomes completed and needs_review it has completed the
// task itself; the caller does the rest of the bookkeeping.
using AgentRunner = std::function<boost::asio::awaitable<AgentRunAnswer>(std::string task_id)>;

// The agent runtime's run over `env`.
AgentRunner in_process_runner(AgentRunEnvironment env);

inline constexpr uint32_t kMaxAttempts = 3;
inline constexpr int64_t kRetryBaseSeconds = 30;
inline constexpr int64_t kRetryCeilingSeconds = 3600;

// The wait before the next attempt after `attempts` failed ones: 30 s doubled per further attempt,
// at most an hour.
int64_t retry_delay_seconds(uint32_t attempts);

// Turns the run's result into the task's bookkeeping and feed entries. A task that is gone is left
// alone; a cancelled one stays cancelled whatever the result, a fatal error included.
boost::asio::awaitable<void> apply_agent_run_result(ControlState& world, const WorldServices& services,
                                                    const std::string& task_id, const AgentRunAnswer& answer,
                                                    const Clock& clock);

// The whole run: `runner`, the bookkeeping, then the follow-up of a completed interpretation task.
boost::asio::awaitable<void> run_task_with_agent(std::shared_ptr<ControlState> world,
                                                 std::shared_ptr<const WorldServices> services,
                                                 std::string task_id, AgentRunner runner,
                                                 std::shared_ptr<Clock> clock);

}  // namespace qv::gateway::orchestrator
