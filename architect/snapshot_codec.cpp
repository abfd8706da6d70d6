#include "architect/inspect.hpp"

// Every key is written, in declaration order; an absent id or entity as null.
template <>
struct qv::json::RecordFields<qv::architect::Snapshot> {
  using T = qv::architect::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::make_tuple(
      nullable("workspace_id", &T::workspace_id), nullable("entity_id", &T::entity_id),
      nullable("entity", &T::entity), defaulted("recent_memories", &T::recent_memories),
      defaulted("recent_lessons", &T::recent_lessons), defaulted("active_missions", &T::active_missions),
      defaulted("open_tasks", &T::open_tasks), required("inspected_at", &T::inspected_at));
};

QV_JSON_RECORD_CODEC(qv::architect::Snapshot)
