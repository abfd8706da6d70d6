#pragma once
// Copying the world's tasks, missions and entities into their tables. Best effort: the world is the
// working truth, a failed write is repaired by a later pass, and a store missing from the services
// means that store is not in use (the step is left out, nothing is logged).
//
// A pass writes only what changed: each store keeps a ledger of what its rows hold (a digest of the
// record each row was last written from, or read back as), and a pass writes the records whose
// digest differs. A pass that finds nothing to write remembers the list's version and the ledger's
// generation; while neither moves (nothing was written to the list, nothing to the table) the next
// pass does nothing at all. Every change to a list moves its version (Guarded::write, and
// Guarded::write_noted when it changed something), so no change escapes a pass. A pass reads the list one
// record at a time and writes each row with the record as it stands when the database writes it, so a writer
// of the list never waits on a pass for longer than one record, and a row never goes back to a copy older
// than one written through.

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Writes one task's row, right after the caller changed it in memory (and released the lock), as
// `persist_current_task_row` does (a task deleted meanwhile stays deleted), for callers with no answer
// to hold back: a failure is logged once as a warning and never reaches the caller.
boost::asio::awaitable<void> persist_task_row(const ControlState& world, const WorldServices& services,
                                              const Task& task);

// Writes the row of the task the caller has just made or changed as the world holds it when the
// database writes the row (nothing when it is no longer there: a deleted task stays deleted): neither
// a change that overtook the caller's nor a pass that ran meanwhile is overwritten by an older copy. A
// failure is logged like `persist_task_row` and also answered, so that a handler does not acknowledge a
// change that is only in memory: it takes the change back (take_back_task_change). Without a task store there
// is nothing to write and the answer is success.
boost::asio::awaitable<Status> persist_current_task_row(const ControlState& world,
                                                        const WorldServices& services, const Task& changed);

// Takes back a change of a task whose row the database refused: each field the change set that still
// holds what it left goes back to `before`'s; a field a later change set since keeps that change's
// value, and a task that is gone stays gone. True when anything was taken back.
bool take_back_task_change(ControlState& world, const Task& before, const Task& after);
// The same for an entity, a mission.
bool take_back_entity_change(ControlState& world, const Entity& before, const Entity& after);
bool take_back_mission_change(ControlState& world, const Mission& before, const Mission& after);

// As above, and releases `hold` (the change's hold on what other readers are shown) in the same
// write of the list: readers are shown the record as committed until the refused change is gone.
bool take_back_task_change(ControlState& world, const Task& before, const Task& after,
                           PendingHold<Task>& hold);
bool take_back_entity_change(ControlState& world, const Entity& before, const Entity& after,
                             PendingHold<Entity>& hold);
bool take_back_mission_change(ControlState& world, const Mission& before, const Mission& after,
                              PendingHold<Mission>& hold);

// What a reader other than the request that changed it is shown of a task: `live`, as the list holds
// it, with every change held for it (ControlState::pending_tasks) taken back field by field, newest
// first, so a change shows to others only once committed; none when the task's making is not yet
// committed. To be called under the tasks' read lock (holds are taken and taken back under the write
// lock). A task with no change held costs one look-up; with none held at all, nothing.
std::optional<Task> committed_task(const ControlState& world, const Task& live);
// The same for an entity, a mission.
std::optional<Entity> committed_entity(const ControlState& world, const Entity& live);
std::optional<Mission> committed_mission(const ControlState& world, const Mission& live);

// Takes `after` in `list` back to `before`, unless a later change overtook it or it is gone.
template <class T>
bool take_back_change(Guarded<std::vector<T>>& list, const T& before, const T& after) {
  return list.write_noted([&](std::vector<T>& records, ListEdits& edits) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].id != after.id) continue;
      if (!(records[i] == after)) return false;
      records[i] = before;
      edits.changed(i);
      return true;
    }
    return false;
  });
}

// The entity counterparts of `persist_current_task_row`: the row of the entity the caller has just
// made or changed, written from the world's copy when the database writes it (nothing when the
// entity has left the world meanwhile: its row is the deletion's). A failure is logged and
// answered; without an entity store: success.
boost::asio::awaitable<Status> persist_current_entity_row(const ControlState& world,
                                                          const WorldServices& services,
                                                          const Entity& changed);

// Writes the row of the mission the caller has just changed and the rows of the tasks `task_ids`, each
// as the world holds it when the database writes it, in one transaction: a change of a mission and of
// its tasks is kept whole or not at all. A task store on another database (or none) writes its rows
// after the mission's; without a mission store the task rows alone are written. A failure is logged
// and answered (the first one).
boost::asio::awaitable<Status> persist_mission_with_tasks(const ControlState& world,
                                                          const WorldServices& services,
                                                          const Mission& changed,
                                                          std::vector<std::string> task_ids);

// Deletes the row of an entity the caller has taken out of the world. The error is answered, not
// logged; without an entity store: success.
boost::asio::awaitable<Status> remove_entity_row(const WorldServices& services, std::string entity_id);

// Writes one mission's row; a failure is logged once as a warning and never reaches the caller.
boost::asio::awaitable<void> persist_mission(const WorldServices& services, const Mission& mission);

// Commits every change the world's journal holds now, for a caller that must know the outcome before
// it acts outside the world (stops a program, removes a file or a secret) or writes a row of another
// store: the changes a refused commit held are taken back (RowJournal::settle) before the error is
// answered, so the world is then as the tables hold it. In a request, the answer is the fate of that
// request's own changes (RowJournal::commit_own), not of whatever other change went last.
boost::asio::awaitable<Status> commit_journal_now(ControlState& world);

// How hard a pass tries to leave nothing behind.
enum class PassRounds {
  // One look: a record changed while the pass read the list is left to the next pass.
  One,
  // Looks again while the list changed during the look (a few times at most): for the final flush.
  UntilSettled,
};

// Writes the row of every task whose row does not hold it, in a few transactions. A failing row does
// not stop the pass: the others are still written, and the result is an error naming how many rows
// failed and the first failure. Never deletes a row.
boost::asio::awaitable<Status> sync_tasks_to_store(ControlState& world, const WorldServices& services,
                                                   PassRounds rounds = PassRounds::One);

// Makes the entities table equal to the in-memory list: writes the rows that differ and deletes the
// rows of entities no longer in memory. Returns the store's first error.
boost::asio::awaitable<Status> sync_entities_to_store(ControlState& world, const WorldServices& services,
                                                      PassRounds rounds = PassRounds::One);

// Makes the missions table equal to the in-memory list, as `sync_entities_to_store` does.
boost::asio::awaitable<Status> sync_missions_to_store(ControlState& world, const WorldServices& services,
                                                      PassRounds rounds = PassRounds::One);

}  // namespace qv::gateway
