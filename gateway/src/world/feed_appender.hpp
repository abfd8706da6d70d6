#pragma once
// The one way into the operator feed, and what the world's event appenders share: finding the
// entity an event names and the workspace it belongs to, and running mirror writes off the
// coroutine threads.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

struct FeedRowCompanion;  // gateway/src/store/feed_store.hpp

// The in-memory feed keeps the newest this many events of each workspace.
inline constexpr size_t kOperatorFeedMemoryCap = 500;

// Cuts each workspace of the in-memory feed back to its newest kOperatorFeedMemoryCap events (an
// event of no entity belongs to "default", one of an unknown entity to no workspace).
void trim_operator_feed(std::vector<OperatorFeedEvent>& feed, const EntityWorkspaces& workspaces);

// Appends `event` as given (nothing is assigned): to the in-memory feed, where each workspace keeps
// its newest 500 by append order (an event belongs to the workspace of its entity, one without an
// entity to "default", as the feed's readers see it; events of an unknown entity count together),
// so one workspace's events never push out another's; to the feed table when there is a feed store; as a note
// in the "audit" folder of its entity's (else its workspace's) mirror folder; and, for the notifying kinds,
// as a signal with its workspace id when there is a sender and the entity is not in its quiet hours (`clock`
// read in the host's local time). Memory, table and signal orders agree: the feed's write lock is
// held only while the event takes its place in memory and in the store's queue, and the store
// commits and settles rows in queue order, so concurrent appends share one commit. Answers once the
// row is durable and the note written. Never fails: store and mirror failures are logged by those
// layers, a closed channel drops the signal. The caller must not hold the entities or feed lock.
boost::asio::awaitable<void> append_operator_feed_event(ControlState& world, const WorldServices& services,
                                                        OperatorFeedEvent event,
                                                        const Clock& clock = *system_clock());

// `append_operator_feed_event` for the events one change announces, in the order given: they take
// their places one after the other in one hold of the feed lock, so nothing comes between them, and
// the first event's row commits in one transaction with `alongside` (the change's own row, on the
// feed store's database: see FeedRowCompanion), so that a change and its announcement cost one
// commit. When no row carries it (no feed store, or no events), `alongside` is settled with an
// error without having run. `note_alongside`, when given, is the change's own note, written first
// in the same hand-off to the file threads as the events' notes (it logs its own failures). Answers
// once every row is durable (or failed) and every note written.
boost::asio::awaitable<void> append_operator_feed_events(ControlState& world, const WorldServices& services,
                                                         std::vector<OperatorFeedEvent> events,
                                                         FeedRowCompanion alongside,
                                                         std::function<void()> note_alongside = {},
                                                         const Clock& clock = *system_clock());

// The entity an event names, as a copy (first match by id, byte for byte), and the event's workspace:
// that entity's `workspaceId` unchanged, else "default". An unknown id is no error.
struct EventHome {
  std::optional<Entity> entity;
  std::string workspace_id;
};
EventHome find_event_home(const ControlState& world, const std::optional<std::string>& entity_id);

// Runs blocking mirror work on the world's file pool and resumes the caller afterwards. An exception
// thrown by `work` is logged and swallowed: a mirror note never fails its caller.
boost::asio::awaitable<void> run_mirror_work(const ControlState& world, std::function<void()> work);

}  // namespace qv::gateway
