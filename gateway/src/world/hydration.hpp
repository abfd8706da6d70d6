#pragma once
// Start-up reconciliation of the world with the tasks, entities and missions tables. Run once, in
// this order, before the listener and the loops start: tasks, (entities seed), entities, missions,
// default heartbeats, (agents seed, director states).

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"
#include "memory/database.hpp"

namespace qv::gateway {

// Tasks: with rows in the table, rows whose id memory lacks are appended in table order (a repeated
// id counts once). Where both hold a task, the newer copy stays: a row written after the snapshot
// was saved (`snapshot_saved_at`) replaces the snapshot's copy in place; otherwise memory's copy
// stays. Without a known snapshot time memory's copy always stays. With an empty table, every
// in-memory task is written to it once. Only the rows that can change memory are read as tasks (an
// unknown id, or written after the snapshot). Once the table holds every task (the rows of tasks
// the snapshot held that the table lacked or held older are written first), the table becomes the
// tasks' durable copy (TaskStore::keep_tasks): snapshots save `tasks` empty from then on, and
// the next start reads the tasks from the table alone. Errors: the listing's, or the first failed
// write (memory unchanged either way; the snapshot then keeps the tasks). No task store: success at
// once.
boost::asio::awaitable<Status> hydrate_tasks_from_store(
    ControlState& world, const WorldServices& services,
    std::optional<Timestamp> snapshot_saved_at = std::nullopt);
// The same with the task table as `TaskStore::list_all_stamped` answered it with no filter, read
// before (start-up reads it while it loads the world).
struct StampedTasks;
boost::asio::awaitable<Status> hydrate_tasks_from_store(ControlState& world, const WorldServices& services,
                                                        std::optional<Timestamp> snapshot_saved_at,
                                                        Result<StampedTasks> prefetched);

// Entities: table rows, when there are any, replace the in-memory list wholesale; an empty table
// receives the in-memory entities once. Returns the store's error, memory unchanged.
boost::asio::awaitable<Status> hydrate_entities_from_store(ControlState& world,
                                                           const WorldServices& services);

// Missions: the same rules as entities, on the missions table, with no log lines.
boost::asio::awaitable<Status> hydrate_missions_from_store(ControlState& world,
                                                           const WorldServices& services);
// The same with the table as `MissionStore::list_all` answered it, read before (start-up reads it
// while it loads the world).
boost::asio::awaitable<Status> hydrate_missions_from_store(ControlState& world, const WorldServices& services,
                                                           Result<std::vector<Mission>> prefetched);

// Gives every entity without a heartbeat its default plan (a heartbeat store required; none:
// nothing). Logs the outcome itself; never fails.
boost::asio::awaitable<void> backfill_world_default_heartbeats(ControlState& world,
                                                               const WorldServices& services,
                                                               const Clock& clock = *system_clock());

}  // namespace qv::gateway
