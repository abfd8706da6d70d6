/*
 * Gives a chat action its JSON form through a table of four keys, of which only `resultId` may be
 * null; the table precedes the codec macro that uses it.
 */
#include "gateway/src/chat/chat_records.hpp"

// The dashboard reads the action's kind under "actionType".
template <>
struct qv::json::RecordFields<qv::gateway::chat::ChatAction> {
  using T = qv::gateway::chat::ChatAction;
  static constexpr std::string_view name = "ChatAction";
  static constexpr auto fields =
      std::make_tuple(required("actionType", &T::action), required("description", &T::description),
                      nullable("resultId", &T::result_id), required("status", &T::status));
};

QV_JSON_RECORD_CODEC(qv::gateway::chat::ChatAction)
