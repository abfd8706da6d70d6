/*
 * Decides whether a workspace may use this machine and words the refusal; both functions ask the
 * sandbox anew on each call that concerns a listed workspace.
 */
#include "gateway/src/config/host_access.hpp"

#include <algorithm>

#include "common/sandbox.hpp"

namespace qv::gateway::config {
namespace {

bool listed(const HostSettings& host, std::string_view workspace_id) {
  return std::any_of(host.allowed_workspaces.begin(), host.allowed_workspaces.end(),
                     [&](const std::string& allowed) { return allowed == workspace_id; });
}

}  // namespace

// The operator passes before any sandbox check; for others the list is tested first, so an
// unlisted workspace never triggers the sandbox query.
bool may_use_host(const HostSettings& host, std::string_view workspace_id) {
  if (workspace_id == kOperatorWorkspace) return true;
  return listed(host, workspace_id) && !sandbox::missing();
}

std::string host_use_refusal(const HostSettings& host, std::string_view workspace_id) {
  if (workspace_id != kOperatorWorkspace && listed(host, workspace_id)) {
    if (auto missing = sandbox::missing()) {
      return "Programs of this workspace run on this computer only in a sandbox, and none can be made "
             "here: " +
             *missing;
    }
  }
  return std::string(kHostUseRefused);
}

}  // namespace qv::gateway::config
