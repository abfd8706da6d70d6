#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

void AgentProcessRegistry::add(const std::string& run_id, StopFn stop) {
  runs_.write([&](auto& runs) { runs[run_id] = std::move(stop); });
}

void AgentProcessRegistry::remove(const std::string& run_id) {
  runs_.write([&](auto& runs) { runs.erase(run_id); });
}

bool AgentProcessRegistry::cancel(const std::string& run_id) {
  StopFn stop = runs_.read([&](const auto& runs) -> StopFn {
    auto it = runs.find(run_id);
    return it == runs.end() ? StopFn{} : it->second;
  });
  return stop ? stop() : false;
}

bool AgentProcessRegistry::is_running(const std::string& run_id) const {
  return runs_.read([&](const auto& runs) { return runs.count(run_id) > 0; });
}

// Placeholders until the world's construction and snapshot land in full.
std::shared_ptr<ControlState> ControlState::from_snapshot(ControlStateSnapshot snapshot) {
  auto w = std::make_shared<ControlState>();
  w->tasks.write([&](auto& v) { v = std::move(snapshot.tasks); });
  w->external_agent_runs.write([&](auto& v) { v = std::move(snapshot.external_agent_runs); });
  return w;
}

boost::asio::awaitable<ControlStateSnapshot> ControlState::snapshot() const {
  ControlStateSnapshot out;
  out.tasks = tasks.copy();
  out.external_agent_runs = external_agent_runs.copy();
  co_return out;
}

}  // namespace qv::gateway
