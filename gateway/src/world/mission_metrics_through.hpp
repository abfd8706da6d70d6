#pragma once
// Keeping the world's mission-metric counters and their table in step, so that counted recommendations
// survive a crash between snapshots.

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Commits what was counted (the counters are kept row by row, in `world_mission_metrics`); call it
// after a change has been counted, before acknowledging it.
boost::asio::awaitable<Status> persist_mission_metrics(ControlState& world, const WorldServices& services);

// Start-up: each counter of the table earlier versions kept (`mission_metrics`) raises the world's
// counter of that name to the stored count (counters only grow, so the larger is the later).
boost::asio::awaitable<Status> hydrate_mission_metrics(ControlState& world, const WorldServices& services);

}  // namespace qv::gateway
