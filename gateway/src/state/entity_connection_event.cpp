/*
 * Builds connection events, words their detail texts and picks an entity's latest events out of a
 * log. Producers pass the text from a detail function to make_connection_event, which stamps the
 * id and time. Reading the log back relies on events having been appended in time order.
 */
#include "gateway/src/state/entity_connection_event.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/ids.hpp"

namespace qv::gateway {

EntityConnectionEvent make_connection_event(EntityConnectionEventKind kind, std::string entity_id,
                                            std::string connection_id, std::optional<std::string> detail,
                                            const Clock& clock) {
  // The values follow the member order of the struct, not the parameter order, so `kind` comes
  // fifth. Five of the six members hold text, so reordering the string members there would still
  // compile and put values in the wrong place.
  return {new_uuid(), now_rfc3339(clock), std::move(entity_id), std::move(connection_id),
          kind,       std::move(detail)};
}

std::string detail_connection_created() {
  return "source=api";
}
std::string detail_oauth_started(std::string_view provider) {
  return fmt::format("provider={}", provider);
}
std::string detail_oauth_completed(std::string_view session_id) {
  return fmt::format("session_id={}", session_id);
}
std::string detail_verification_succeeded() {
  return "verification=domain_http";
}
std::string detail_connection_disconnected() {
  return "source=delete_endpoint";
}
std::string detail_secret_rotated() {
  return "credentials updated";
}

// Only the names of the payload's keys are recorded, not their values. Keys "text" and "media" end
// the line with "payload_keys=text,media"; an empty list leaves "payload_keys=" with nothing after
// it.
std::string detail_action_attempted(std::string_view action, std::string_view provider,
                                    std::string_view channel, const std::vector<std::string>& payload_keys) {
  return fmt::format("action={} provider={} channel={} payload_keys={}", action, provider, channel,
                     fmt::join(payload_keys, ","));
}

std::string detail_action_blocked(std::string_view action, std::string_view reason) {
  return fmt::format("action={} blocked: {}", action, reason);
}

std::string detail_order_ingested(std::string_view external_id, std::string_view task_id) {
  return fmt::format("openclaw_order_ingested external_id={} task_id={}", external_id, task_id);
}

// Newest means last in the vector; timestamps are not compared. With A1, B1, A2, A3 in the log,
// asking for entity A with limit 2 gives A3, A2. The walk stops as soon as the limit is met, and a
// limit of 0 gives an empty list.
std::vector<EntityConnectionEvent> newest_connection_events(const std::vector<EntityConnectionEvent>& events,
                                                            std::string_view entity_id, size_t limit) {
  std::vector<EntityConnectionEvent> out;
  for (auto it = events.rbegin(); it != events.rend() && out.size() < limit; ++it) {
    if (it->entity_id == entity_id) out.push_back(*it);
  }
  return out;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::EntityConnectionEvent> {
  using T = qv::gateway::EntityConnectionEvent;
  static constexpr std::string_view name = "EntityConnectionEvent";
  static constexpr bool array_form = true;
  // `kind` goes through the enum codec in the header, so it is stored as a word such as
  // "o_auth_started", and `detail` is left out when there is none.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("timestamp", &T::timestamp),
                      required("entityId", &T::entity_id), required("connectionId", &T::connection_id),
                      required("kind", &T::kind), optional("detail", &T::detail));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityConnectionEvent)
