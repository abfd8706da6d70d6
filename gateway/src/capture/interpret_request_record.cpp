/*
 * Describes an interpret request to the JSON codec, as an object or as an array of values. The
 * array form goes by position, so reordering `fields` changes what an array means, while object
 * keys are unaffected.
 */
#include "gateway/src/capture/interpretation_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::capture::CaptureInterpretRequest> {
  using T = qv::gateway::capture::CaptureInterpretRequest;
  static constexpr std::string_view name = "CaptureInterpretRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("text", &T::text), optional("entityId", &T::entity_id),
      optional("workspaceContext", &T::workspace_context), optional("requestedAction", &T::requested_action));
};

QV_JSON_RECORD_CODEC(qv::gateway::capture::CaptureInterpretRequest)
