/*
 * Reads the model's answer leniently: no key is marked `required`, so a partial answer still gives
 * a record, with an empty intent and a confidence of 0.0 where those are missing. The order of
 * `fields` is also the array form's order.
 */
#include "gateway/src/capture/interpretation_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::capture::LlmCaptureRaw> {
  using T = qv::gateway::capture::LlmCaptureRaw;
  static constexpr std::string_view name = "LlmCaptureRaw";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      defaulted("intent", &T::intent), defaulted("confidence", &T::confidence),
      optional("entityMatch", &T::entity_match), defaulted("candidateEntityIds", &T::candidate_entity_ids),
      optional("clarifyingQuestion", &T::clarifying_question), optional("draft", &T::draft));
};

QV_JSON_RECORD_CODEC(qv::gateway::capture::LlmCaptureRaw)
