#pragma once
// Start-up of the world's collections kept row by row in tables of their own (the DurableList and
// DurableMap members of ControlState, store/world_table_store.hpp).

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::gateway {

class ControlState;
class WorldTableStore;

// The tables of those collections, in declaration order.
std::vector<std::string> world_table_names();

// Reads each collection from its table. A table marked as the collection's copy (or holding rows) is
// the collection, whatever an older snapshot still held; an unmarked empty table receives what the
// world holds now (an earlier version's snapshot, or a fresh world's seeds) and is marked, in one
// transaction. A row that does not read as its record is left in its table, skipped with a warning.
// Answers the first failure; the collection whose table failed keeps what the snapshot gave it.
boost::asio::awaitable<Status> hydrate_world_tables(ControlState& world, WorldTableStore& store);

// From now on the world's changes to those collections are committed to `store`; a change made
// outside any request is committed by a commit spawned on `executor`.
void attach_world_journal(ControlState& world, std::shared_ptr<WorldTableStore> store,
                          boost::asio::any_io_executor executor);

}  // namespace qv::gateway
