/*
 * Gives the command request and its answer their JSON field names, so that commands_api.cpp can
 * read the one from a request body and write the other as the reply.
 */
#include "gateway/src/api/tasks/commands_api.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateCommandRequest> {
  using T = qv::gateway::api::CreateCommandRequest;
  static constexpr std::string_view name = "CreateCommandRequest";
  // Only the director and the prompt must be present; create_command_or_refusal copes with each of
  // the others being absent.
  static constexpr auto fields =
      std::make_tuple(required("director_id", &T::director_id), optional("agent_id", &T::agent_id),
                      optional("entity_id", &T::entity_id), optional("mission_id", &T::mission_id),
                      required("prompt", &T::prompt), optional("mode", &T::mode),
                      optional("capture_intent", &T::capture_intent));
};

QV_JSON_RECORD_CODEC(qv::gateway::api::CreateCommandRequest)

template <>
struct qv::json::RecordFields<qv::gateway::api::CommandResponse> {
  using T = qv::gateway::api::CommandResponse;
  static constexpr std::string_view name = "CommandResponse";
  // A command may name no agent and sit on no entity, so these two can be empty in an answer.
  static constexpr auto fields =
      std::make_tuple(required("task_id", &T::task_id), required("director_id", &T::director_id),
                      nullable("agent_id", &T::agent_id), nullable("entity_id", &T::entity_id));
};

QV_JSON_RECORD_CODEC(qv::gateway::api::CommandResponse)
