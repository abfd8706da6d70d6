/*
 * Describes the JSON form of `CreateMissionRequest` by tying each key to a struct member.
 */
#include "gateway/src/world/mission_creator.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::CreateMissionRequest> {
  using T = qv::gateway::CreateMissionRequest;
  static constexpr std::string_view name = "CreateMissionRequest";
  // Only `entity_id` and `title` are required. A member without an entry here has no JSON key.
  static constexpr auto fields = std::make_tuple(
      required("entity_id", &T::entity_id), required("title", &T::title), optional("summary", &T::summary),
      optional("status", &T::status), optional("priority", &T::priority), optional("goal", &T::goal),
      optional("owner", &T::owner), optional("created_by", &T::created_by), optional("source", &T::source),
      optional("review_cadence_hours", &T::review_cadence_hours), optional("narrative", &T::narrative),
      optional("canonical_notes", &T::canonical_notes),
      optional("assigned_director_id", &T::assigned_director_id), optional("loop_config", &T::loop_config));
};

// Stays below the specialization, which must be declared before anything uses it.
QV_JSON_RECORD_CODEC(qv::gateway::CreateMissionRequest)
