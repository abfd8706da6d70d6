#include "gateway/src/world/held_change.hpp"

#include "gateway/src/world/held_in_rows.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

asio::awaitable<Status> commit_held_task(ControlState& world, const WorldServices& services,
                                         HeldChange<Task>& change) {
  const Status saved = co_await persist_current_task_row(world, services, change.now);
  if (!saved) {
    take_back_task_change(world, change.was, change.now, change.hold);
    (void)co_await restore_refused_rows(world, services);
    co_return saved;
  }
  change.hold.release();
  co_return saved;
}

asio::awaitable<Status> commit_held_entity(ControlState& world, const WorldServices& services,
                                           HeldChange<Entity>& change) {
  const Status saved = co_await persist_current_entity_row(world, services, change.now);
  if (!saved) {
    take_back_entity_change(world, change.was, change.now, change.hold);
    (void)co_await restore_refused_rows(world, services);
    co_return saved;
  }
  change.hold.release();
  co_return saved;
}

asio::awaitable<Status> commit_held_mission(ControlState& world, const WorldServices& services,
                                            HeldChange<Mission>& change) {
  const Status saved = co_await persist_mission_with_tasks(world, services, change.now, {});
  if (!saved) {
    take_back_mission_change(world, change.was, change.now, change.hold);
    (void)co_await restore_refused_rows(world, services);
    co_return saved;
  }
  change.hold.release();
  co_return saved;
}

asio::awaitable<void> keep_held_task(const ControlState& world, const WorldServices& services,
                                     HeldChange<Task>& change) {
  (void)co_await persist_current_task_row(world, services, change.now);
  change.hold.release();
}

asio::awaitable<void> keep_new_tasks(const ControlState& world, const WorldServices& services,
                                     std::vector<HeldMaking<Task>>& made) {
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
