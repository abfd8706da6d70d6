#include "gateway/src/state/settings.hpp"

#include <utility>

namespace qv::gateway {

RuntimeStatus runtime_status_for(std::vector<std::string> agent_ids, uint64_t plugin_count) {
  RuntimeStatus s;
  s.messagingEnabled = !agent_ids.empty();
  s.adapters = {"web"};
  s.agentIds = std::move(agent_ids);
  s.pluginCount = plugin_count;
  return s;
}

}  // namespace qv::gateway
