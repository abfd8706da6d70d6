#include "gateway/src/world/hydration.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/logging.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& startup_log() {
  static const auto log = qv::logger("quorvessan_world");
  return log;
}

// True when a row stamped `updated_at` was written strictly after the snapshot was saved.
bool written_after(const std::string& updated_at, const std::optional<Timestamp>& snapshot_saved_at) {
  if (!snapshot_saved_at) return false;
  auto written = parse_rfc3339(updated_at);
  return written && *written > *snapshot_saved_at;
}

// The table becomes the tasks' durable copy once it holds every task (TaskStore::keep_tasks): what
// only the snapshot held (a home an earlier version saved, or a row that failed to write) is written
// to it first, and only then may a snapshot leave the tasks out.
// `read_from_table`: the list is the rows just read, so the first pass need not read all of it again
// to find nothing to write.
asio::awaitable<Status> keep_tasks_in_table(ControlState& world, const WorldServices& services,
                                            bool snapshot_held_tasks, bool read_from_table = false) {
  if (snapshot_held_tasks) {
    if (auto s = co_await sync_tasks_to_store(world, services, PassRounds::UntilSettled); !s) co_return s;
    state_log()->info("The task table holds every task; snapshots leave the tasks to it from now on");
  } else if (read_from_table) {
    ListSync& sync = services.tasks->sync();
    const CleanMark read{world.tasks.version(), sync.ledger.generation()};
    sync.clean.write([&](std::optional<CleanMark>& mark) { mark = read; });
  }
  services.tasks->keep_tasks();
  co_return Status{};
}

