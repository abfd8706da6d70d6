#include "gateway/src/startup/runtime_agent_tools.hpp"

#include "gateway/src/config/load.hpp"

namespace qv::gateway {

std::filesystem::path runtime_agent_plugins_dir() {
  return config::expand_tilde("~/.quorvessan-world/plugins");
}

// The host tools join here as they become available; until then an agent answers from its model
// alone.
void register_runtime_agent_tools(tools::ToolRegistry& /*registry*/, const std::string& /*workspace*/) {}

// No plug-in host is built into this gateway yet, so there is nothing to make and nothing to
// register.
Result<Status> register_runtime_agent_plugins(tools::ToolRegistry& /*registry*/,
                                              const std::filesystem::path& /*folder*/) {
  return Status{};
}

// Set to the world-backed provider once it exists; without it no `_policy` reaches the tools, which
// then run under their own configured policy.
std::shared_ptr<agents::ToolPolicyProvider> make_runtime_agent_tool_policy(
    std::shared_ptr<ControlState> /*world*/) {
  return nullptr;
}

}  // namespace qv::gateway
