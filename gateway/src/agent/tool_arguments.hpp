#pragma once
// The host's policy in a tool call's arguments: the `_policy` object the shell, filesystem and
// browser tools read, derived from the scope the agent works for. A model never widens it: a
// `_policy` the model wrote is replaced (in-process runs) or dropped (runtime agents).

#include <memory>
#include <string_view>

#include "agents/tool_policy.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/entity_runtime_context.hpp"

namespace qv::gateway {

class ControlState;

// The arguments a tool of an in-process run receives: with a usable workspace W (trimmed, absolute),
// "shell", "filesystem" and "browser" calls get `_policy` built from W, the context's capabilities
// and its roots (else [W]); everything else, and arguments that are not an object, pass unchanged.
Json enrich_tool_arguments_for_execution_context(const ExecutionContext& context, std::string_view tool_name,
                                                 const Json& arguments);

// The policy of runtime agents: the entity named by the message's metadata "scope"
// ({"scope_type":"entity","scope_id":<id>}), read afresh from the world at each call.
class GatewayToolPolicyProvider final : public agents::ToolPolicyProvider {
 public:
  explicit GatewayToolPolicyProvider(std::shared_ptr<ControlState> world);

  // Drops a model-written `_policy` always; adds the entity's for "shell" and "filesystem" calls.
  // Takes the entities' read lock only to copy the entity (writers hold it for short edits).
  Json enrich_tool_arguments(const Message& message, std::string_view tool_name, const Json& arguments,
                             std::string_view workspace) const override;

 private:
  std::shared_ptr<ControlState> world_;
};

}  // namespace qv::gateway
