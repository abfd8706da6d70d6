/*
 * Lists, for two routing records, each JSON key beside the member it maps to, so the shared record
 * codec can convert them without hand-written code.
 */
#include "gateway/src/config/routing_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::config::ModelTierRoute> {
  using T = qv::gateway::config::ModelTierRoute;
  static constexpr std::string_view name = "ModelTierRoute";
  static constexpr auto fields = std::make_tuple(nullable("provider", &T::provider),
                                                 nullable("model", &T::model), nullable("mode", &T::mode));
};

QV_JSON_RECORD_CODEC(qv::gateway::config::ModelTierRoute)

template <>
struct qv::json::RecordFields<qv::gateway::config::TaskKindRoutingEntry> {
  using T = qv::gateway::config::TaskKindRoutingEntry;
  static constexpr std::string_view name = "TaskKindRoutingEntry";
  // The order here is the order of the keys in the JSON, and the names are what stored snapshots
  // hold, so renaming or reordering an entry changes that form.
  static constexpr auto fields = std::make_tuple(
      nullable("director_id", &T::director_id), nullable("provider", &T::provider),
      nullable("model", &T::model), nullable("mode", &T::mode),
      nullable("generation_tier", &T::generation_tier), nullable("review_tier", &T::review_tier),
      nullable("fallback_tiers", &T::fallback_tiers));
};

QV_JSON_RECORD_CODEC(qv::gateway::config::TaskKindRoutingEntry)
