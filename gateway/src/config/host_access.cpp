#include "gateway/src/config/host_access.hpp"

#include <algorithm>

namespace qv::gateway::config {

bool may_use_host(const HostSettings& host, std::string_view workspace_id) {
  if (workspace_id == kOperatorWorkspace) return true;
  return std::any_of(host.allowed_workspaces.begin(), host.allowed_workspaces.end(),
                     [&](const std::string& allowed) { return allowed == workspace_id; });
}

}  // namespace qv::gateway::config
