#pragma once
// An entity: one project, business or area of the user's life, which tasks, missions, heartbeats and
// connections belong to. A plain value: copies are deep, and the record checks nothing beyond the
// JSON types of its members. Its JSON form (camelCase keys, in declaration order) is the same in HTTP
// answers, the world snapshot, the seed file and the entities table.
//
// Reading: `id`, `name` and `status` are required; the members with a default initializer below
// take it when their key is missing and refuse null; every std::optional member reads null as none.
// Writing: `description`, `department`, `owner`, `type` and `path` are written as null when none;
// every other optional member is left out when none.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/state/enrichment.hpp"
#include "gateway/src/state/entity_parts.hpp"
#include "gateway/src/state/entity_readiness.hpp"
#include "gateway/src/state/entity_resources.hpp"
#include "gateway/src/state/entity_runtime.hpp"
#include "gateway/src/state/entity_setup.hpp"
#include "gateway/src/state/unit_enum.hpp"

namespace qv::gateway {

// Read from its string or from an object whose only member names it with a null value.
enum class EntityVisibility : uint8_t { Global, Workspace, Private };

struct Entity {
  // The world's list of these keeps an index by id (common/guarded.hpp).
  using indexed_by_id = void;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> department;
  // The workspace the entity belongs to; blank or none counts as "default".
  std::optional<std::string> owner;
  // Free text; "deleted" in any case hides the entity from every workspace.
  std::string status;
  std::optional<std::string> type;
  std::string dept;
  uint32_t file_count = 0;
  std::optional<std::string> path;
  std::optional<std::string> workspace_id;
  EntityVisibility visibility = EntityVisibility::Private;
  bool is_personal = false;
  std::optional<std::string> personal_user_id;
  std::optional<std::string> local_path;
  std::optional<std::vector<EntityFile>> files;
  std::optional<std::string> stage;
  std::vector<std::string> domains;
  std::vector<std::string> markets;
  std::optional<std::string> profile;
  std::optional<std::string> goals;
  std::optional<std::string> active_context;
  std::optional<std::string> operating_rules;
  std::optional<std::string> notes;
  std::optional<std::string> content_pipeline;
  std::vector<Relationship> relationships;
  std::optional<EntityEnrichment> enrichment;
  std::vector<EntityResource> resources;
  std::optional<ExecutionPolicies> execution_policies;
  std::optional<std::string> default_workspace_root;
  std::optional<std::string> memory_scope;
  std::optional<std::string> preferred_model_tier;
  std::vector<std::string> allowed_agent_groups;
  EntitySetup setup;
  EntityReadiness readiness;
  std::optional<EntityRuntimeConfig> entity_runtime;
  std::optional<std::string> colour;
  std::optional<EntityFlowDiagrams> flow_diagrams;

  bool operator==(const Entity&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::Entity);

template <>
struct qv::json::EnumWire<qv::gateway::EntityVisibility> {
  static constexpr std::string_view type_name = "EntityVisibility";
  static constexpr std::array<std::string_view, 3> wire = {"global", "workspace", "private"};
  static constexpr std::array<std::string_view, 3> names = {"Global", "Workspace", "Private"};
};

template <>
struct qv::json::Codec<qv::gateway::EntityVisibility>
    : qv::gateway::UnitEnumCodec<qv::gateway::EntityVisibility> {};
