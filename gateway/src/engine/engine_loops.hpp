#pragma once
// The task execution engine's and the mission engine's background loops, made and started once by
// start-up and stopped at shutdown, so that a reader finds every loop of the engine in one place.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/src/agent/run_agent.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway {

class MissionEngineTicker;
namespace orchestrator {
class Orchestrator;
}  // namespace orchestrator
class TaskExecutorTicker;

struct EngineInputs {
  std::shared_ptr<ControlState> world;
  std::shared_ptr<const WorldServices> services;
  std::shared_ptr<const config::AppConfig> config;
  std::shared_ptr<memory::MemoryStore> memory;  // the orchestrator's recall when it picks tasks
  // Everything the in-process run of a task the orchestrator picks needs.
  AgentRunEnvironment agent_runs;
};

class EngineLoops {
 public:
  // The task executor ticks every minute: one unattended coding-agent run at a time.
  static constexpr uint64_t kTaskExecutorPeriodSecs = 60;
  // The mission engine looks for due beats every minute.
  static constexpr uint64_t kMissionEnginePeriodSecs = 60;

  // Makes the loops and starts them on `executor`: the orchestrator (every 15 s), the task executor
  // and the mission engine.
  static std::shared_ptr<EngineLoops> start(EngineInputs inputs,
                                            const boost::asio::any_io_executor& executor);

  EngineLoops();
  ~EngineLoops();

  // Ends every loop at its next suspension point; runs already under way finish on their own.
  void stop();

  const std::shared_ptr<TaskExecutorTicker>& task_executor() const { return task_executor_; }
  const std::shared_ptr<MissionEngineTicker>& mission_engine() const { return mission_engine_; }

 private:
  std::shared_ptr<orchestrator::Orchestrator> orchestrator_;
  std::shared_ptr<TaskExecutorTicker> task_executor_;
  std::shared_ptr<MissionEngineTicker> mission_engine_;
};

}  // namespace qv::gateway
