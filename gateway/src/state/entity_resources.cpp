/*
 * Maps granted roots and execution policies to their JSON member names, using one field table and
 * one codec macro per record.
 */
#include "gateway/src/state/entity_resources.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::EntityResource> {
  using T = qv::gateway::EntityResource;
  static constexpr std::string_view name = "EntityResource";
  static constexpr bool array_form = true;
  // The struct starts all three rights as false, so a resource built without setting them grants
  // nothing.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("kind", &T::kind), required("root", &T::root),
      defaulted("readAllowed", &T::read_allowed), defaulted("writeAllowed", &T::write_allowed),
      defaulted("execAllowed", &T::exec_allowed));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityResource)

template <>
struct qv::json::RecordFields<qv::gateway::ExecutionPolicies> {
  using T = qv::gateway::ExecutionPolicies;
  static constexpr std::string_view name = "ExecutionPolicies";
  static constexpr bool array_form = true;
  // The three wire names differ from the members only in case style, and changing a string here
  // changes the JSON, not the struct.
  static constexpr auto fields =
      std::make_tuple(defaulted("allowedCapabilities", &T::allowed_capabilities),
                      defaulted("allowedExecutionLevels", &T::allowed_execution_levels),
                      defaulted("approvalRequiredCapabilities", &T::approval_required_capabilities));
};

QV_JSON_RECORD_CODEC(qv::gateway::ExecutionPolicies)
