#pragma once
// Start-up of the two activity logs from their tables: the snapshot no longer carries them.

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::gateway {

class ControlState;
struct WorldServices;

// The operator feed from its table (each workspace's newest events, as the appender keeps them) and
// the action events from theirs. Events only the world holds (an earlier version's snapshot) are
// written to the tables first, so none is lost on the way. The entities must be loaded already: the
// feed is trimmed by their workspaces. No feed store: nothing changes. Answers the first failure;
// the lists then keep what the snapshot gave them.
boost::asio::awaitable<Status> hydrate_feed_and_actions(ControlState& world, const WorldServices& services);

}  // namespace qv::gateway
