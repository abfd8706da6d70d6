#include "gateway/src/chat/chat_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::chat::CaptureChatMessage> {
  using T = qv::gateway::chat::CaptureChatMessage;
  static constexpr std::string_view name = "CaptureChatMessage";
  static constexpr auto fields =
      std::make_tuple(required("role", &T::role), required("content", &T::content));
};

template <>
struct qv::json::RecordFields<qv::gateway::chat::CaptureChatRequest> {
  using T = qv::gateway::chat::CaptureChatRequest;
  static constexpr std::string_view name = "CaptureChatRequest";
  static constexpr auto fields = std::make_tuple(
      required("message", &T::message), optional("entityId", &T::entity_id), optional("scope", &T::scope),
      optional("timezoneOffsetMinutes", &T::timezone_offset_minutes),
      optional("workspaceContext", &T::workspace_context), defaulted("history", &T::history),
      optional("sessionId", &T::session_id), defaulted("attachmentIds", &T::attachment_ids));
};

QV_JSON_RECORD_CODEC(qv::gateway::chat::CaptureChatMessage)
QV_JSON_RECORD_CODEC(qv::gateway::chat::CaptureChatRequest)
