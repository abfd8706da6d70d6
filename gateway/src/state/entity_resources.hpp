#pragma once
// What an entity may act on: the roots granted to it and its own layer of execution policy.

#include <string>
#include <vector>

#include "common/capabilities.hpp"
#include "common/json/record.hpp"

namespace qv::gateway {

// One granted root (a folder path or a web address) with its three rights.
struct EntityResource {
  std::string id;
  std::string kind;  // free text; the system itself sets "website" and "github_repo"
  std::string root;
  bool read_allowed = false;
  bool write_allowed = false;
  bool exec_allowed = false;

  bool operator==(const EntityResource&) const = default;
};

// Lists keep their order and repetitions as given.
struct ExecutionPolicies {
  std::vector<CapabilityId> allowed_capabilities;
  std::vector<ExecutionLevel> allowed_execution_levels;
  std::vector<CapabilityId> approval_required_capabilities;

  bool operator==(const ExecutionPolicies&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntityResource);
QV_JSON_CODEC(qv::gateway::ExecutionPolicies);
