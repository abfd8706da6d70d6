#include "gateway/src/world/world_loading.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/world/world_services.hpp"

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

// The record's world; nothing when there is no record or it cannot be used (logged).
asio::awaitable<std::optional<ControlStateSnapshot>> load_record(ControlSnapshotStore& store) {
  auto text = co_await store.load_text();
  if (!text) {
    state_log()->warn("Failed to load control snapshot from database; falling back to file error={}",
                      text.error().message());
    co_return std::nullopt;
  }
  if (!*text) co_return std::nullopt;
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

}  // namespace

asio::awaitable<std::shared_ptr<ControlState>> load_world(std::shared_ptr<ControlSnapshotStore> store,
                                                          std::string snapshot_path,
                                                          const config::AppConfig& config,
                                                          asio::thread_pool& file_pool) {
  // Taken before the first suspension: the caller's configuration need not outlive it.
  const std::string provider = config.llm_provider;
  const std::string base_url = config.llm_base_url;
  const std::string default_model = config.agent_default_model;
  const std::string path = config::expand_tilde(snapshot_path);

  // The file is read even when the record wins, so that an unreadable file is moved aside (and
  // logged) rather than replaced by the first save. It is read beside the record rather than after
  // it: a large world then takes the time of one read, not two.
  using FileLoad = Result<std::optional<std::shared_ptr<ControlState>>>;
  using FileDone = asio::experimental::concurrent_channel<void(boost::system::error_code, FileLoad)>;
  const auto executor = co_await asio::this_coro::executor;
  auto file_done = std::make_shared<FileDone>(executor, 1);
  asio::co_spawn(
      executor,
      [path, &file_pool, file_done]() -> asio::awaitable<void> {
        auto loaded = co_await ControlState::load_from_path(path, file_pool);
        file_done->try_send(boost::system::error_code{}, std::move(loaded));
      },
      asio::detached);

  std::optional<ControlStateSnapshot> from_record;
  if (store) from_record = co_await load_record(*store);
  auto [received, from_file] = co_await file_done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (received) from_file = fail("read {}: {}", path, received.message());

  if (from_record) {
    state_log()->info("Loaded control state from database snapshot");
    auto world = ControlState::from_snapshot(std::move(*from_record));
    world->file_pool = &file_pool;
    co_return world;
  }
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

asio::awaitable<Status> persist_world_snapshot(const ControlState& world, ControlSnapshotStore* store,
                                               std::string snapshot_path, SnapshotSaveMoment moment) {
  // Each durable copy orders its own saves (the file under the world's save lock, the record under
  // the store's), taking its copy only once the save before it has landed, so a save that copied the
  // world earlier never overwrites a later one.
  const bool shutdown = moment == SnapshotSaveMoment::Shutdown;
  Status outcome;
  if (!snapshot_path.empty()) {
    const std::string path = config::expand_tilde(snapshot_path);
    auto saved = co_await world.save_to_path(path);
    if (!saved) {
      if (shutdown) {
        state_log()->warn("Failed to persist control state on shutdown error={}", saved.error().message());
      } else {
        state_log()->warn("Control state persist failed path={} error={}", path, saved.error().message());
      }
      outcome = fail(std::move(saved.error()).context("save control state file"));
    }
  }
  if (!store) co_return outcome;
  // A second copy: whatever changed while the file was written reaches the record now and the file
  // at the next pass.
  auto recorded = co_await store->save_current(world);
  if (!recorded) {
    if (shutdown) {
      state_log()->warn("Failed to persist control snapshot to database on shutdown error={}",
                        recorded.error().message());
    } else {
      state_log()->warn("Failed to persist control snapshot to database error={}",
                        recorded.error().message());
    }
    if (outcome) outcome = fail(std::move(recorded.error()).context("save control snapshot record"));
  }
  co_return outcome;
}

asio::awaitable<Status> write_world_through(const ControlState& world, const WorldServices& services) {
  if (services.snapshot_path.empty() && !services.snapshots) co_return Status{};
  co_return co_await persist_world_snapshot(world, services.snapshots.get(), services.snapshot_path);
}

}  // namespace qv::gateway
