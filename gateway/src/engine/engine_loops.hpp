#pragma once
// The task execution engine's and the mission engine's background loops, made and started once by start-up and stopped at
// shutdown, so that a reader finds every loop of the engine in one place.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

class MissionEngineTicker;
class TaskExecutorTicker;

class EngineLoops {
 public:
  // The task executor ticks every minute: one unattended coding-agent run at a time.
  static constexpr uint64_t kTaskExecutorPeriodSecs = 60;
  // The mission engine looks for due beats every minute.
  static constexpr uint64_t kMissionEnginePeriodSecs = 60;

  // Makes the loops over `world` and starts them on `executor`.
  static std::shared_ptr<EngineLoops> start(std::shared_ptr<ControlState> world,
                                            std::shared_ptr<const WorldServices> services,
                                            std::shared_ptr<const config::AppConfig> config,
                                            const boost::asio::any_io_executor& executor);

  // Ends every loop at its next suspension point; runs already under way finish on their own.
  void stop();

  const std::shared_ptr<TaskExecutorTicker>& task_executor() const { return task_executor_; }
  const std::shared_ptr<MissionEngineTicker>& mission_engine() const { return mission_engine_; }

 private:
  std::shared_ptr<TaskExecutorTicker> task_executor_;
  std::shared_ptr<MissionEngineTicker> mission_engine_;
};

}  // namespace qv::gateway
