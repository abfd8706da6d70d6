#pragma once
// Copying the world's tasks, missions and entities into their tables. Best effort: the world is the
// working truth, a failed write is repaired by a later whole-collection pass, and a store missing from
// the services means that store is not in use (the step is left out, nothing is logged).

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Writes one task's row, right after the caller changed it in memory (and released the lock).
// A failure is logged once as a warning and never reaches the caller.
boost::asio::awaitable<void> persist_task_row(const WorldServices& services, const Task& task);

// Writes the row of the task the caller has just made or changed as the world holds it when the
// store lets the write through (`changed` when it is no longer there): neither a change that
// overtook the caller's nor a periodic pass that ran meanwhile is overwritten by an older copy.
// A failure is logged like `persist_task_row` and also answered, so that a handler does not
// acknowledge a change that is only in memory; the periodic pass still carries it. Without a task
// store there is nothing to write and the answer is success.
boost::asio::awaitable<Status> persist_current_task_row(const ControlState& world, const WorldServices& services,
                                                        const Task& changed);

// Writes one mission's row; a failure is logged once as a warning and never reaches the caller.
boost::asio::awaitable<void> persist_mission(const WorldServices& services, const Mission& mission);

// Writes every in-memory task, one row at a time from a copy taken once the task store's single-row
// writes under way have finished (TaskStore::upsert_each). A failing row does not stop the pass: the
// others are still written, and the result is an error naming how many rows failed and the first
// failure. Never deletes a row.
boost::asio::awaitable<Status> sync_tasks_to_store(ControlState& world, const WorldServices& services);

// Makes the entities table equal to the in-memory list (rows of removed entities are deleted).
// Returns the store's first error.
boost::asio::awaitable<Status> sync_entities_to_store(ControlState& world, const WorldServices& services);

// Makes the missions table equal to the in-memory list. Returns the store's first error.
boost::asio::awaitable<Status> sync_missions_to_store(ControlState& world, const WorldServices& services);

}  // namespace qv::gateway
