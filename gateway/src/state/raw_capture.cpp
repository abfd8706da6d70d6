/*
 * Ties each JSON key of a RawCapture to its member in one table, which stands ahead of the type's
 * codec line.
 */
#include "gateway/src/state/raw_capture.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::RawCapture> {
  using T = qv::gateway::RawCapture;
  static constexpr std::string_view name = "RawCapture";
  static constexpr bool array_form = true;
  // The keys marked optional are exactly the std::optional members; the two marked defaulted,
  // status and metadata, are plain members that start as Raw and a null value.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("workspace_id", &T::workspace_id),
                      optional("entity_id", &T::entity_id), required("source", &T::source),
                      optional("source_ref", &T::source_ref), optional("session_id", &T::session_id),
                      optional("provider", &T::provider), required("raw_text", &T::raw_text),
                      optional("summary", &T::summary), defaulted("status", &T::status),
                      optional("promoted_task_id", &T::promoted_task_id), defaulted("metadata", &T::metadata),
                      required("created_at", &T::created_at), required("updated_at", &T::updated_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::RawCapture)
