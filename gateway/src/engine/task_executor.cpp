/*
 * Turns queued tasks that belong to an entity into unattended runs, at most one started per tick.
 * A tick copies the eligible tasks with their entities, then takes each through the gates in
 * order: no live run, host rule, known workspace, usable folder. A refusal by the host rule or
 * over the folder marks the task and goes to the operator feed, an undecided workspace raises one
 * question, and the loop moves on to the next candidate. The first task past the gates takes the
 * busy lease, which travels into `start_run` and stays with the run's job, so later ticks return
 * early until it is given back.
 */
#include "gateway/src/engine/task_executor.hpp"

#include "gateway/src/engine/periodic_loop.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ids.hpp"
#include "common/list_memo.hpp"
#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& executor_log() {
  static const auto logger = qv::logger("task_executor");
  return logger;
}

}  // namespace

// Gives back the flag held so far before taking the other one. Without the self-check, assigning a
// lease to itself would clear a flag it still holds. The source is left empty, so its destructor
// releases nothing.
BusyLease& BusyLease::operator=(BusyLease&& other) noexcept {
  if (this != &other) {
    if (flag_) flag_->store(false);
    flag_ = std::move(other.flag_);
  }
  return *this;
}

// A default-made or moved-from lease has no flag and clears nothing; that is what lets a lease be
// handed on by move without the executor looking free in between.
BusyLease::~BusyLease() {
  if (flag_) flag_->store(false);
}

// The period is raised to the floor here, so the loop never sees a smaller one: 2 becomes 5, 30
// stays 30.
TaskExecutorTicker::TaskExecutorTicker(std::shared_ptr<ControlState> world,
                                       std::shared_ptr<const WorldServices> services, uint64_t period_secs,
                                       std::shared_ptr<const Clock> clock)
    : world_(std::move(world)),
      services_(std::move(services)),
      clock_(std::move(clock)),
      period_secs_(std::max(period_secs, kMinPeriodSecs)) {}

std::shared_ptr<TaskExecutorTicker> TaskExecutorTicker::create(std::shared_ptr<ControlState> world,
                                                               std::shared_ptr<const WorldServices> services,
                                                               uint64_t period_secs,
                                                               std::shared_ptr<const Clock> clock) {
  // The constructor is private, which `std::make_shared` cannot reach, hence the plain `new`.
  return std::shared_ptr<TaskExecutorTicker>(
      new TaskExecutorTicker(std::move(world), std::move(services), period_secs, std::move(clock)));
}

std::optional<BusyLease> TaskExecutorTicker::try_lease() {
  bool expected = false;
  // Test and set in one atomic step: of two callers at the same moment, one gets the lease and the
  // other `nullopt`. The lease shares ownership of the flag, so it may outlive the ticker.
  if (!busy_->compare_exchange_strong(expected, true)) return std::nullopt;
  return BusyLease(busy_);
}

