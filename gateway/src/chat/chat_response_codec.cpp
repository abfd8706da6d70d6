#include "gateway/src/chat/chat_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::chat::ChatAnalysis> {
  using T = qv::gateway::chat::ChatAnalysis;
  static constexpr std::string_view name = "ChatAnalysis";
  static constexpr auto fields =
      std::make_tuple(required("intent", &T::intent), required("confidence", &T::confidence),
                      nullable("entityContext", &T::entity_context), defaulted("keyPoints", &T::key_points),
                      nullable("readinessNote", &T::readiness_note));
};

template <>
struct qv::json::RecordFields<qv::gateway::chat::CaptureChatResponse> {
  using T = qv::gateway::chat::CaptureChatResponse;
  static constexpr std::string_view name = "CaptureChatResponse";
  static constexpr auto fields = std::make_tuple(
      required("message", &T::message), required("analysis", &T::analysis), defaulted("actions", &T::actions),
      defaulted("suggestions", &T::suggestions), defaulted("needsFollowup", &T::needs_followup),
      optional("sessionId", &T::session_id), optional("routing", &T::routing));
};

QV_JSON_RECORD_CODEC(qv::gateway::chat::ChatAnalysis)
QV_JSON_RECORD_CODEC(qv::gateway::chat::CaptureChatResponse)
