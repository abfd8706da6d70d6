/*
 * Ties the JSON keys of a route suggestion to its struct members. The field table comes before the
 * codec macro because a template specialisation must be declared before its first use.
 */
#include "gateway/src/capture/route_suggestion.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::capture::RouteSuggestion> {
  using T = qv::gateway::capture::RouteSuggestion;
  static constexpr std::string_view name = "RouteSuggestion";
  static constexpr auto fields =
      std::make_tuple(nullable("entityId", &T::entity_id), nullable("entityName", &T::entity_name),
                      required("confidence", &T::confidence), required("reason", &T::reason),
                      defaulted("signals", &T::signals));
};

QV_JSON_RECORD_CODEC(qv::gateway::capture::RouteSuggestion)
