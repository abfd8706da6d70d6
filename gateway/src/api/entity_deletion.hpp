#pragma once
// Removing an entity for good: everything the world holds that names it, then its traces in the
// database. Hard removal, not a mark; the folders on disk and the bytes of its uploads stay.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
class ControlState;
}  // namespace qv::gateway

namespace qv::gateway::api {

// Takes every element that names `entity_id` out of the world, one collection at a time (each under
// its own write lock, released before the next): the entity, its tasks, missions, approvals, feed
// events, connections with their events and sessions, and its uploaded-file records. Answers the
// ids of the approvals removed, whose rows go with them.
boost::asio::awaitable<std::vector<std::string>> remove_entity_from_world(ControlState& world,
                                                                          std::string entity_id);

// The database half, each step tried whatever the others did, every failure logged as a warning
// ("entity delete: …" with entity_id and error): the entity's row, its heartbeats and their results,
// its task rows, mission rows, documents, canvas, feed and action rows, scheduled tasks, both memory
// namespaces, and the rows of `approval_ids`. Steps whose store is absent are left out silently.
// Answers the failure of the entity's row: the one step a restart would undo the deletion without.
boost::asio::awaitable<Status> cascade_entity_cloud_delete(const ServerState& state, std::string entity_id,
                                                           std::vector<std::string> approval_ids);

}  // namespace qv::gateway::api