asio::awaitable<Status> hydrate_tasks(ControlState& world, const WorldServices& services,
                                      std::optional<Timestamp> snapshot_saved_at,
                                      std::optional<Result<StampedTasks>> prefetched) {
  auto store = services.tasks;
  if (!store) co_return Status{};
  // Only the rows that can change the world are read as tasks: those whose id memory lacks, and
  // those written after the snapshot. A row of a task memory holds, written before the snapshot,
  // would be dropped unread anyway, and most rows are such rows.
  std::unordered_set<std::string> known;
  world.tasks.read([&](const std::vector<Task>& tasks) {
    known.reserve(tasks.size());
    for (const auto& t : tasks) known.insert(t.id);
  });
  const bool snapshot_held_tasks = !known.empty();
  const std::optional<Timestamp> saved_at = snapshot_saved_at;
  size_t left_unread = 0;
  TaskStore::RowFilter wanted = [&known, &left_unread, saved_at](const std::string& id,
                                                                 const std::string& updated_at) {
    if (!known.contains(id) || written_after(updated_at, saved_at)) return true;
    ++left_unread;
    return false;
  };
  const bool read_before = prefetched.has_value();
  if (!read_before) prefetched = co_await store->list_all_stamped(wanted);
  Result<StampedTasks> listed = std::move(*prefetched);
  prefetched.reset();
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  // Rows read before the world was known, as start-up reads them, are sorted now.
  if (read_before && snapshot_held_tasks) {
    listed->keep_if([&](size_t k) { return wanted(listed->tasks[k].id, listed->updated_at[k]); });
  }
  known.clear();

  // A table whose every row was left unread holds nothing new, but it is not empty.
  if (left_unread > 0 && listed->tasks.empty())
    co_return co_await keep_tasks_in_table(world, services, snapshot_held_tasks);
  if (!listed->tasks.empty()) {
    size_t merged = 0;
    size_t refreshed = 0;
    bool taken_whole = false;
    world.tasks.write([&](std::vector<Task>& tasks) {
      const size_t from_memory = tasks.size();
      if (from_memory == 0 && listed->ids_are_keys) {
        // The usual start: memory holds no task and the table is the list, read with room to
        // grow. The table is keyed by id, so no row repeats another and every row is new; taking
        // the list whole spares both an index of every id and moving every task a second time.
        merged = listed->tasks.size();
        taken_whole = true;
        tasks = std::move(listed->tasks);
        return;
      }
      // Every id, memory's and then the rows', looked up once: a scan of the list per row made a
      // home of 100,000 tasks take a minute to start. The views point into `tasks` and `listed`,
      // neither of which moves or changes an id until the index is done with.
      constexpr size_t kAppended = static_cast<size_t>(-1);
      std::unordered_map<std::string_view, size_t> position;
      std::vector<Task>& rows = listed->tasks;
      position.reserve(from_memory + rows.size());
      for (size_t i = 0; i < from_memory; ++i) position.try_emplace(tasks[i].id, i);
      std::vector<size_t> appended;              // rows to add, in table order
      std::unordered_map<size_t, size_t> newer;  // memory's position -> the last newer row
      for (size_t k = 0; k < rows.size(); ++k) {
        auto [at, fresh] = position.try_emplace(rows[k].id, kAppended);
        if (fresh) {
          appended.push_back(k);
        } else if (at->second != kAppended && written_after(listed->updated_at[k], snapshot_saved_at)) {
          // A write-through that landed after the last snapshot save: the row is the fresher copy.
          newer[at->second] = k;
        }
      }
      position.clear();
      for (const auto& [i, k] : newer) {
        Task& row = rows[k];
        if (tasks[i] == row) continue;
        tasks[i] = std::move(row);
        ++refreshed;
      }
      merged = appended.size();
      // With the room to grow start-up leaves the list, so that the tasks are moved into place once.
      const size_t total = from_memory + appended.size();
      tasks.reserve(total + total / 4 + 64);
      for (size_t k : appended) tasks.push_back(std::move(rows[k]));
    });
    // The usual start says so in its own words: a reader of the log should not take it for the
    // merge, which only a snapshot that held tasks of its own makes.
    if (taken_whole) {
      state_log()->info("Read the tasks from their table count={}", merged);
    } else if (merged > 0) {
      state_log()->info("Merged persisted task rows unknown to this instance merged={}", merged);
    }
    if (refreshed > 0) {
      state_log()->info("Refreshed tasks from rows written after the snapshot refreshed={}", refreshed);
    }
    co_return co_await keep_tasks_in_table(world, services, snapshot_held_tasks, !snapshot_held_tasks);
  }

  // An empty table and a world with tasks: the one-time migration. Nothing else runs at start-up,
  // so the copy is the list as it stands.
  std::vector<Task> tasks = world.tasks.copy();
  if (!tasks.empty()) {
    state_log()->info("Migrating tasks into the database once count={}", tasks.size());
    if (auto s = co_await store->upsert_all(std::move(tasks)); !s) co_return s;
  }
  co_return co_await keep_tasks_in_table(world, services, false);
}

// An entity's folder kept in the data folder of the home it was made in (a home restored under
// another path, or moved) names the same place in this one, by the rule the records of chat uploads
// follow: a path that no longer exists, through a ".quorvessan-world" folder, whose counterpart here
// does. Only the path text changes; whatever runs there is still judged by the host gate when it
// runs. The file system is asked outside the entities' lock. Answers the ids of the entities changed.
std::vector<std::string> rehome_entity_folders(ControlState& world, const fs::path& data_folder) {
  struct Move {
    std::string id;
    std::string from;
    std::string to;
  };
  auto field_of = [](Entity& e, int which) -> std::optional<std::string>& {
    if (which == 0) return e.local_path;
    if (which == 1) return e.default_workspace_root;
    return e.setup.repo_path;
  };
  std::vector<std::pair<Move, int>> moves;
  std::vector<Entity> entities = world.entities.copy();
  for (Entity& e : entities) {
    for (int which = 0; which < 3; ++which) {
      const auto& text = field_of(e, which);
      if (!text || text->empty()) continue;
      fs::path given = fs::path(*text).lexically_normal();
      if (!given.is_absolute()) continue;
      if (!given.has_filename()) given = given.parent_path();  // a trailing separator
      std::error_code ec;
      if (fs::exists(given, ec)) continue;
      auto here = mirror::path_in_data_folder(data_folder, given.string());
      if (!here || *here == given || !fs::is_directory(*here, ec)) continue;
      moves.push_back({Move{e.id, *text, here->string()}, which});
    }
  }
  std::vector<std::string> changed;
  if (moves.empty()) return changed;
  world.entities.write([&](std::vector<Entity>& all) {
    for (const auto& [move, which] : moves) {
      auto it = std::find_if(all.begin(), all.end(), [&](const Entity& e) { return e.id == move.id; });
      if (it == all.end()) continue;
      auto& field = field_of(*it, which);
      if (field != move.from) continue;
      field = move.to;
      state_log()->info("entity folder follows the home to its new path entity_id={} from={} to={}", move.id,
                        move.from, move.to);
      if (changed.empty() || changed.back() != move.id) changed.push_back(move.id);
    }
  });
  return changed;
}

}  // namespace

