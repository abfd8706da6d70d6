#include "gateway/src/world/write_through.hpp"

#include "common/logging.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<void> persist_task_row(const WorldServices& services, const Task& task) {
  auto store = services.tasks;
  if (!store) co_return;
  auto s = co_await store->upsert(task);
  if (!s) {
    state_log()->warn("task write-through failed; periodic sync will retry task_id={} error={}", task.id,
                      s.error().joined());
  }
}

asio::awaitable<Status> persist_current_task_row(const ControlState& world, const WorldServices& services,
                                                const Task& changed) {
  auto store = services.tasks;
  if (!store) co_return Status{};
  std::function<std::optional<Task>()> latest = [&world, &changed]() -> std::optional<Task> {
    return world.tasks.read([&](const std::vector<Task>& tasks) {
      // From the end: ids are unique, and a task just made is the last one.
      for (auto t = tasks.rbegin(); t != tasks.rend(); ++t) {
        if (t->id == changed.id) return *t;
      }
      return changed;
    });
  };
  auto s = co_await store->upsert_latest(std::move(latest));
  if (!s) {
    state_log()->warn("task write-through failed; periodic sync will retry task_id={} error={}", changed.id,
                      s.error().joined());
  }
  co_return s;
}

asio::awaitable<void> persist_mission(const WorldServices& services, const Mission& mission) {
  auto store = services.missions;
  if (!store) co_return;
  auto s = co_await store->upsert(mission);
  if (!s) {
    state_log()->warn("mission write-through failed; periodic sync will retry mission_id={} error={}",
                      mission.id, s.error().joined());
  }
}

asio::awaitable<Status> sync_tasks_to_store(ControlState& world, const WorldServices& services) {
  auto store = services.tasks;
  if (!store) co_return Status{};
  // The copy is taken inside the store's pass, so no row written through after it is overwritten.
  std::function<std::vector<Task>()> current = [&world] { return world.tasks.copy(); };
  co_return co_await store->upsert_each(std::move(current));
}

asio::awaitable<Status> sync_entities_to_store(ControlState& world, const WorldServices& services) {
  auto store = services.entities;
  if (!store) co_return Status{};
  // The store copies the list only once it holds its own pass lock, so a write that raced the copy
  // is never pruned.
  std::function<std::vector<Entity>()> current = [&world] { return world.entities.copy(); };
  co_return co_await store->sync_all(std::move(current));
}

asio::awaitable<Status> sync_missions_to_store(ControlState& world, const WorldServices& services) {
  auto store = services.missions;
  if (!store) co_return Status{};
  std::function<std::vector<Mission>()> current = [&world] { return world.missions.copy(); };
  co_return co_await store->sync_all(std::move(current));
}

}  // namespace qv::gateway