asio::awaitable<bool> TaskExecutorTicker::run_one_tick(Timestamp now) {
  // Only a cheap way out that reserves nothing. The flag can still be taken while this tick is
  // suspended further down, so `try_lease` decides again before a run starts.
  if (busy_->load()) co_return false;
  // The queued tasks of an entity, kept as the task list is written: most tasks wait for nothing,
  // and a tick looks at these alone.
  static JournaledPicks<Task> queued;
  // The positions index the list handed over by the same read, so they are used inside it and not
  // kept; a visitor must copy what it needs afterwards.
  auto visit_queued = [&](auto&& visit) {
    world_->tasks.read_journaled([&](const std::vector<Task>& tasks, unsigned long long version,
                                     const ListJournal& journal) {
      // Looks at the task alone, since the picks outlast the tick. Whatever depends on the time or
      // the entity is left to `selectable`, which is asked afresh each tick.
      const auto pick = [](const Task& t) { return t.entity_id && t.status == TaskStatus::Queued; };
      queued.use(&world_->tasks, tasks, version, journal, pick, [&](const std::vector<uint32_t>& positions) {
        for (uint32_t at : positions) visit(tasks[at]);
      });
    });
  };
  // Only the entities of those tasks are copied (the first entity of each id, as a scan of the list
  // would find it), not every entity on every tick.
  std::unordered_set<std::string> wanted;
  // A set, so three queued tasks of one entity cost one lookup. The dereference is sound because
  // the pick demands an `entity_id`.
  visit_queued([&](const Task& task) { wanted.insert(*task.entity_id); });
  std::unordered_map<std::string, Entity> entity_of;
  for (const auto& id : wanted) {
    world_->entities.read_at(id, [&](const std::vector<Entity>& entities, size_t at) {
      if (at != Guarded<std::vector<Entity>>::npos) entity_of.emplace(id, entities[at]);
    });
  }
  // Copies, because the loop below suspends and the lists may change meanwhile; `start_run`
  // therefore checks eligibility once more.
  std::vector<std::pair<Task, Entity>> candidates;
  visit_queued([&](const Task& task) {
    auto entity = entity_of.find(*task.entity_id);
    if (entity == entity_of.end()) return;  // made since the look above: the next tick sees it
    if (task_executor::selectable(task, entity->second, now)) candidates.emplace_back(task, entity->second);
  });

  for (auto& [task, entity] : candidates) {
    // The id alone does not hold a task back: its run must still be in the process registry, so an
    // id left behind by an ended run is ignored.
    if (auto run_id = meta_marker(task, "activeRunId"); run_id && world_->agent_processes.is_running(*run_id))
      continue;
    // A coding agent with its permission checks off is a program on this machine: the host rule
    // decides, before anything asks where the work lives.
    if (!config::may_use_host(host_, entity_workspace(entity))) {
      // Named before the co_await: g++ 12 cannot build the list inside one.
      std::vector<std::pair<std::string_view, std::string>> mark{{"autoRunAttempted", "host_not_allowed"}};
      co_await set_meta(task.id, std::move(mark));
      co_await push_task_feed(OperatorFeedKind::TaskBlocked, fmt::format("Blocked: {}", task.title),
                              fmt::format("Cannot run this task automatically: {}.",
                                          config::host_use_refusal(host_, entity_workspace(entity))),
                              task);
      continue;
    }
    const WorkspaceStatus status = workspace_status(entity);
    // The task itself gets no mark here. It stays queued and is looked at again next tick, while
    // `asked_at` keeps the question from being repeated.
    if (status.needs_decision) {
      if (!status.asked_at) co_await ask_where_this_lives(task, entity, status, now);
      continue;
    }
    auto resolved = resolve_entity_agent_run_cwd(entity, std::nullopt, host_);
    // Only 403 is told apart. Any other status leaves `found` null and ends in the `no_cwd` branch
    // below.
    if (const int* status = std::get_if<int>(&resolved); status && *status == 403) {
      // A folder stored before the host gate, or changed on disk since, is refused here as at any
      // other way in: the run does not start, nor move somewhere else.
      // Named before the co_await: g++ 12 cannot build the list inside one.
      std::vector<std::pair<std::string_view, std::string>> mark{{"autoRunAttempted", "folder_refused"}};
      co_await set_meta(task.id, std::move(mark));
      co_await push_task_feed(
          OperatorFeedKind::TaskBlocked, fmt::format("Blocked: {}", task.title),
          fmt::format(
              "Cannot run this task automatically: the folder set for '{}' is not one its runs may use. "
              "Choose another folder for it and re-queue the task.",
              entity.name),
          task);
      continue;
    }
    auto* found = std::get_if<RunFolder>(&resolved);
    std::optional<fs::path> folder;
    if (found) folder = std::move(found->cwd);
    if (!folder) {
      // Named before the co_await: g++ 12 cannot build the list inside one.
      std::vector<std::pair<std::string_view, std::string>> mark{{"autoRunAttempted", "no_cwd"}};
      co_await set_meta(task.id, std::move(mark));
      co_await push_task_feed(
          OperatorFeedKind::TaskBlocked, fmt::format("Blocked: {}", task.title),
          fmt::format(
              "Cannot run this task automatically: '{}' has no local project directory configured. Set the "
              "entity's local path and re-queue the task.",
              entity.name),
          task);
      continue;
    }
    auto lease = try_lease();
    // Someone else took the flag during the awaits above. No other candidate could start either,
    // so the tick ends and they wait for a later one.
    if (!lease) co_return false;
    // False means the task was no longer eligible and the lease is back, so the next candidate can
    // take a new one.
    if (co_await start_run(std::move(task), std::move(entity), std::move(*folder), std::move(*lease), now))
      co_return true;
  }
  co_return false;
}

