/*
 * Ties each JSON key of a create request to its struct member, with `raw_text` as the one required
 * key. The specialisation has to stand before the codec macro at the end, which builds on it.
 */
#include "gateway/src/capture/capture_creator.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::capture::CreateCaptureRequest> {
  using T = qv::gateway::capture::CreateCaptureRequest;
  static constexpr std::string_view name = "CreateCaptureRequest";
  static constexpr auto fields =
      std::make_tuple(required("raw_text", &T::raw_text), optional("entity_id", &T::entity_id),
                      optional("source", &T::source), optional("source_ref", &T::source_ref),
                      optional("session_id", &T::session_id), optional("provider", &T::provider),
                      optional("summary", &T::summary), optional("metadata", &T::metadata));
};

QV_JSON_RECORD_CODEC(qv::gateway::capture::CreateCaptureRequest)
