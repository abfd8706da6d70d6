#pragma once
// The log of what happens to an entity's connections, and the detail texts its producers write.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/state/unit_enum.hpp"

namespace qv::gateway {

enum class EntityConnectionEventKind : uint8_t {
  ConnectionCreated,
  OAuthStarted,
  OAuthCompleted,
  VerificationRequested,
  VerificationSucceeded,
  ConnectionReauthRequired,
  ConnectionValidated,
  ConnectionTestFailed,
  ConnectionDisconnected,
  ActionAttempted,
  ActionBlockedByPolicy,
  ActionSucceeded,
  SecretRotated,
};

struct EntityConnectionEvent {
  std::string id;
  std::string timestamp;  // RFC 3339, kept as text
  std::string entity_id;
  // The connection; for "o_auth_started" the connection session.
  std::string connection_id;
  EntityConnectionEventKind kind = EntityConnectionEventKind::ConnectionCreated;
  std::optional<std::string> detail;

  bool operator==(const EntityConnectionEvent&) const = default;
};

// A new event with a fresh id and the clock's time.
EntityConnectionEvent make_connection_event(EntityConnectionEventKind kind, std::string entity_id,
                                            std::string connection_id, std::optional<std::string> detail,
                                            const Clock& clock);

// Detail texts, one per producer.
std::string detail_connection_created();                          // "source=api"
std::string detail_oauth_started(std::string_view provider);      // "provider=<p>"
std::string detail_oauth_completed(std::string_view session_id);  // "session_id=<id>"
std::string detail_verification_succeeded();                      // "verification=domain_http"
std::string detail_connection_disconnected();                     // "source=delete_endpoint"
std::string detail_secret_rotated();                              // "credentials updated"
// "action=<a> provider=<p> channel=<c> payload_keys=<k1,k2>"
std::string detail_action_attempted(std::string_view action, std::string_view provider,
                                    std::string_view channel, const std::vector<std::string>& payload_keys);
// "action=<a> blocked: <reason>"
std::string detail_action_blocked(std::string_view action, std::string_view reason);
// "openclaw_order_ingested external_id=<e> task_id=<t>"
std::string detail_order_ingested(std::string_view external_id, std::string_view task_id);

// The events of `entity_id`, newest first, at most `limit`.
std::vector<EntityConnectionEvent> newest_connection_events(const std::vector<EntityConnectionEvent>& events,
                                                            std::string_view entity_id, size_t limit = 200);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntityConnectionEvent);

template <>
struct qv::json::EnumWire<qv::gateway::EntityConnectionEventKind> {
  static constexpr std::string_view type_name = "EntityConnectionEventKind";
  static constexpr std::array<std::string_view, 13> wire = {
      "connection_created",     "o_auth_started",           "o_auth_completed",
      "verification_requested", "verification_succeeded",   "connection_reauth_required",
      "connection_validated",   "connection_test_failed",   "connection_disconnected",
      "action_attempted",       "action_blocked_by_policy", "action_succeeded",
      "secret_rotated"};
  static constexpr std::array<std::string_view, 13> names = {
      "ConnectionCreated",     "OAuthStarted",          "OAuthCompleted",
      "VerificationRequested", "VerificationSucceeded", "ConnectionReauthRequired",
      "ConnectionValidated",   "ConnectionTestFailed",  "ConnectionDisconnected",
      "ActionAttempted",       "ActionBlockedByPolicy", "ActionSucceeded",
      "SecretRotated"};
};

template <>
struct qv::json::Codec<qv::gateway::EntityConnectionEventKind>
    : qv::gateway::UnitEnumCodec<qv::gateway::EntityConnectionEventKind> {};
