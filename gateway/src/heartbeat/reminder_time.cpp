#include "gateway/src/heartbeat/reminder_time.hpp"

namespace qv::gateway::reminders {

// Placeholder until the phrase grammar lands: understands nothing.
std::optional<Timestamp> parse_when_in_timezone(std::string_view, Timestamp, std::optional<int32_t>) { return std::nullopt; }

}  // namespace qv::gateway::reminders
