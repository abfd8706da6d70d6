#pragma once
// Writing a mission's final report into the mission: built from its tasks and verification runs,
// stored in place of any earlier one, written through and announced in the operator feed.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// The new report text, or none when no mission has `mission_id`. The text is built with no lock
// held; the mission's row is written before the feed event "mission_report_ready" is appended (the
// event is appended even when the mission vanished while the text was built).
boost::asio::awaitable<std::optional<std::string>> generate_mission_report(
    ControlState& world, const WorldServices& services, std::string mission_id,
    const Clock& clock = *system_clock());

}  // namespace qv::gateway
