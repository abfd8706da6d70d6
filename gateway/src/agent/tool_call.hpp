#pragma once
// One tool call of an in-process run: look the tool up, classify the call for the audit trail, add
// the run's policy to its arguments, run it and record what came of it.

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/capabilities.hpp"
#include "common/conversation.hpp"
#include "common/time.hpp"
#include "gateway/src/state/action_event.hpp"
#include "gateway/src/state/entity_runtime_context.hpp"
#include "gateway/src/state/organisation.hpp"
#include "gateway/src/state/task.hpp"
#include "gateway/src/world/world_services.hpp"
#include "tools/tool.hpp"

namespace qv::gateway {

class ControlState;

struct ToolCallOutcome {
  std::string call_id;
  std::string output;  // what the model reads
  bool is_error = false;
  ActionOutcome outcome = ActionOutcome::Allowed;  // allowed, denied or approval_required
};

// The capability and execution level of a call, from the arguments as the model sent them: a
// "shell" call names its capability in "capability" (else shell.exec.safe), a "filesystem" call
// with "action" "write" writes, any other tool is message.internal at draft.
std::pair<CapabilityId, ExecutionLevel> classify_tool_call(std::string_view tool_name, const Json& arguments);

// Runs `call` with the tools of `registry` under `context`. An unknown tool answers
// "unknown tool: <name>" (denied, nothing recorded); every executed call appends one action event.
// An error-flagged output containing "NEEDS_HUMAN_APPROVAL" is "approval_required". Never fails.
boost::asio::awaitable<ToolCallOutcome> execute_tool_call(ControlState& world, const WorldServices& services,
                                                          const ToolCall& call,
                                                          const tools::ToolRegistry& registry,
                                                          const ExecutionContext& context, const Task& task,
                                                          const Agent& agent, const Clock& clock);

}  // namespace qv::gateway
