#pragma once
// A change the gateway makes of its own accord (the executor, the chat's tools, reminders, imports,
// agent runs) of one task, entity or mission, kept from other readers until its row commits, as a
// request's change is: made in place under the list's write lock and held there
// (state/pending_changes.hpp), then written; committed, the hold goes; refused, the change is taken
// back field by field and its hold released in one write of the list, so no reader is ever shown a
// value whose write was refused (`committed_task` and its like).
//
// A writer is one call to make the change (`change_held_task`, or `hold_change` inside a write of its
// own) and one to settle it (`commit_held_task`, or `keep_held_task` for a change that stands however
// its row answers).

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/pending_changes.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// One change of a record: the record before it and after it, and its hold on what others are shown.
template <class T>
struct HeldChange {
  T was;
  T now;
  PendingHold<T> hold{};
};

// For a writer inside a write of the list that has just changed a record from `was` to `now`.
template <class T>
HeldChange<T> hold_change(PendingChanges<T>& pending, T was, T now) {
  PendingHold<T> hold = PendingHold<T>::take(pending, was, now);
  return HeldChange<T>{std::move(was), std::move(now), std::move(hold)};
}

// A record the gateway has just made (pushed onto its list under the write lock), not shown to
// other readers until its row answers.
template <class T>
struct HeldMaking {
  T made;
  PendingHold<T> hold{};
};

// For a writer inside a write of the list that has just pushed `made` onto it.
template <class T>
HeldMaking<T> hold_making(PendingChanges<T>& pending, T made) {
  PendingHold<T> hold = PendingHold<T>::take(pending, std::nullopt, made);
  return HeldMaking<T>{std::move(made), std::move(hold)};
}

// Changes the record `id` of `list` in place under its write lock: `change(T&)` answers whether it
// changed it (false: the record is left as it was, and the list's version with it). None when no
// record has the id or `change` declined.
template <class T, class F>
std::optional<HeldChange<T>> change_held(Guarded<std::vector<T>>& list, PendingChanges<T>& pending,
                                         std::string_view id, F&& change) {
  return list.write_noted_at(
      id, [&](std::vector<T>& records, ListEdits& edits, size_t at) -> std::optional<HeldChange<T>> {
        if (at == Guarded<std::vector<T>>::npos) return std::nullopt;
        T was = records[at];
        if (!change(records[at])) {
          // A declining `change` leaves the record alone; anything it touched goes back.
          records[at] = std::move(was);
          return std::nullopt;
        }
        edits.changed(at);
        return hold_change(pending, std::move(was), records[at]);
      });
}

template <class F>
std::optional<HeldChange<Task>> change_held_task(ControlState& world, std::string_view id, F&& change) {
  return change_held(world.tasks, world.pending_tasks, id, std::forward<F>(change));
}
template <class F>
std::optional<HeldChange<Entity>> change_held_entity(ControlState& world, std::string_view id, F&& change) {
  return change_held(world.entities, world.pending_entities, id, std::forward<F>(change));
}
template <class F>
std::optional<HeldChange<Mission>> change_held_mission(ControlState& world, std::string_view id, F&& change) {
  return change_held(world.missions, world.pending_missions, id, std::forward<F>(change));
}

// Writes the changed record's row (as the world holds it when the database writes it) and settles
// the change: committed, others are shown it from then on; refused, it is taken back field by field
// (what a later change set stays) and never shown. Answers the row's outcome; a refusal is logged.
boost::asio::awaitable<Status> commit_held_task(ControlState& world, const WorldServices& services,
                                                HeldChange<Task>& change);
boost::asio::awaitable<Status> commit_held_entity(ControlState& world, const WorldServices& services,
                                                  HeldChange<Entity>& change);
boost::asio::awaitable<Status> commit_held_mission(ControlState& world, const WorldServices& services,
                                                   HeldChange<Mission>& change);

// For a change that stands however its row answers, because what it records has already happened
// (a run's outcome): others are shown the committed version while its row is written, and the
// change once it answers; a refused row is logged and left to the periodic sync, which writes every
// task whose row differs, so it is kept, late, rather than taken back.
boost::asio::awaitable<void> keep_held_task(const ControlState& world, const WorldServices& services,
                                            HeldChange<Task>& change);
boost::asio::awaitable<void> keep_held_entity(const ControlState& world, const WorldServices& services,
                                              HeldChange<Entity>& change);
boost::asio::awaitable<void> keep_held_mission(const ControlState& world, const WorldServices& services,
                                               HeldChange<Mission>& change);
// The same for tasks the gateway made of its own accord (a plan's steps, a follow-up): what made
// them has happened, so they stand, their rows refused or not.
boost::asio::awaitable<void> keep_new_tasks(const ControlState& world, const WorldServices& services,
                                            std::vector<HeldMaking<Task>>& made);

}  // namespace qv::gateway
