#pragma once
// Recording one capability use in the audit trail.

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/action_event.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Appends `event` as given to the world's action events (never trimmed; the list lock is held only
// for the push), then writes its row when there is a feed store (`workspace_id` null), then a
// note in the "actions" folder of its entity's (else its workspace's) mirror folder, the workspace
// being the entity's `workspaceId` or "default". Never fails: store and mirror failures are logged
// by those layers. Concurrent calls may land in either order; each event is pushed exactly once.
boost::asio::awaitable<void> append_action_event(ControlState& world, const WorldServices& services,
                                                 ActionEvent event, const Clock& clock = *system_clock());

}  // namespace qv::gateway
