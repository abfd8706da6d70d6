/*
 * Describes the JSON form of `CreateTaskRequest` by tying each key to a struct member.
 */
#include "gateway/src/world/task_creator.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::CreateTaskRequest> {
  using T = qv::gateway::CreateTaskRequest;
  static constexpr std::string_view name = "CreateTaskRequest";
  // Only `title` is required; even the entity and the mission may be left out. A new member needs
  // its own entry here to have a JSON key.
  static constexpr auto fields = std::make_tuple(
      required("title", &T::title), optional("dept", &T::dept), optional("roles", &T::roles),
      optional("entity_id", &T::entity_id), optional("mission_id", &T::mission_id),
      optional("priority", &T::priority), optional("requires_human_approval", &T::requires_human_approval),
      optional("task_kind", &T::task_kind), optional("content", &T::content),
      optional("director_id", &T::director_id), optional("agent_id", &T::agent_id),
      optional("connection_id", &T::connection_id), optional("external_source", &T::external_source),
      optional("external_id", &T::external_id), optional("metadata", &T::metadata),
      optional("due_at", &T::due_at));
};

// Stays below the specialization, which must be declared before anything uses it.
QV_JSON_RECORD_CODEC(qv::gateway::CreateTaskRequest)
