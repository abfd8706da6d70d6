#include "gateway/src/startup/world_startup.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/logging.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/capture/capture_persistence.hpp"
#include "gateway/src/engine/run_recovery.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/startup/startup_log.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/store/world_table_store.hpp"
#include "gateway/src/world/approval_queue.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_hydration.hpp"
#include "gateway/src/world/hydration.hpp"
#include "gateway/src/world/mission_metrics_through.hpp"
#include "gateway/src/world/recovery.hpp"
#include "gateway/src/world/seeds.hpp"
#include "gateway/src/world/verification_runs.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/world_tables.hpp"

namespace qv::gateway {
namespace {

// An interrupted task is retried until this many attempts have been counted.
constexpr uint32_t kRecoveryMaxAttempts = 3;

// Where a start spends its time, told in one line once the world is loaded: a large home's start
// is judged by it, and a step that grows shows there first.
class StartPhases {
 public:
  void mark(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    text_ += fmt::format("{}{}={}", text_.empty() ? "" : " ", name,
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count());
    last_ = now;
  }
  // A step that ran beside others, by its own clock.
  template <class Step>
  auto timed(const char* name, Step step) -> boost::asio::awaitable<void> {
    const auto from = std::chrono::steady_clock::now();
    co_await step();
    beside_ += fmt::format(
        " {}={}", name,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
            .count());
  }
  void report() const {
    startup_log()->info(
        "world loaded total_ms={} {} (read side by side:{})",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
            .count(),
        text_, beside_);
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = started_;
  std::string text_;
  std::string beside_;
};

}  // namespace

WorldServices world_services_from(const StoreHandles& stores, std::string snapshot_path) {
  WorldServices services;
  services.entities = stores.entities;
  services.feed = stores.feed;
  services.tasks = stores.tasks;
  services.missions = stores.missions;
  services.approvals = stores.approvals;
  services.heartbeats = stores.heartbeats;
  services.devices = stores.devices;
  services.snapshots = stores.snapshots;
  services.verifications = stores.verifications;
  services.mission_metrics = stores.mission_metrics;
  services.captures = stores.captures;
  services.chat_attachments = stores.chat_attachments;
  services.chat_transcripts = stores.chat_transcripts;
  services.directors = stores.directors;
  services.webhooks = stores.webhooks;
  services.world_tables = stores.world_tables;
  services.import_commits = stores.import_commits;
  services.entity_deletions = stores.entity_deletions;
  services.snapshot_path = std::move(snapshot_path);
  return services;
}

boost::asio::awaitable<std::shared_ptr<ControlState>> load_world_at_startup(
    const config::AppConfig& config, const StoreHandles& stores, const WorldServices& services,
    std::string snapshot_path, boost::asio::thread_pool& file_pool) {
  // The snapshot, the task, capture and mission tables are the largest reads of a start, and none
  // needs another until the rows are merged: they are read side by side. Nothing can change a capture
  // before the world is loaded (no request is taken yet), so the rows read now are the table's.
  StartPhases phases;
  std::optional<Timestamp> saved_at;
  std::shared_ptr<ControlState> world;
  std::optional<Result<StampedTasks>> task_rows;
  std::optional<Result<std::vector<RawCapture>>> capture_rows;
  std::optional<Result<std::vector<Mission>>> mission_rows;
  const auto load = [&]() -> boost::asio::awaitable<void> {
    world = co_await load_world(stores.snapshots, snapshot_path, config, file_pool, &saved_at);
  };
  const auto read_rows = [&]() -> boost::asio::awaitable<void> {
    if (services.tasks) task_rows = co_await services.tasks->list_all_stamped();
  };
  const auto read_captures = [&]() -> boost::asio::awaitable<void> {
    if (services.captures) capture_rows = co_await services.captures->list_all();
  };
  const auto read_missions = [&]() -> boost::asio::awaitable<void> {
    if (services.missions) mission_rows = co_await services.missions->list_all();
  };
  {
    using namespace boost::asio::experimental::awaitable_operators;
    // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto all = phases.timed("snapshot_ms", load) && phases.timed("task_rows_ms", read_rows) &&
               phases.timed("capture_rows_ms", read_captures) &&
               phases.timed("mission_rows_ms", read_missions);
    co_await std::move(all);
  }
  phases.mark("read_ms");

  // The collections kept row by row come from their tables, and every change to them from here on
  // (the seeds and recovery below included) is committed there.
  if (stores.world_tables) {
    if (auto s = co_await hydrate_world_tables(*world, *stores.world_tables); !s) {
      startup_log()->warn(
          "world tables could not be read; those collections keep the snapshot's copy error={}",
          s.error().joined());
    }
    attach_world_journal(*world, stores.world_tables, co_await boost::asio::this_coro::executor);
    // The answers of Idempotency-Keys are kept a day: older ones go now, then about hourly.
    boost::asio::co_spawn(boost::asio::make_strand(co_await boost::asio::this_coro::executor),
                          api::idempotent_answers_pruning_loop(world, stores.world_tables),
                          boost::asio::detached);
  }
  phases.mark("world_tables_ms");

  Status hydrated;
  if (task_rows) {
    hydrated = co_await hydrate_tasks_from_store(*world, services, saved_at, std::move(*task_rows));
  } else {
    hydrated = co_await hydrate_tasks_from_store(*world, services, saved_at);
  }
  if (const auto& s = hydrated; !s) {
    startup_log()->warn("task hydration from the database failed; keeping the in-memory tasks error={}",
                        s.error().message());
  }
  // Room to grow, taken now: the first create after a start would otherwise move every task while
  // holding the write lock, and a large home's readers would wait for it.
  world->tasks.write_noted(
      [](std::vector<Task>& tasks, ListEdits&) { tasks.reserve(tasks.size() + tasks.size() / 4 + 64); });
  phases.mark("tasks_ms");
  co_await load_entities_seed_if_empty(*world);
  if (auto s = co_await hydrate_entities_from_store(*world, services); !s) {
    startup_log()->warn("entity hydration from the database failed; keeping the in-memory state error={}",
                        s.error().message());
  }
  // The table was read beside the others above; without a mission store there is none.
  if (mission_rows) {
    if (auto s = co_await hydrate_missions_from_store(*world, services, std::move(*mission_rows)); !s) {
      startup_log()->warn("Mission hydration failed; continuing with snapshot state error={}",
                          s.error().message());
    }
  }
  phases.mark("entities_missions_ms");
  if (auto s = co_await hydrate_feed_and_actions(*world, services); !s) {
    startup_log()->warn("feed hydration failed; continuing with snapshot state error={}", s.error().joined());
  }
  if (auto s = co_await hydrate_approvals_from_store(*world, services); !s) {
    startup_log()->warn("approval hydration failed; continuing with snapshot state error={}",
                        s.error().message());
  }
  if (auto s = co_await hydrate_verifications(*world, services); !s) {
    startup_log()->warn("verification runs could not be read from or written to the database error={}",
                        s.error().message());
  }
  if (auto s = co_await hydrate_mission_metrics(*world, services); !s) {
    startup_log()->warn("mission metrics could not be read from or written to the database error={}",
                        s.error().message());
  }
  phases.mark("feed_approvals_runs_ms");
  Status captures_hydrated =
      capture_rows ? co_await capture::hydrate_captures(*world, services, std::move(*capture_rows))
                   : co_await capture::hydrate_captures(*world, services);
  if (const auto& s = captures_hydrated; !s) {
    startup_log()->warn("captures could not be read from or written to the database error={}",
                        s.error().message());
  }
  if (auto s = co_await capture::hydrate_chat_attachments(*world, services); !s) {
    startup_log()->warn("chat attachments could not be read from or written to the database error={}",
                        s.error().message());
  }
  phases.mark("captures_ms");
  co_await backfill_world_default_heartbeats(*world, services);

  co_await load_agents_seed_if_empty(*world);
  co_await ensure_director_states_synced(*world);
  if (auto s = co_await world->journal.commit_all(); !s) {
    startup_log()->warn("the seeds could not be written to their tables error={}", s.error().joined());
  }
  phases.mark("seeds_ms");
  phases.report();
  co_return world;
}

boost::asio::awaitable<void> recover_interrupted_work(std::shared_ptr<ControlState> world,
                                                      std::shared_ptr<const WorldServices> services,
                                                      const config::HostSettings& host) {
  // Recovery only ever changes runs still marked live or interrupted; their notes are the only ones
  // to write again. The others, and the captures, are as the last process left them.
  std::unordered_set<std::string> cut_off;
  world->external_agent_runs.read([&](const std::vector<ExternalAgentRun>& runs) {
    for (const auto& run : runs) {
      if (run.status == "running" || run.status == "queued" || run.status == "interrupted")
        cut_off.insert(run.id);
    }
  });
  // A program the dead process left behind would otherwise work on beside its resumed session.
  end_leftover_sessions();
  // The tasks' records are newer than the runs' (a task row is written at once): a run its task has
  // left is closed before anything could resume it, a cut-off beat is handed to the engine's next
  // beat, and a task whose run ended (or never reached the disk) is settled by the executor's rules.
  settle_runs_left_by_their_tasks(*world);
  co_await settle_tasks_of_ended_runs(*world, services_or_none(services));
  // Sessions that never reported an id can never be resumed: their tasks go back to the queue or to
  // the user by the executor's own rules, before the generic requeue below could take them. Those
  // with an id are resumed once the task executor exists (start-up does that).
  // So are those whose session the host rule no longer lets run here: the configuration may have
  // closed the host to their workspace, or their folder to it, while the gateway was down.
  const policy::HostGate gate(host);
  co_await release_unresumable_runs(*world, services_or_none(services), gate);
  // Marks the orphaned external runs first; a task whose session will be resumed is not requeued.
  auto counts = co_await recover_after_restart(*world, services_or_none(services), kRecoveryMaxAttempts);
  if (counts.requeued != 0 || counts.failed != 0) {
    startup_log()->info("startup recovery: interrupted tasks recovered requeued={} failed={}",
                        counts.requeued, counts.failed);
  }
  if (cut_off.empty()) co_return;
  // What recovery decided reaches the disk before the resumed sessions, the executor and the engine
  // act on it: killed again meanwhile, the next start must not find the runs still marked live.
  co_await write_world_through(*world, services_or_none(services));
  auto runs = world->external_agent_runs.read([&](const std::vector<ExternalAgentRun>& all) {
    std::vector<ExternalAgentRun> out;
    for (const auto& run : all) {
      if (cut_off.contains(run.id)) out.push_back(run);
    }
    return out;
  });
  auto entities = world->entities.copy();
  std::function<void()> work = [&] { mirror::mirror_external_agent_runs(runs, entities); };
  co_await run_mirror_work(*world, std::move(work));
}

}  // namespace qv::gateway
