#include "gateway/src/agent/tool_call.hpp"

#include <exception>

#include "common/ids.hpp"
#include "gateway/src/agent/execution_scope.hpp"
#include "gateway/src/agent/run_prompts.hpp"
#include "gateway/src/agent/tool_arguments.hpp"
#include "gateway/src/world/action_appender.hpp"

namespace qv::gateway {
namespace {

ExecutionLevel level_of(CapabilityId c) {
  switch (c) {
    case CapabilityId::FsRead:
      return ExecutionLevel::Observe;
    case CapabilityId::FsWrite:
      return ExecutionLevel::InternalAct;
    case CapabilityId::ShellExecSafe:
    case CapabilityId::ShellExecPrivileged:
      return ExecutionLevel::SensitiveExec;
    default:
      return ExecutionLevel::Draft;
  }
}

}  // namespace

std::pair<CapabilityId, ExecutionLevel> classify_tool_call(std::string_view tool_name,
                                                           const Json& arguments) {
  auto member = [&](const char* key) -> const Json* {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
  };
  if (tool_name == "shell") {
    if (const Json* c = member("capability"); c && c->is_string()) {
      if (auto cap = parse_capability(c->get_ref<const std::string&>())) return {*cap, level_of(*cap)};
    }
    return {CapabilityId::ShellExecSafe, ExecutionLevel::SensitiveExec};
  }
  if (tool_name == "filesystem") {
    const Json* a = member("action");
    if (a && a->is_string() && a->get_ref<const std::string&>() == "write") {
      return {CapabilityId::FsWrite, ExecutionLevel::InternalAct};
    }
    return {CapabilityId::FsRead, ExecutionLevel::Observe};
  }
  return {CapabilityId::MessageInternal, ExecutionLevel::Draft};
}

boost::asio::awaitable<ToolCallOutcome> execute_tool_call(ControlState& world, const WorldServices& services,
                                                          const ToolCall& call,
                                                          const tools::ToolRegistry& registry,
                                                          const ExecutionContext& context, const Task& task,
                                                          const Agent& agent, const Clock& clock) {
  ToolCallOutcome out;
  out.call_id = call.id;
  const tools::Tool* tool = registry.get(call.name);
  if (!tool) {
    out.output = "unknown tool: " + call.name;
    out.is_error = true;
    out.outcome = ActionOutcome::Denied;
    co_return out;
  }
  const auto [capability, level] = classify_tool_call(call.name, call.arguments);
  Json arguments = enrich_tool_arguments_for_execution_context(context, call.name, call.arguments);

  Result<tools::ToolResult> result = fail("tool call did not run");
  try {
    result = co_await tool->execute(std::move(arguments));
  } catch (const std::exception& e) {
    // A tool that throws is a tool that failed; the model reads why, the run goes on.
    result = fail(e.what());
  }
  if (result) {
    out.output = std::move(result->output);
    out.is_error = result->is_error;
  } else {
    out.output = result.error().message();
    out.is_error = true;
  }

  auto target = tool_target(call.name, call.arguments);
  std::string reason;
  if (!out.is_error) {
    out.outcome = ActionOutcome::Allowed;
    reason = target ? "tool execution succeeded (" + *target + ")" : "tool execution succeeded";
  } else {
    out.outcome = out.output.find("NEEDS_HUMAN_APPROVAL") != std::string::npos
                      ? ActionOutcome::ApprovalRequired
                      : ActionOutcome::Denied;
    reason = extract_policy_message(out.output).value_or(out.output);
  }

  ActionEvent event;
  event.id = new_uuid();
  event.timestamp = format_rfc3339(clock.now());
  event.scopeType = context.scope.scope_type;
  event.scopeId = context.scope.scope_id;
  event.entityId = context.entity_id;
  event.taskId = task.id;
  event.agentId = agent.id;
  event.capability = capability;
  event.executionLevel = level;
  event.target = std::move(target);
  event.outcome = out.outcome;
  event.reason = std::move(reason);
  co_await append_action_event(world, services, std::move(event), clock);
  co_return out;
}

}  // namespace qv::gateway
