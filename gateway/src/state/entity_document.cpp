/*
 * Maps a knowledge document to and from JSON through one ordered field table.
 */
#include "gateway/src/state/entity_document.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::EntityDoc> {
  using T = qv::gateway::EntityDoc;
  static constexpr std::string_view name = "EntityDoc";
  static constexpr bool array_form = true;
  // The last value, `createdBy`, may be left off.
  static constexpr size_t array_min_values = 10;
  // A document read without `source` gets "manual", and one without `enabled` counts as enabled,
  // both from the member initializers. The ten entries up to `updatedAt` make up the array
  // minimum, so `createdBy` must remain last.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("entityId", &T::entity_id), required("title", &T::title),
      required("content", &T::content), defaulted("source", &T::source), optional("url", &T::url),
      defaulted("enabled", &T::enabled), optional("embedding", &T::embedding),
      required("createdAt", &T::created_at), required("updatedAt", &T::updated_at),
      optional("createdBy", &T::created_by));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityDoc)
