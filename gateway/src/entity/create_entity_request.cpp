/*
 * Maps the JSON form of an entity creation request onto CreateEntityRequest: only the name must be
 * present, and keys of several words are in snake_case, unlike the camelCase keys of the stored
 * creation session.
 */
#include "gateway/src/entity/entity_creator.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::CreateEntityRequest> {
  using T = qv::gateway::CreateEntityRequest;
  static constexpr std::string_view name = "CreateEntityRequest";
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), optional("description", &T::description),
                      optional("department", &T::department), optional("owner", &T::owner),
                      optional("status", &T::status), optional("entity_type", &T::entity_type),
                      optional("default_workspace_root", &T::default_workspace_root),
                      optional("stage", &T::stage), optional("setup", &T::setup));
};

QV_JSON_RECORD_CODEC(qv::gateway::CreateEntityRequest)
