#include "gateway/src/world/hydration.hpp"

#include "common/logging.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& startup_log() {
  static const auto log = qv::logger("quorvessan_world");
  return log;
}

// True when the row was written strictly after the snapshot was saved.
bool row_is_newer(const StoredTask& row, const std::optional<Timestamp>& snapshot_saved_at) {
  if (!snapshot_saved_at) return false;
  auto written = parse_rfc3339(row.updated_at);
  return written && *written > *snapshot_saved_at;
}

}  // namespace

asio::awaitable<Status> hydrate_tasks_from_store(ControlState& world, const WorldServices& services,
                                                 std::optional<Timestamp> snapshot_saved_at) {
  auto store = services.tasks;
  if (!store) co_return Status{};
  auto listed = co_await store->list_all_stamped();
  if (!listed) co_return tl::unexpected(std::move(listed.error()));

  if (!listed->empty()) {
    size_t merged = 0;
    size_t refreshed = 0;
    world.tasks.write([&](std::vector<Task>& tasks) {
      const size_t from_memory = tasks.size();
      for (auto& row : *listed) {
        size_t i = 0;
        while (i < tasks.size() && tasks[i].id != row.task.id) ++i;
        if (i == tasks.size()) {
          tasks.push_back(std::move(row.task));
          ++merged;
        } else if (i < from_memory && row_is_newer(row, snapshot_saved_at) && !(tasks[i] == row.task)) {
          // A write-through that landed after the last snapshot save: the row is the fresher copy.
          tasks[i] = std::move(row.task);
          ++refreshed;
        }
      }
    });
    if (merged > 0) state_log()->info("Merged persisted task rows unknown to this instance merged={}", merged);
    if (refreshed > 0) {
      state_log()->info("Refreshed tasks from rows written after the snapshot refreshed={}", refreshed);
    }
    co_return Status{};
  }

  // An empty table and a world with tasks: the one-time migration. Nothing else runs at start-up,
  // so the copy is the list as it stands.
  std::vector<Task> tasks = world.tasks.copy();
  if (tasks.empty()) co_return Status{};
  state_log()->info("Migrating tasks into the database once count={}", tasks.size());
  co_return co_await store->upsert_all(std::move(tasks));
}

asio::awaitable<Status> hydrate_entities_from_store(ControlState& world, const WorldServices& services) {
  auto store = services.entities;
  if (!store) co_return Status{};
  auto listed = co_await store->list_all();
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  if (!listed->empty()) {
    state_log()->info("Hydrated entities from the database count={}", listed->size());
    world.entities.write([&](std::vector<Entity>& entities) { entities = std::move(*listed); });
    co_return Status{};
  }
  const size_t count = world.entities.read([](const std::vector<Entity>& e) { return e.size(); });
  if (count == 0) co_return Status{};
  state_log()->info("Migrating snapshot and seed entities into the database once count={}", count);
  std::function<std::vector<Entity>()> current = [&world] { return world.entities.copy(); };
  co_return co_await store->sync_all(std::move(current));
}

asio::awaitable<Status> hydrate_missions_from_store(ControlState& world, const WorldServices& services) {
  auto store = services.missions;
  if (!store) co_return Status{};
  auto listed = co_await store->list_all();
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  if (!listed->empty()) {
    world.missions.write([&](std::vector<Mission>& missions) { missions = std::move(*listed); });
    co_return Status{};
  }
  const bool empty = world.missions.read([](const std::vector<Mission>& m) { return m.empty(); });
  if (empty) co_return Status{};
  std::function<std::vector<Mission>()> current = [&world] { return world.missions.copy(); };
  co_return co_await store->sync_all(std::move(current));
}

asio::awaitable<void> backfill_world_default_heartbeats(ControlState& world, const WorldServices& services,
                                                        const Clock& clock) {
  auto store = services.heartbeats;
  if (!store) co_return;
  std::vector<Entity> entities = world.entities.copy();
  auto total = co_await backfill_default_heartbeats(store, std::move(entities), clock);
  if (!total) {
    startup_log()->warn("default heartbeat backfill failed; entities keep their current beats error={}",
                        total.error().joined());
  } else if (*total > 0) {
    startup_log()->info("default heartbeats backfilled for existing entities beats={}", *total);
  }
}

}  // namespace qv::gateway
