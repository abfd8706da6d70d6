#pragma once
// Bringing the world's tasks, entities and missions in line with their tables once the database has
// learned what became of commits it answered as not known (their answers lost, the server out of
// reach for the look-up): a change the server kept after all shows in the world at once, never only
// at the next start. The collections kept row by row have their own (RowJournal::reread_unknown).

#include <boost/asio/awaitable.hpp>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Reads back the rows of tasks, entities and missions whose writes were answered as not known and
// puts each one the table holds in the world as stored: a record taken back comes back, and one the
// world holds as its row was last known to take the table's copy (one changed since keeps its change,
// whose write is on its way). A row the table does not hold changes nothing (the change was not
// kept, and was taken back when it was answered); nor does an entity being deleted, or a task of an
// entity no longer in the world. With `none_left` (no outcome is unknown any more) the rows are
// forgotten afterwards; else they are read again at the next outcome learned.
boost::asio::awaitable<void> read_back_unknown_rows(ControlState& world, const WorldServices& services,
                                                    bool none_left);

}  // namespace qv::gateway
