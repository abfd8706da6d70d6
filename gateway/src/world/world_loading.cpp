#include "gateway/src/world/world_loading.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/allocator.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/time.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/world_text.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

namespace {

// Keeps an unreadable record under a row of its own before anything can save over "main".
asio::awaitable<void> keep_unreadable_record(ControlSnapshotStore& store, const Error& why) {
  const std::string base = corrupt_copy_label(std::chrono::system_clock::now());
  for (int n = 1; n < 100; ++n) {
    const std::string id = n == 1 ? base : base + "-" + std::to_string(n);
    auto copied = co_await store.copy_main_to(id);
    if (!copied) {
      state_log()->error(
          "control state: could not keep the unreadable database snapshot; the next save replaces it "
          "error={} "
          "cause={}",
          copied.error().message(), why.joined());
      co_return;
    }
    if (*copied) {
      state_log()->error("control state: unreadable database snapshot kept aside row={} error={}", id,
                         why.joined());
      co_return;
    }
  }
  state_log()->error(
      "control state: could not keep the unreadable database snapshot; no free row name error={}",
      why.joined());
}

// The record's world; nothing when there is no record or it cannot be used (logged). `found` is
// called once a record is found, before it is read; `saved_at` gets the record's time.
asio::awaitable<std::optional<ControlStateSnapshot>> load_record(ControlSnapshotStore& store,
                                                                 const std::function<void()>& found,
                                                                 std::string& saved_at) {
  auto text = co_await store.load_text(&saved_at);
  if (!text) {
    state_log()->warn("Failed to load control snapshot from database; falling back to file error={}",
                      text.error().message());
    co_return std::nullopt;
  }
  if (!*text) co_return std::nullopt;
  found();
  auto parsed = snapshot_from_json(**text);
  if (!parsed) {
    const Error why = Error(parsed.error()).context("parse control snapshot");
    co_await keep_unreadable_record(store, why);
    state_log()->warn("Failed to load control snapshot from database; falling back to file error={}",
                      why.message());
    co_return std::nullopt;
  }
  co_return std::move(*parsed);
}

// True when nothing is at `path`, or the file there holds one well-formed JSON value.
Result<bool> file_well_formed(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && !std::filesystem::exists(status)) return true;
  if (ec || std::filesystem::is_directory(status)) return false;
  auto text = read_file(path);
  if (!text) return false;
  json::JsonReader reader(*text);
  return reader.skip_value() && reader.finish();
}

namespace fs = std::filesystem;

// The size and modification time of the file at `path`, as a save leaves them; none when it cannot
// be read.
std::optional<ControlState::SavedFile> file_state(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  ControlState::SavedFile state;
  state.size = size;
  state.modified_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(modified));
  return state;
}

}  // namespace

asio::awaitable<std::shared_ptr<ControlState>> load_world(std::shared_ptr<ControlSnapshotStore> store,
                                                          std::string snapshot_path,
                                                          const config::AppConfig& config,
                                                          asio::thread_pool& file_pool,
                                                          std::optional<Timestamp>* saved_at) {
  if (saved_at) saved_at->reset();
  // Taken before the first suspension: the caller's configuration need not outlive it.
  const std::string provider = config.llm_provider;
  const std::string base_url = config.llm_base_url;
  const std::string default_model = config.agent_default_model;
  const std::string path = config::expand_tilde(snapshot_path);

  // When there is a record, the file is only checked for being one well-formed JSON value, while
  // the record is read: an unreadable file is still moved aside (and logged) rather than replaced
  // by the first save, and a large world is not read twice.
  using Checked = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Checked> file_checked;
  const std::function<void()> check_file = [&] {
    file_checked = std::make_shared<Checked>(executor, 1);
    asio::co_spawn(
        executor,
        [path, &file_pool, done = file_checked]() -> asio::awaitable<void> {
          std::function<Result<bool>()> check = [&path]() -> Result<bool> { return file_well_formed(path); };
          auto checked = co_await run_blocking(file_pool, std::move(check));
          done->try_send(boost::system::error_code{}, checked && *checked);
        },
        asio::detached);
  };

  std::optional<ControlStateSnapshot> from_record;
  std::string record_saved_at;
  if (store) from_record = co_await load_record(*store, check_file, record_saved_at);
  bool well_formed = false;
  if (file_checked) {
    auto [received, checked] = co_await file_checked->async_receive(asio::as_tuple(asio::use_awaitable));
    well_formed = !received && checked;
  }

  if (from_record) {
    // Reading it as a world fails again, and sets it aside.
    if (!well_formed) co_await ControlState::load_from_path(path, file_pool);
    state_log()->info("Loaded control state from database snapshot");
    if (saved_at) *saved_at = parse_rfc3339(record_saved_at);
    auto world = ControlState::from_snapshot(std::move(*from_record));
    world->file_pool = &file_pool;
    co_return world;
  }
  // Taken before reading: an unreadable file is moved aside.
  const auto file_saved_at = file_state(path);
  auto from_file = co_await ControlState::load_from_path(path, file_pool);
  if (from_file && *from_file && saved_at && file_saved_at) *saved_at = file_saved_at->modified_at;
  if (!from_file) {
    state_log()->warn("Could not load control state; using fresh path={} error={}", path,
                      from_file.error().message());
  } else if (*from_file) {
    state_log()->info("Loaded control state from disk path={}", path);
    co_return std::move(**from_file);
  }
  auto world = ControlState::fresh(provider, base_url, default_model);
  world->file_pool = &file_pool;
  co_return world;
}

