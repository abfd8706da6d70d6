/*
 * Binds each JSON key of an entity to the member that holds it, so a single table serves both
 * reading and writing. The table is a tuple built at compile time, and the codec macro after it
 * supplies the code for the codec that the header declares.
 */
#include "gateway/src/state/entity.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::Entity> {
  using T = qv::gateway::Entity;
  static constexpr std::string_view name = "Entity";
  static constexpr bool array_form = true;
  // The helper chosen for a key decides what an empty member looks like in the output: `nullable`
  // keeps the key with null, `optional` drops the key, so swapping them changes what readers of
  // the JSON see. `dept` and `department` are separate members with separate rules: input with
  // neither key gives an empty `dept` and no `department`. Since the array form is also on, the
  // order here matters as well as the names.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), nullable("description", &T::description),
      nullable("department", &T::department), nullable("owner", &T::owner), required("status", &T::status),
      nullable("type", &T::type), defaulted("dept", &T::dept), defaulted("fileCount", &T::file_count),
      nullable("path", &T::path), optional("workspaceId", &T::workspace_id),
      defaulted("visibility", &T::visibility), defaulted("isPersonal", &T::is_personal),
      optional("personalUserId", &T::personal_user_id), optional("localPath", &T::local_path),
      optional("files", &T::files), optional("stage", &T::stage), defaulted("domains", &T::domains),
      defaulted("markets", &T::markets), optional("profile", &T::profile), optional("goals", &T::goals),
      optional("activeContext", &T::active_context), optional("operatingRules", &T::operating_rules),
      optional("notes", &T::notes), optional("contentPipeline", &T::content_pipeline),
      defaulted("relationships", &T::relationships), optional("enrichment", &T::enrichment),
      defaulted("resources", &T::resources), optional("executionPolicies", &T::execution_policies),
      optional("defaultWorkspaceRoot", &T::default_workspace_root), optional("memoryScope", &T::memory_scope),
      optional("preferredModelTier", &T::preferred_model_tier),
      defaulted("allowedAgentGroups", &T::allowed_agent_groups), defaulted("setup", &T::setup),
      defaulted("readiness", &T::readiness), optional("entityRuntime", &T::entity_runtime),
      optional("colour", &T::colour), optional("flowDiagrams", &T::flow_diagrams));
};

QV_JSON_RECORD_CODEC(qv::gateway::Entity)
