#include "gateway/src/chat/chat_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::chat::ChatRouting> {
  using T = qv::gateway::chat::ChatRouting;
  static constexpr std::string_view name = "ChatRouting";
  static constexpr auto fields =
      std::make_tuple(required("outcome", &T::outcome), optional("entityId", &T::entity_id),
                      optional("entityName", &T::entity_name), optional("undoToken", &T::undo_token),
                      optional("reason", &T::reason));
};

QV_JSON_RECORD_CODEC(qv::gateway::chat::ChatRouting)