asio::awaitable<Status> hydrate_tasks_from_store(ControlState& world, const WorldServices& services,
                                                 std::optional<Timestamp> snapshot_saved_at) {
  std::optional<Result<StampedTasks>> read_here;
  co_return co_await hydrate_tasks(world, services, snapshot_saved_at, std::move(read_here));
}

asio::awaitable<Status> hydrate_tasks_from_store(ControlState& world, const WorldServices& services,
                                                 std::optional<Timestamp> snapshot_saved_at,
                                                 Result<StampedTasks> prefetched) {
  std::optional<Result<StampedTasks>> read_before(std::move(prefetched));
  co_return co_await hydrate_tasks(world, services, snapshot_saved_at, std::move(read_before));
}

asio::awaitable<Status> hydrate_entities_from_store(ControlState& world, const WorldServices& services) {
  auto store = services.entities;
  if (!store) co_return Status{};
  auto listed = co_await store->list_all();
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  const fs::path data_folder = config::expand_tilde("~/.quorvessan-world");
  if (!listed->empty()) {
    state_log()->info("Hydrated entities from the database count={}", listed->size());
    world.entities.write([&](std::vector<Entity>& entities) { entities = std::move(*listed); });
    for (const std::string& id : rehome_entity_folders(world, data_folder)) {
      auto latest = [&world, id]() -> std::optional<Entity> {
        return world.entities.read([&](const std::vector<Entity>& all) -> std::optional<Entity> {
          auto it = std::find_if(all.begin(), all.end(), [&](const Entity& e) { return e.id == id; });
          if (it == all.end()) return std::nullopt;
          return *it;
        });
      };
      if (auto s = co_await store->upsert_latest(std::move(latest)); !s) co_return s;
    }
    co_return Status{};
  }
  (void)rehome_entity_folders(world, data_folder);
  const size_t count = world.entities.read([](const std::vector<Entity>& e) { return e.size(); });
  if (count == 0) co_return Status{};
  state_log()->info("Migrating snapshot and seed entities into the database once count={}", count);
  std::function<std::vector<Entity>()> current = [&world] { return world.entities.copy(); };
  co_return co_await store->sync_all(std::move(current));
}

asio::awaitable<Status> hydrate_missions_from_store(ControlState& world, const WorldServices& services) {
  if (!services.missions) co_return Status{};
  co_return co_await hydrate_missions_from_store(world, services, co_await services.missions->list_all());
}

asio::awaitable<Status> hydrate_missions_from_store(ControlState& world, const WorldServices& services,
                                                    Result<std::vector<Mission>> listed) {
  auto store = services.missions;
  if (!store) co_return Status{};
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  if (!listed->empty()) {
    world.missions.write([&](std::vector<Mission>& missions) { missions = std::move(*listed); });
    world.missions_in_table.store(true);
    co_return Status{};
  }
  const bool empty = world.missions.read([](const std::vector<Mission>& m) { return m.empty(); });
  if (empty) {
    world.missions_in_table.store(true);
    co_return Status{};
  }
  std::function<std::vector<Mission>()> current = [&world] { return world.missions.copy(); };
  Status synced = co_await store->sync_all(std::move(current));
  if (synced) world.missions_in_table.store(true);
  co_return synced;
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
