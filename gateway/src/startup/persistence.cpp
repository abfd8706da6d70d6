#include "gateway/src/startup/persistence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> persist_log() {
  static const auto log = qv::logger("quorvessan_world");
  return log;
}

// Each pass's end, for someone watching what the loop does.
std::shared_ptr<spdlog::logger> pass_log() {
  static const auto log = qv::logger("quorvessan_world::persistence");
  return log;
}

// The table repairs the loop and the shutdown flush share; `when` ends each warning ("" or " on shutdown").
boost::asio::awaitable<void> sync_entities(const PersistenceTargets& t, const char* when, PassRounds rounds) {
  auto synced = co_await sync_entities_to_store(*t.world, services_or_none(t.services), rounds);
  if (!synced)
    persist_log()->warn("entity sync to the database failed{} error={}", when, synced.error().message());
}

boost::asio::awaitable<void> sync_tasks(const PersistenceTargets& t, const char* when, PassRounds rounds) {
  auto synced = co_await sync_tasks_to_store(*t.world, services_or_none(t.services), rounds);
  if (!synced)
    persist_log()->warn("task sync to the database failed{} error={}", when, synced.error().message());
}

// The missions have no snapshot copy once their table holds them: their table is brought up to the
// world here as well as by the orchestrator's pass.
boost::asio::awaitable<void> sync_missions(const PersistenceTargets& t, const char* when, PassRounds rounds) {
  auto synced = co_await sync_missions_to_store(*t.world, services_or_none(t.services), rounds);
  if (!synced)
    persist_log()->warn("mission sync to the database failed{} error={}", when, synced.error().message());
}

// The task table, when the snapshot may leave the tasks to it (the task step runs before the save).
const TaskStore* task_table(const PersistenceTargets& t) {
  return services_or_none(t.services).tasks.get();
}

}  // namespace

// The tables go first: reading the lists for them leaves their digests with the world, which the
// snapshot step then takes instead of reading the lists again.
// Rows queued since the last commit go here; normally nothing waits. A refused commit is taken back
// at once, as a request's is: left for the background commit, its refusal would answer for the passes
// that follow however the database does by then.
static boost::asio::awaitable<void> commit_world_rows(const PersistenceTargets& targets,
                                                      std::string_view moment) {
  if (Status s = co_await targets.world->journal.commit_all(); !s) {
    pass_log()->warn("world rows could not be committed{}; they are taken back error={}", moment,
                     s.error().joined());
    co_await targets.world->journal.settle();
  }
}

boost::asio::awaitable<void> persistence_pass(const PersistenceTargets& targets,
                                              const std::atomic<bool>* abandon) {
  const auto abandoned = [abandon] { return abandon && abandon->load(); };
  co_await commit_world_rows(targets, "");
  co_await sync_entities(targets, "", PassRounds::One);
  if (abandoned()) co_return;
  co_await sync_tasks(targets, "", PassRounds::One);
  if (abandoned()) co_return;
  co_await sync_missions(targets, "", PassRounds::One);
  if (abandoned()) co_return;
  co_await persist_world_snapshot(*targets.world, targets.snapshots.get(), targets.snapshot_path,
                                  SnapshotSaveMoment::Periodic, task_table(targets));
  if (abandoned()) co_return;
  co_await targets.notes->mirror_changed(*targets.world, abandon);
  pass_log()->debug("persistence pass done");
}

boost::asio::awaitable<void> flush_on_shutdown(const PersistenceTargets& targets) {
  co_await commit_world_rows(targets, " on shutdown");
  co_await sync_entities(targets, " on shutdown", PassRounds::UntilSettled);
  co_await sync_tasks(targets, " on shutdown", PassRounds::UntilSettled);
  co_await sync_missions(targets, " on shutdown", PassRounds::UntilSettled);
  co_await persist_world_snapshot(*targets.world, targets.snapshots.get(), targets.snapshot_path,
                                  SnapshotSaveMoment::Shutdown, task_table(targets));
  pass_log()->debug("shutdown flush done");
}

struct PersistenceLoop::Impl : std::enable_shared_from_this<Impl> {
  using Strand = asio::strand<asio::any_io_executor>;
  Impl(asio::any_io_executor ex, PersistenceTargets t, std::chrono::milliseconds p)
      : strand(asio::make_strand(ex)), timer(strand), done(ex, 1), targets(std::move(t)), period(p) {}

  Strand strand;
  asio::steady_timer timer;  // touched only on the strand
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  PersistenceTargets targets;
  std::chrono::milliseconds period;
  bool stopping = false;             // touched only on the strand
  std::atomic<bool> abandon{false};  // read by the pass under way
  bool started = false;

  asio::awaitable<void> run() {
    auto next = std::chrono::steady_clock::now();
    while (!stopping) {
      try {
        co_await persistence_pass(targets, &abandon);
      } catch (const std::exception& e) {
        persist_log()->error("persistence pass failed error={}", e.what());
      }
      if (stopping) break;
      next += period;
      timer.expires_at(next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    done.try_send(boost::system::error_code{});
  }
};

PersistenceLoop::PersistenceLoop(asio::any_io_executor executor, PersistenceTargets targets,
                                 std::chrono::milliseconds period)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(targets), period)) {}

PersistenceLoop::~PersistenceLoop() = default;

void PersistenceLoop::start() {
  impl_->started = true;
  auto self = impl_;
  asio::co_spawn(
      impl_->strand, [self]() { return self->run(); }, asio::detached);
}

asio::awaitable<void> PersistenceLoop::stop() {
  if (!impl_->started) co_return;
  auto self = impl_;
  self->abandon.store(true);
  asio::post(self->strand, [self] {
    self->stopping = true;
    self->timer.cancel();
  });
  co_await self->done.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qv::gateway
