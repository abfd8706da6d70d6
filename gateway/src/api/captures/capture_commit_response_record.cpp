/*
 * Maps the fields of CaptureCommitResponse to its JSON keys and defines its codec.
 */
#include "gateway/src/api/captures/capture_commit.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::api::CaptureCommitResponse> {
  using T = qv::gateway::api::CaptureCommitResponse;
  static constexpr std::string_view name = "CaptureCommitResponse";
  // For example, a plain task commit gives only ok and taskId; message joins them when a reminder
  // has no time.
  static constexpr auto fields = std::make_tuple(
      required("ok", &T::ok), optional("entityId", &T::entity_id), optional("taskId", &T::task_id),
      optional("command", &T::command), optional("message", &T::message), optional("intent", &T::intent),
      optional("clarifyingQuestion", &T::clarifying_question),
      omit_empty("candidateEntityIds", &T::candidate_entity_ids));
};

QV_JSON_RECORD_CODEC(qv::gateway::api::CaptureCommitResponse)