// The id and entries come by value so that the coroutine owns them across its suspension. The keys
// are views and must point at text that outlives the call, as the callers' literals do.
asio::awaitable<void> TaskExecutorTicker::set_meta(
    std::string task_id, std::vector<std::pair<std::string_view, std::string>> entries) {
  auto marked = change_held_task(*world_, task_id, [&](Task& t) {
    write_meta(t, entries);
    return true;
  });
  if (marked) co_await keep_held_task(*world_, services_or_none(services_), *marked);
}

asio::awaitable<void> TaskExecutorTicker::ask_where_this_lives(const Task& task, const Entity& entity,
                                                               const WorkspaceStatus& status, Timestamp now) {
  // Shown to others once its row commits, and the question asked only then: refused, the mark is
  // taken back and a later tick asks.
  auto marked = change_held_entity(*world_, entity.id, [&](Entity& e) {
    // Checked again on the live entity, as `status` came from a copy. With two queued tasks of one
    // entity in a tick, both copies say "not asked"; the second call finds the time set by the
    // first and asks nothing.
    if (e.setup.workspace_asked_at && !trim_unicode(*e.setup.workspace_asked_at).empty()) return false;
    e.setup.workspace_asked_at = format_rfc3339(now);
    return true;
  });
  if (!marked) co_return;
  if (const Status saved = co_await commit_held_entity(*world_, services_or_none(services_), *marked);
      !saved) {
    executor_log()->warn("workspace ask marker not written; asked on a later tick entity_id={} error={}",
                         entity.id, saved.error().joined());
    co_return;
  }

  const std::string name(trim_unicode(entity.name));
  const std::string q =
      status.question.value_or(fmt::format("Does {} have a repo? If not \u2014 should I just keep it in your "
                                           "local notes, start a new project folder (I can "
                                           "`git init` it), or do you want to connect GitHub?",
                                           name));
  std::string question;
  // The notes-folder wording needs both the fallback flag and a path. A path without the flag is
  // reported as not on this machine, and with no path the question stands alone.
  if (status.is_vault_fallback && status.path)
    question = fmt::format(
        "{} Right now the only place I have is the notes folder I made at {} \u2014 I won't build a project "
        "in there "
        "unless you tell me to.",
        q, *status.path);
  else if (status.path)
    question = fmt::format("{} The path set for it, {}, isn't on this machine.", q, *status.path);
  else
    question = q;

  co_await push_task_feed(OperatorFeedKind::EntityWorkspaceNeeded, fmt::format("Where should {} live?", name),
                          fmt::format("{} Work is queued and waiting on your answer.", question), task);
}

// `task` is held by reference across the await, so callers must await this at once while their
// task lives, as the tick does with its candidates.
asio::awaitable<void> TaskExecutorTicker::push_task_feed(OperatorFeedKind kind, std::string title,
                                                         std::string detail, const Task& task) {
  OperatorFeedEvent event;
  event.id = new_uuid();
  event.timestamp = now_rfc3339(*clock_);
  event.kind = kind;
  event.title = std::move(title);
  event.detail = std::move(detail);
  event.taskId = task.id;
  event.missionId = task.mission_id;
  event.entityId = task.entity_id;
  co_await append_operator_feed_event(*world_, services_or_none(services_), std::move(event), *clock_);
}

// The callback owns `self`, so the ticker stays alive for the loop even when the caller drops its
// pointer.
void TaskExecutorTicker::start(const std::shared_ptr<TaskExecutorTicker>& self,
                               const asio::any_io_executor& executor) {
  // Ticks missed during a long tick are dropped, not caught up in a burst.
  self->loop_ = PeriodicLoop::start(executor, std::chrono::seconds(self->period_secs_), MissedTicks::Skip,
                                    [self]() -> asio::awaitable<void> {
                                      // The clock is read once per tick, so all candidates of a
                                      // tick are judged against the same moment.
                                      if (co_await self->run_one_tick(self->clock_->now()))
                                        executor_log()->info("task executor: run started");
                                    });
}

// Does nothing before `start`. The busy flag is left alone, as it belongs to the lease of
// whichever job is running.
void TaskExecutorTicker::stop() {
  if (loop_) loop_->stop();
}

}  // namespace qv::gateway
