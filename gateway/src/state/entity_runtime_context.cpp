/*
 * Builds the context that says what a run may touch, either from an entity or, for a task without
 * one, from the task id alone. entity_runtime_context adds the modes, chat session and quiet hours
 * around the same execution context that entity_execution_context gives on its own. The results
 * hold copies, so later changes to the entity do not reach a context already built.
 */
#include "gateway/src/state/entity_runtime_context.hpp"

namespace qv::gateway {
namespace {

// An empty string counts as blank too, since the search then finds nothing and returns npos.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> effective_workspace(const Entity& entity) {
  // Blankness only decides whether the candidate is used; the text itself is returned untrimmed,
  // with any spaces around it.
  if (entity.default_workspace_root && !is_blank(*entity.default_workspace_root)) {
    return entity.default_workspace_root;
  }
  // Only the first resource is looked at. If its root is blank the choice falls to path, even when
  // a second resource names a folder, so the order of resources matters.
  if (!entity.resources.empty()) {
    const auto& root = entity.resources.front().root;
    if (!is_blank(root)) return root;
  }
  if (entity.path && !is_blank(*entity.path)) return entity.path;
  return std::nullopt;
}

ExecutionContext entity_execution_context(const Entity& entity, std::string_view reason) {
  ExecutionContext ctx;
  ctx.scope = {ScopeType::Entity, entity.id, std::string(reason)};
  ctx.entity_id = entity.id;
  ctx.allowed_resource_roots.reserve(entity.resources.size());
  // Roots are copied in resource order, blank and repeated ones included. The read, write and exec
  // rights are not carried into the context.
  for (const auto& r : entity.resources) ctx.allowed_resource_roots.push_back(r.root);
  // Without policies the three lists stay empty, so the context looks the same as for policies
  // whose lists are all empty.
  if (entity.execution_policies) {
    ctx.allowed_capabilities = entity.execution_policies->allowed_capabilities;
    ctx.allowed_execution_levels = entity.execution_policies->allowed_execution_levels;
    ctx.approval_required_capabilities = entity.execution_policies->approval_required_capabilities;
  }
  ctx.effective_workspace = effective_workspace(entity);
  ctx.memory_scope = entity.memory_scope;
  ctx.preferred_model_tier = entity.preferred_model_tier;
  return ctx;
}

// A task id of "42" gives the scope id "task:42". Entity id, workspace, memory scope and model
// tier stay unset.
ExecutionContext task_principal_execution_context(std::string_view task_id) {
  ExecutionContext ctx;
  ctx.scope = {ScopeType::Principal, "task:" + std::string(task_id),
               std::string(kReasonTaskPrincipalFallback)};
  return ctx;
}

EntityRuntimeContext entity_runtime_context(const Entity& entity) {
  EntityRuntimeContext out;
  out.entity_id = entity.id;
  // Having no settings differs from having default ones. Without a record the modes keep this
  // struct's initial values, AutoRun and Execute; a record left at its own defaults overwrites
  // them with Manual and Off.
  if (entity.entity_runtime) {
    out.automation_mode = entity.entity_runtime->automation_mode;
    out.heartbeat_mode = entity.entity_runtime->heartbeat_mode;
    out.default_chat_session_id = entity.entity_runtime->default_chat_session_id;
    out.quiet_hours_local = entity.entity_runtime->quiet_hours_local;
  }
  out.execution = entity_execution_context(entity, kReasonEntityRuntimeContext);
  return out;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::ResolvedScope> {
  using T = qv::gateway::ResolvedScope;
  static constexpr std::string_view name = "ResolvedScope";
  static constexpr auto fields =
      std::make_tuple(required("scopeType", &T::scope_type), required("scopeId", &T::scope_id),
                      optional("resolutionReason", &T::resolution_reason));
};

QV_JSON_RECORD_CODEC(qv::gateway::ResolvedScope)

template <>
struct qv::json::RecordFields<qv::gateway::ExecutionContext> {
  using T = qv::gateway::ExecutionContext;
  static constexpr std::string_view name = "ExecutionContext";
  static constexpr auto fields = std::make_tuple(
      required("scope", &T::scope), optional("entityId", &T::entity_id),
      required("allowedResourceRoots", &T::allowed_resource_roots),
      required("allowedCapabilities", &T::allowed_capabilities),
      required("allowedExecutionLevels", &T::allowed_execution_levels),
      required("approvalRequiredCapabilities", &T::approval_required_capabilities),
      optional("effectiveWorkspace", &T::effective_workspace), optional("memoryScope", &T::memory_scope),
      optional("preferredModelTier", &T::preferred_model_tier));
};

QV_JSON_RECORD_CODEC(qv::gateway::ExecutionContext)

template <>
struct qv::json::RecordFields<qv::gateway::EntityRuntimeContext> {
  using T = qv::gateway::EntityRuntimeContext;
  static constexpr std::string_view name = "EntityRuntimeContext";
  // "execution" nests the ExecutionContext record, which in turn nests ResolvedScope under
  // "scope", so a change to either of those tables also changes this answer.
  static constexpr auto fields = std::make_tuple(
      required("entityId", &T::entity_id), required("automationMode", &T::automation_mode),
      required("heartbeatMode", &T::heartbeat_mode),
      optional("defaultChatSessionId", &T::default_chat_session_id),
      optional("quietHoursLocal", &T::quiet_hours_local), required("execution", &T::execution));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityRuntimeContext)
