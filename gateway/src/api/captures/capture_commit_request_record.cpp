/*
 * Maps the JSON keys of a commit request to the fields of CaptureCommitRequest and defines its
 * codec.
 */
#include "gateway/src/api/captures/capture_commit.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::api::CaptureCommitRequest> {
  using T = qv::gateway::api::CaptureCommitRequest;
  static constexpr std::string_view name = "CaptureCommitRequest";
  // Only intent must be present. A missing draft decodes as an empty one, so commit_capture can
  // still answer with what that intent needs.
  static constexpr auto fields = std::make_tuple(
      required("intent", &T::intent), defaulted("draft", &T::draft), optional("entityId", &T::entity_id),
      optional("directorId", &T::director_id), optional("agentId", &T::agent_id),
      optional("missionId", &T::mission_id), optional("mode", &T::mode),
      optional("captureIntent", &T::capture_intent), optional("clarifyingQuestion", &T::clarifying_question),
      defaulted("candidateEntityIds", &T::candidate_entity_ids), optional("taskKind", &T::task_kind));
};

QV_JSON_RECORD_CODEC(qv::gateway::api::CaptureCommitRequest)
