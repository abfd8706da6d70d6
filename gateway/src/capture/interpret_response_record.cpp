/*
 * Turns a wire word into an intent through the enum's word table, and lists the keys of the
 * interpreter's answer for the codec. The two optional members are marked `nullable` instead of
 * `optional`, in line with an answer that carries all six keys.
 */
#include "gateway/src/capture/interpretation_records.hpp"

namespace qv::gateway::capture {

std::optional<CaptureIntent> capture_intent_from_word(std::string_view word) {
  return json::from_wire<CaptureIntent>(word);
}

}  // namespace qv::gateway::capture

template <>
struct qv::json::RecordFields<qv::gateway::capture::CaptureInterpretResponse> {
  using T = qv::gateway::capture::CaptureInterpretResponse;
  static constexpr std::string_view name = "CaptureInterpretResponse";
  static constexpr auto fields = std::make_tuple(
      required("intent", &T::intent), required("confidence", &T::confidence),
      nullable("entityMatch", &T::entity_match), required("candidateEntityIds", &T::candidate_entity_ids),
      nullable("clarifyingQuestion", &T::clarifying_question), required("draft", &T::draft));
};

QV_JSON_RECORD_CODEC(qv::gateway::capture::CaptureInterpretResponse)
