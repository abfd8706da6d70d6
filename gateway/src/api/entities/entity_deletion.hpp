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

// What left the world with an entity and still has copies elsewhere.
struct RemovedEntityItems {
  std::vector<std::string> approval_ids;  // their rows go too
  // Their credential-store entries go too: a deleted entity leaves no usable secret behind.
  std::vector<std::string> connection_ids;
  std::vector<std::string> session_secret_refs;
};

// Takes every element that names `entity_id` out of the world, one collection at a time (each under
// its own write lock, released before the next): the entity, its tasks, missions, approvals, feed
// events, connections with their events and sessions, and its uploaded-file records.
boost::asio::awaitable<RemovedEntityItems> remove_entity_from_world(ControlState& world, std::string entity_id);

// The database half, each step tried whatever the others did, every failure logged as a warning
// ("entity delete: …" with entity_id and error): the entity's row, its heartbeats and their results,
// its task rows, mission rows, documents, canvas, feed and action rows, scheduled tasks, both memory
// namespaces, and the rows of the removed approvals; then the removed connections' and sessions'
// credential-store entries. Steps whose store is absent are left out silently.
// Answers the failure of the entity's row: the one step a restart would undo the deletion without.
boost::asio::awaitable<Status> cascade_entity_cloud_delete(const ServerState& state, std::string entity_id,
                                                           RemovedEntityItems removed);

}  // namespace qv::gateway::api
