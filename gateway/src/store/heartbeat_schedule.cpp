#include "gateway/src/store/heartbeat_schedule.hpp"

namespace qv::gateway::heartbeat_store {

// Placeholder until the schedule rule lands: never fires.
std::optional<Timestamp> next_fire_at(const Heartbeat&, Timestamp) { return std::nullopt; }

}  // namespace qv::gateway::heartbeat_store
