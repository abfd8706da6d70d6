#pragma once
// What work on an entity, or one in-process run of a task, may touch: the resolved scope, the
// resource roots, the policy lists and the folder work starts in. Built afresh for each request or
// run and only ever written (under "execution" of the entity runtime context answer).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/capabilities.hpp"
#include "common/conversation.hpp"
#include "common/json/record.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

struct ResolvedScope {
  ScopeType scope_type = ScopeType::Principal;
  std::string scope_id;
  // "entity-runtime-context", "task-entity-id" or "task-principal-fallback".
  std::optional<std::string> resolution_reason;

  bool operator==(const ResolvedScope&) const = default;
};

struct ExecutionContext {
  ResolvedScope scope;
  std::optional<std::string> entity_id;
  std::vector<std::string> allowed_resource_roots;
  std::vector<CapabilityId> allowed_capabilities;
  std::vector<ExecutionLevel> allowed_execution_levels;
  std::vector<CapabilityId> approval_required_capabilities;
  std::optional<std::string> effective_workspace;
  std::optional<std::string> memory_scope;
  std::optional<std::string> preferred_model_tier;

  bool operator==(const ExecutionContext&) const = default;
};

// The runtime view of one entity that the entities API answers.
struct EntityRuntimeContext {
  std::string entity_id;
  AutomationMode automation_mode = kAutomationWithoutSettings;
  EntityHeartbeatMode heartbeat_mode = kHeartbeatWithoutSettings;
  std::optional<std::string> default_chat_session_id;
  std::optional<QuietHoursLocal> quiet_hours_local;
  ExecutionContext execution;

  bool operator==(const EntityRuntimeContext&) const = default;
};

inline constexpr std::string_view kReasonEntityRuntimeContext = "entity-runtime-context";
inline constexpr std::string_view kReasonTaskEntityId = "task-entity-id";
inline constexpr std::string_view kReasonTaskPrincipalFallback = "task-principal-fallback";

// The folder work on `entity` starts in: `defaultWorkspaceRoot`, else the first resource root, else
// `path`. A candidate that is blank (empty or only white space) is passed over, so a blank setting
// never sends a run into the gateway's own working folder. None when no candidate holds a folder.
std::optional<std::string> effective_workspace(const Entity& entity);

// The context of work scoped to `entity`, with `reason` as the scope's resolution reason.
ExecutionContext entity_execution_context(const Entity& entity, std::string_view reason);

// The context of a task run without an entity: scope "principal", "task:<task id>", empty lists.
ExecutionContext task_principal_execution_context(std::string_view task_id);

// The runtime context answer for `entity`: its modes ("auto_run" and "execute" without runtime
// settings), its chat session and quiet hours, and its execution context.
EntityRuntimeContext entity_runtime_context(const Entity& entity);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::ResolvedScope);
QV_JSON_CODEC(qv::gateway::ExecutionContext);
QV_JSON_CODEC(qv::gateway::EntityRuntimeContext);
