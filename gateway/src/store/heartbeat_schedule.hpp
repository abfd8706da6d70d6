#pragma once
// The one rule that turns a heartbeat's schedule into its next fire time; every place that creates,
// changes or fires a beat uses it.

#include <optional>

#include "common/time.hpp"
#include "gateway/src/state/heartbeat.hpp"

namespace qv::gateway::heartbeat_store {

// The beat's next cron occurrence after `after` (six fields, seconds first, UTC), else `after` plus a
// positive cadence, else none.
std::optional<Timestamp> next_fire_at(const Heartbeat& beat, Timestamp after);

}  // namespace qv::gateway::heartbeat_store
