#pragma once
// Removing an entity for good: everything the world holds that names it, then its traces in the
// database. Hard removal, not a mark; the folders on disk and the bytes of its uploads stay.
//
// The steps span tables that cannot change in one transaction, so a deletion is recorded before its
// first step (`begin_entity_deletion`) and struck off after its last, and the entity's own row goes
// last: a deletion cut off by a crash or a database outage is finished by the next start
// (`finish_entity_deletions`), and until then the entity is still there to be deleted again.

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
boost::asio::awaitable<RemovedEntityItems> remove_entity_from_world(ControlState& world,
                                                                    std::string entity_id);

// Records that the deletion of `entity_id` has begun. Error: "record entity deletion …".
boost::asio::awaitable<Status> begin_entity_deletion(const ServerState& state, std::string entity_id);

// Whether `error` says the database server did not answer (its bounded wait ran out, or a commit's
// outcome is not known): every later wait on it would run out too.
bool server_did_not_answer(const Error& error);

// The database half, each step tried whatever the others did, every failure logged as a warning
// ("entity delete: …" with entity_id and error): the world's queued rows (the connections and files
// taken out), its heartbeats and their results, its task rows, mission rows, documents, canvas, feed
// and action rows, scheduled tasks, both memory namespaces, the rows of the removed approvals, the
// removed connections' and sessions' credential-store entries, and last the entity's row. Steps
// whose store is absent are left out silently. When every step went through, the deletion's record
// is struck off; the first failure otherwise (the record stays, for the next start). A step the
// server did not answer (`server_did_not_answer`) ends it at once, so that a deletion over a path gone
// silent waits out one bound, not one per step: the rest, the entity's row among it, is left to the
// next start (the removed connections' secrets still go when the world's rows were committed).
boost::asio::awaitable<Status> cascade_entity_cloud_delete(const ServerState& state, std::string entity_id,
                                                           RemovedEntityItems removed);

// Finishes every deletion recorded and not struck off: for start-up, before the port opens.
boost::asio::awaitable<void> finish_entity_deletions(const ServerState& state);

}  // namespace qv::gateway::api
