#include "gateway/src/state/mission.hpp"

namespace qv::gateway {

bool accrue_loop_cost(Mission& mission, double cost_usd) {
  // `!(x > 0)` also refuses NaN, which would otherwise poison the running total.
  if (!(cost_usd > 0) || !mission.loop_config) return false;
  MissionLoopState state = mission.loop_state.value_or(MissionLoopState{});
  state.costUsd += cost_usd;
  mission.loop_state = std::move(state);
  return true;
}

}  // namespace qv::gateway
