#include "gateway/src/engine/engine_loops.hpp"

#include "gateway/src/engine/mission_engine.hpp"
#include "gateway/src/engine/task_executor.hpp"

namespace qv::gateway {

std::shared_ptr<EngineLoops> EngineLoops::start(std::shared_ptr<ControlState> world,
                                                std::shared_ptr<const WorldServices> services,
                                                std::shared_ptr<const config::AppConfig> /*config*/,
                                                const boost::asio::any_io_executor& executor) {
  auto loops = std::make_shared<EngineLoops>();
  loops->task_executor_ = TaskExecutorTicker::create(world, services, kTaskExecutorPeriodSecs);
  TaskExecutorTicker::start(loops->task_executor_, executor);
  loops->mission_engine_ = MissionEngineTicker::create(world, services, kMissionEnginePeriodSecs);
  loops->mission_engine_->start(executor);
  return loops;
}

void EngineLoops::stop() {
  if (task_executor_) task_executor_->stop();
  if (mission_engine_) mission_engine_->stop();
}

}  // namespace qv::gateway
