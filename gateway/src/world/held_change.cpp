/*
 * Settles changes that already stand in memory under a hold, by writing their rows. The commit
 * functions share one template and undo a refused change, while the keep functions let it stand
 * and drop the hold once the row has answered, whatever the answer.
 */
#include "gateway/src/world/held_change.hpp"

#include "gateway/src/world/held_in_rows.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

namespace {

// Gives the mission writer the three-parameter shape that `commit_held` expects, with an empty
// task list so that no tasks are passed along.
asio::awaitable<Status> persist_mission_alone(const ControlState& world, const WorldServices& services,
                                              const Mission& mission) {
  co_return co_await persist_mission_with_tasks(world, services, mission, {});
}

// Writes the changed record's row with `persist`; refused, `take_back` undoes the change and any row
// another write took it into is made again from the world.
template <class T>
asio::awaitable<Status> commit_held(ControlState& world, const WorldServices& services, HeldChange<T>& change,
                                    asio::awaitable<Status> (*persist)(const ControlState&,
                                                                       const WorldServices&, const T&),
                                    bool (*take_back)(ControlState&, const T&, const T&, PendingHold<T>&)) {
  const Status saved = co_await persist(world, services, change.now);
  if (!saved) {
    // Must come before the rows are restored: they are made again from the world, which would
    // otherwise still contain the refused value. The hold is passed in because it ends together
    // with the undo.
    take_back(world, change.was, change.now, change.hold);
    (void)co_await restore_refused_rows(world, services);
    co_return saved;
  }
  // Released only after the row is stored; any earlier, and readers could see a value that is then
  // refused.
  change.hold.release();
  co_return saved;
}

}  // namespace

asio::awaitable<Status> commit_held_task(ControlState& world, const WorldServices& services,
                                         HeldChange<Task>& change) {
  // Hands on the awaitable without being a coroutine itself, so `change` and the other references
  // must stay alive until the caller has awaited it.
  return commit_held<Task>(world, services, change, &persist_current_task_row, &take_back_task_change);
}

asio::awaitable<Status> commit_held_entity(ControlState& world, const WorldServices& services,
                                           HeldChange<Entity>& change) {
  return commit_held<Entity>(world, services, change, &persist_current_entity_row, &take_back_entity_change);
}

asio::awaitable<Status> commit_held_mission(ControlState& world, const WorldServices& services,
                                            HeldChange<Mission>& change) {
  return commit_held<Mission>(world, services, change, &persist_mission_alone, &take_back_mission_change);
}

asio::awaitable<void> keep_held_task(const ControlState& world, const WorldServices& services,
                                     HeldChange<Task>& change) {
  (void)co_await persist_current_task_row(world, services, change.now);
  // Reached after a refusal too, since the status is dropped on purpose.
  change.hold.release();
}

asio::awaitable<void> keep_new_tasks(const ControlState& world, const WorldServices& services,
                                     std::vector<HeldMaking<Task>>& made) {
  // Rows are written one after another, and a task becomes visible once its own row has answered,
  // without waiting for the rest.
  for (HeldMaking<Task>& task : made) {
    (void)co_await persist_current_task_row(world, services, task.made);
    task.hold.release();
  }
}

asio::awaitable<void> keep_held_entity(const ControlState& world, const WorldServices& services,
                                       HeldChange<Entity>& change) {
  (void)co_await persist_current_entity_row(world, services, change.now);
  change.hold.release();
}

asio::awaitable<void> keep_held_mission(const ControlState& world, const WorldServices& services,
                                        HeldChange<Mission>& change) {
  (void)co_await persist_mission_with_tasks(world, services, change.now, {});
  change.hold.release();
}

}  // namespace qv::gateway