namespace {

// Which copies a save must write, and how long the file on disk is now (to size the new text).
struct SavePlan {
  bool file = false;
  bool record = false;
  size_t expected = 0;
};

// Decides which copies are out of date. A copy is out of date unless it was saved by this process and
// either no collection has been written to since, or every collection reads the same as what the
// copy holds (writers that changed nothing leave the copies alone). A file that was changed or
// removed behind the process's back is out of date as well.
SavePlan plan_save(const ControlState& world, const FeedCopy& feed, const std::string& path,
                   ControlSnapshotStore* store, bool tasks_in_table) {
  std::optional<ControlState::SavedFile> file;
  if (!path.empty()) {
    file = world.saved_file(path);
    if (file) {
      auto now = file_state(path);
      if (!now || now->size != file->size || now->modified_at != file->modified_at) file.reset();
    }
  }
  std::optional<WorldPrint> record = store ? store->saved_print() : std::nullopt;

  const auto versions = world_versions(world, feed, tasks_in_table);
  SavePlan plan;
  plan.file = !path.empty() && !(file && file->print.versions == versions);
  plan.record = store && !(record && record->versions == versions);
  if (!plan.file && !plan.record) return plan;

  const WorldPrint now = current_print(
      world, feed, {file ? &file->print : nullptr, record ? &*record : nullptr}, tasks_in_table);
  if (plan.file && file && file->print.digests == now.digests) {
    plan.file = false;
    file->print = now;
    world.remember_saved_file(path, file);
  }
  if (plan.record && record && record->digests == now.digests) {
    plan.record = false;
    store->remember_saved_print(now);
  }
  // The text is about as long as the file on disk (its compact form a fifth shorter), and built
  // straight into buffers that long it is never copied as it grows.
  const auto on_disk = path.empty() ? std::nullopt : file_state(path);
  plan.expected = on_disk ? on_disk->size + on_disk->size / 16 : 0;
  return plan;
}

// Builds the pretty text and writes the file.
asio::awaitable<Status> save_file(const ControlState& world, const FeedCopy& feed, const std::string& path,
                                  size_t expected, bool tasks_in_table) {
  std::function<Result<bool>()> job = [&]() -> Result<bool> {
    WorldText text = world_text(world, feed, true, false, expected, 0, tasks_in_table);
    const fs::path parent = fs::path(path).parent_path();
    // Synced into its parent as it is made, as the file written into it is.
    if (auto made = make_folders(parent, 0700); !made) return fail(made.error().error());
    if (auto written = write_file_atomic(path, text.pretty, AtomicWriteOptions{.modified_at = text.began});
        !written) {
      return fail(written.error().error());
    }
    if (auto saved = file_state(path)) {
      saved->print = text.print;
      world.remember_saved_file(path, saved);
    }
    return true;
  };
  auto done = co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return Status{};
}

// Builds the compact text and writes the record.
asio::awaitable<Status> save_record(const ControlState& world, const FeedCopy& feed,
                                    ControlSnapshotStore& store, size_t expected, bool tasks_in_table) {
  std::function<Result<WorldText>()> job = [&]() -> Result<WorldText> {
    return world_text(world, feed, false, true, 0, expected * 4 / 5, tasks_in_table);
  };
  auto text = co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
  if (!text) co_return tl::unexpected(std::move(text.error()));
  auto recorded = co_await store.save_text(std::move(text->compact), format_rfc3339(text->began));
  if (!recorded) co_return tl::unexpected(std::move(recorded.error()));
  store.remember_saved_print(text->print);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> persist_world_snapshot(const ControlState& world, ControlSnapshotStore* store,
                                               std::string snapshot_path, SnapshotSaveMoment moment,
                                               const TaskStore* task_table) {
  const bool shutdown = moment == SnapshotSaveMoment::Shutdown;
  const std::string path = snapshot_path.empty() ? std::string() : config::expand_tilde(snapshot_path);
  // One save of the world's copies at a time, in the order asked, so a copy on disk never goes back
  // to an older world.
  auto one_at_a_time = co_await world.save_lock().write();
  // Asked once, so that the copies and their prints agree on it.
  const bool tasks_in_table = task_table && task_table->keeps_tasks();
  FeedCopy feed = co_await copy_feed(world);
  std::function<Result<SavePlan>()> planning = [&]() -> Result<SavePlan> {
    return plan_save(world, feed, path, store, tasks_in_table);
  };
  auto plan = co_await run_blocking_or_inline(world.file_pool.load(), std::move(planning));
  if (!plan) {
    state_log()->warn("Control state persist failed path={} error={}", path, plan.error().message());
    co_return tl::unexpected(std::move(plan.error()));
  }

  // The two copies are built and written side by side: each is a whole world's text, and a large
  // world's file and record each take as long as the other. Each carries the print of its own text.
  Status file_saved;
  Status record_saved;
  const auto write_file_copy = [&]() -> asio::awaitable<void> {
    if (plan->file) file_saved = co_await save_file(world, feed, path, plan->expected, tasks_in_table);
  };
  const auto write_record_copy = [&]() -> asio::awaitable<void> {
    if (plan->record)
      record_saved = co_await save_record(world, feed, *store, plan->expected, tasks_in_table);
  };
  if (plan->file && plan->record) {
    using namespace asio::experimental::awaitable_operators;
    // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto both = write_file_copy() && write_record_copy();
    co_await std::move(both);
  } else {
    co_await write_file_copy();
    co_await write_record_copy();
  }

  // A whole world's text is tens of megabytes, built for this save and dropped with it. The
  // allocator would keep that room for the life of the process (a large home's resident memory grew
  // by a quarter after its first save): it goes back to the system at once.
  if ((plan->file || plan->record) && !shutdown) {
    std::function<Result<bool>()> trim = []() -> Result<bool> {
      release_free_memory();
      return true;
    };
    (void)co_await run_blocking_or_inline(world.file_pool.load(), std::move(trim));
  }

  Status outcome;
  if (!file_saved) {
    if (shutdown) {
      state_log()->warn("Failed to persist control state on shutdown error={}", file_saved.error().message());
    } else {
      state_log()->warn("Control state persist failed path={} error={}", path, file_saved.error().message());
    }
    outcome = fail(std::move(file_saved.error()).context("save control state file"));
  }
  if (!record_saved) {
    if (shutdown) {
      state_log()->warn("Failed to persist control snapshot to database on shutdown error={}",
                        record_saved.error().message());
    } else {
      state_log()->warn("Failed to persist control snapshot to database error={}",
                        record_saved.error().message());
    }
    if (outcome) outcome = fail(std::move(record_saved.error()).context("save control snapshot record"));
  }
  co_return outcome;
}

asio::awaitable<Status> write_world_through(const ControlState& world, const WorldServices& services) {
  // A snapshot that leaves the tasks to their table would not carry a task changed only in memory:
  // its row is written first.
  // Should that fail, the table is marked behind and the snapshot carries the tasks.
  // The pass only reads the list; it takes the world as the persistence loop holds it.
  Status rows;
  if (services.tasks && services.tasks->took_tasks()) {
    rows = co_await sync_tasks_to_store(const_cast<ControlState&>(world), services);
  }
  if (!rows)
    state_log()->warn("task rows could not be written before a save error={}", rows.error().message());
  // Neither are the missions, once their table holds them.
  if (services.missions && world.missions_in_table.load()) {
    Status missions = co_await sync_missions_to_store(const_cast<ControlState&>(world), services);
    if (!missions) {
      state_log()->warn("mission rows could not be written before a save error={}",
                        missions.error().message());
      if (rows) rows = missions;
    }
  }
  // The collections kept row by row are in no snapshot: their queued rows are the save.
  Status journal = co_await world.journal.commit_all();
  if (!journal) {
    state_log()->warn("world rows could not be committed before a save error={}", journal.error().joined());
    if (rows) rows = journal;
  }
  if (services.snapshot_path.empty() && !services.snapshots) co_return rows;
  Status snapshot = co_await persist_world_snapshot(world, services.snapshots.get(), services.snapshot_path,
                                                    SnapshotSaveMoment::Periodic, services.tasks.get());
  // A saved snapshot does not make up for rows that were not written: the first failure is the answer.
  if (!rows) co_return rows;
  co_return snapshot;
}

}  // namespace qv::gateway
