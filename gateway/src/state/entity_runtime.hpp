#pragma once
// How far the system may act for an entity (automation and heartbeat modes), its default chat
// session, and its daily quiet hours in the host's local time, with the rule that decides whether
// those hours hold now.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/state/unit_enum.hpp"

namespace qv::gateway {

enum class AutomationMode : uint8_t { Manual, Suggest, AutoRun };
enum class EntityHeartbeatMode : uint8_t { Off, Suggest, Execute };

// Times of day as the user wrote them ("22:00", "22:00:30"); checked only when evaluated.
struct QuietHoursLocal {
  std::string start;
  std::string end;

  bool operator==(const QuietHoursLocal&) const = default;
};

struct EntityRuntimeConfig {
  AutomationMode automation_mode = AutomationMode::Manual;
  EntityHeartbeatMode heartbeat_mode = EntityHeartbeatMode::Off;
  std::optional<std::string> default_chat_session_id;
  std::optional<QuietHoursLocal> quiet_hours_local;

  bool operator==(const EntityRuntimeConfig&) const = default;
};

// An entity without runtime settings behaves as fully automatic.
inline constexpr AutomationMode kAutomationWithoutSettings = AutomationMode::AutoRun;
inline constexpr EntityHeartbeatMode kHeartbeatWithoutSettings = EntityHeartbeatMode::Execute;

// A time of day as a duration since local midnight, fractions of a second included.
using TimeOfDay = std::chrono::nanoseconds;

// Reads "H:M" or "H:M:S" (one or two digits per field, hour 0-23, minute and second 0-59) after
// trimming white space; nullopt for anything else.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

// Whether `now` lies in the window: start inclusive, end exclusive, across midnight when start is
// later than end. Equal start and end, or a malformed time, make an empty window.
bool quiet_hours_active(const QuietHoursLocal& window, TimeOfDay now);

// The time of day of `t` on the host's local clock (the process's time zone, TZ included).
TimeOfDay local_time_of_day(Timestamp t);

// Whether an entity with these settings is quiet at `t`; none, or settings without quiet hours, are
// never quiet.
bool entity_quiet_at(const std::optional<EntityRuntimeConfig>& runtime, Timestamp t);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::QuietHoursLocal);
QV_JSON_CODEC(qv::gateway::EntityRuntimeConfig);

template <>
struct qv::json::EnumWire<qv::gateway::AutomationMode> {
  static constexpr std::string_view type_name = "AutomationMode";
  static constexpr std::array<std::string_view, 3> wire = {"manual", "suggest", "auto_run"};
  static constexpr std::array<std::string_view, 3> names = {"Manual", "Suggest", "AutoRun"};
};

template <>
struct qv::json::EnumWire<qv::gateway::EntityHeartbeatMode> {
  static constexpr std::string_view type_name = "EntityHeartbeatMode";
  static constexpr std::array<std::string_view, 3> wire = {"off", "suggest", "execute"};
  static constexpr std::array<std::string_view, 3> names = {"Off", "Suggest", "Execute"};
};

template <>
struct qv::json::Codec<qv::gateway::AutomationMode>
    : qv::gateway::UnitEnumCodec<qv::gateway::AutomationMode> {};
template <>
struct qv::json::Codec<qv::gateway::EntityHeartbeatMode>
    : qv::gateway::UnitEnumCodec<qv::gateway::EntityHeartbeatMode> {};
