/*
 * Ties each JSON key of an ActionEvent to its member and feeds that table to the record codec. The
 * optional keys are exactly the std::optional members; the specialization must precede the macro,
 * as C++ wants it declared before first use.
 */
#include "gateway/src/state/action_event.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::ActionEvent> {
  using T = qv::gateway::ActionEvent;
  static constexpr std::string_view name = "ActionEvent";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("timestamp", &T::timestamp), required("scopeType", &T::scopeType),
      required("scopeId", &T::scopeId), optional("entityId", &T::entityId), optional("taskId", &T::taskId),
      optional("agentId", &T::agentId), required("capability", &T::capability),
      required("executionLevel", &T::executionLevel), optional("target", &T::target),
      required("outcome", &T::outcome), optional("reason", &T::reason));
};

QV_JSON_RECORD_CODEC(qv::gateway::ActionEvent)
