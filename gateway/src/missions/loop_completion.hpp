#pragma once
// Closing the books of a goal-loop mission: declaring it complete (status, metric, feed, final report)
// and adding a coding-agent session's cost to the running total its budget is checked against.
//
// Both take the world's locks one at a time and never hold one across a row write or a feed append.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Marks the world's mission with `mission.id` completed (`updated_at` and `last_reviewed_at` now) and
// writes it through, records the time-to-first-completed-mission metric once, announces
// "mission_completed" for the caller's copy, then has the final report written. A mission the world no
// longer holds only skips its status change and report; the metric and the event still happen.
boost::asio::awaitable<void> complete_loop_mission(ControlState& world, const WorldServices& services,
                                                   const Mission& mission,
                                                   const Clock& clock = *system_clock());

// Adds `cost_usd` to the loop cost of the first mission with `mission_id` that has a loop
// configuration, and writes that mission through. A cost that is not above zero, or no such mission,
// changes and writes nothing. Parallel accruals for one mission all count.
boost::asio::awaitable<void> accrue_loop_cost(ControlState& world, const WorldServices& services,
                                              std::string mission_id, double cost_usd);

// The id of the task's mission when the world holds that mission with a loop configuration.
std::optional<std::string> loop_mission_id_for_task(const ControlState& world, const Task& task);

}  // namespace qv::gateway
