#include "gateway/src/engine/engine_loops.hpp"

#include "gateway/src/engine/mission_engine.hpp"
#include "gateway/src/engine/orchestrator.hpp"
#include "gateway/src/engine/orchestrator_run.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/missions/mission_gaps.hpp"

namespace qv::gateway {

EngineLoops::EngineLoops() = default;
EngineLoops::~EngineLoops() = default;

std::shared_ptr<EngineLoops> EngineLoops::start(EngineInputs inputs,
                                                const boost::asio::any_io_executor& executor) {
  auto loops = std::make_shared<EngineLoops>();

  orchestrator::OrchestratorDeps deps;
  deps.world = inputs.world;
  deps.services = inputs.services;
  deps.config = inputs.config ? *inputs.config : config::AppConfig{};
  deps.memory = inputs.memory;
  deps.runner = orchestrator::in_process_runner(std::move(inputs.agent_runs));
  deps.report_mission_gaps = mission_gap_reporter(inputs.memory);
  loops->orchestrator_ = std::make_shared<orchestrator::Orchestrator>(std::move(deps));
  loops->orchestrator_->start(executor);

  const config::HostSettings host = inputs.config ? inputs.config->host : config::HostSettings{};
  loops->task_executor_ = TaskExecutorTicker::create(inputs.world, inputs.services, kTaskExecutorPeriodSecs);
  loops->task_executor_->set_host_settings(host);
  TaskExecutorTicker::start(loops->task_executor_, executor);
  loops->mission_engine_ =
      MissionEngineTicker::create(inputs.world, inputs.services, kMissionEnginePeriodSecs);
  loops->mission_engine_->set_host_settings(host);
  loops->mission_engine_->start(executor);
  return loops;
}

void EngineLoops::stop() {
  if (orchestrator_) orchestrator_->stop();
  if (task_executor_) task_executor_->stop();
  if (mission_engine_) mission_engine_->stop();
}

}  // namespace qv::gateway
