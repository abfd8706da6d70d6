#include "gateway/src/engine/orchestrator.hpp"

#include "gateway/src/engine/periodic_loop.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/list_memo.hpp"
#include "common/logging.hpp"
#include "gateway/src/engine/orchestrator_log.hpp"
#include "gateway/src/engine/task_selection.hpp"
#include "gateway/src/missions/mission_report.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/mission_metrics_through.hpp"
#include "gateway/src/world/write_through.hpp"

namespace asio = boost::asio;

namespace qv::gateway::orchestrator {

spdlog::logger& orchestrator_log() {
  static const auto l = logger("quorvessan_world::orchestrator");
  return *l;
}

namespace {

std::string utc_date(Timestamp now) {
  return format_rfc3339(now).substr(0, 10);
}

// In progress past the watchdog's limit (external runs have their own).
bool is_stuck(const Task& t, Timestamp now) {
  if (t.status != TaskStatus::InProgress || t.task_kind == "external-agent-run") return false;
  if (!t.metadata || !t.metadata->is_object()) return false;
  auto it = t.metadata->find("startedAt");
  if (it == t.metadata->end() || !it->is_string()) return false;
  auto started = parse_rfc3339(it->get_ref<const std::string&>());
  return started && whole_seconds_between(*started, now) >= kStuckThresholdSeconds;
}

}  // namespace

asio::awaitable<std::vector<Task>> spawn_recurring_plan_children(ControlState& world,
                                                                 const WorldServices& services, Timestamp now,
                                                                 const Clock& clock) {
  const std::string today = utc_date(now);
  // The plans, and the tasks made from another (today's instances among them), are kept as the
  // list is written: a pass looks at those alone, never at the whole list (a second look per plan
  // over the whole list would grow with the square of the list).
  static JournaledPicks<Task> plans;
  static JournaledPicks<Task> sourced;
  auto children = world.tasks.read_journaled([&](const std::vector<Task>& tasks, unsigned long long version,
                                                 const ListJournal& journal) {
    std::vector<uint32_t> plan_at;
    plans.use(
        &world.tasks, tasks, version, journal, [](const Task& t) { return t.task_kind == "recurring-plan"; },
        [&](const std::vector<uint32_t>& at) { plan_at = at; });
    std::vector<Task> out;
    if (plan_at.empty()) return out;
    std::unordered_set<std::string> made_today;
    sourced.use(
        &world.tasks, tasks, version, journal, [](const Task& t) { return t.source_task_id.has_value(); },
        [&](const std::vector<uint32_t>& at) {
          for (uint32_t i : at) {
            const Task& t = tasks[i];
            if (t.created_at.compare(0, today.size(), today) == 0) made_today.insert(*t.source_task_id);
          }
        });
    for (uint32_t plan : plan_at) {
      const Task& parent = tasks[plan];
      if (made_today.contains(parent.id)) continue;
      Task child;
      child.id = new_uuid();
      child.title = recurring_plan_prompt(parent);
      child.dept = parent.dept;
      child.roles = parent.roles;
      child.entity_id = parent.entity_id;
      child.mission_id = parent.mission_id;
      child.priority = parent.priority;
      child.tries = "0";
      child.created_at = format_rfc3339(now);
      child.task_kind = "recurring-instance";
      child.source_task_id = parent.id;
      child.status = TaskStatus::Queued;
      out.push_back(std::move(child));
    }
    return out;
  });
  if (children.empty()) co_return children;
  // Shown to others once their rows answer; they stand, their rows refused or not (keep_new_tasks).
  std::vector<HeldMaking<Task>> making;
  world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits&) {
    for (const Task& child : children) {
      tasks.push_back(child);
      making.push_back(hold_making(world.pending_tasks, child));
    }
  });
  co_await keep_new_tasks(world, services, making);
  for (const auto& child : children) {
    orchestrator_log().info(
        "orchestrator: spawned recurring-plan child for today child_task_id={} source_task_id={}", child.id,
        child.source_task_id.value_or(""));
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, child,
                                std::string("Recurring-plan daily instance"), clock);
  }
  co_return children;
}

asio::awaitable<std::vector<Task>> detect_stuck_tasks(ControlState& world, const WorldServices& services,
                                                      Timestamp now, const Clock& clock) {
  // Looked for under the read lock first: on almost every pass nothing is stuck, and the write lock
  // would hold every reader and writer of the tasks for the whole scan.
  // The tasks in progress, kept as the list is written: a pass looks at those alone.
  static JournaledPicks<Task> in_progress;
  const bool any = world.tasks.read_journaled(
      [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
        return in_progress.use(
            &world.tasks, tasks, version, journal,
            [](const Task& t) { return t.status == TaskStatus::InProgress; },
            [&](const std::vector<uint32_t>& at) {
              return std::any_of(at.begin(), at.end(), [&](uint32_t i) { return is_stuck(tasks[i], now); });
            });
      });
  if (!any) co_return std::vector<Task>{};
  // Each is shown to others failed once its row commits; a refused one is taken back, for a later
  // pass to find stuck again.
  auto held = world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) {
    std::vector<HeldChange<Task>> out;
    for (size_t i = 0; i < tasks.size(); ++i) {
      Task& t = tasks[i];
      if (!is_stuck(t, now)) continue;
      Task was = t;
      edits.changed(i);
      t.status = TaskStatus::Failed;
      t.outcome = TaskOutcome::NeedsReview;
      t.progress = 100;
      t.result = fmt::format("Stuck: no completion after {}s; force-failed by the watchdog.",
                             kStuckThresholdSeconds);
      t.assigned_director_id.reset();
      t.assigned_agent_id.reset();
      out.push_back(hold_change(world.pending_tasks, std::move(was), t));
    }
    return out;
  });
  std::vector<Task> stuck;
  for (auto& change : held) {
    if (const Status saved = co_await commit_held_task(world, services, change); !saved) continue;
    stuck.push_back(change.now);
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskStuck, change.now, change.now.result,
                                clock);
  }
  co_return stuck;
}

Orchestrator::Orchestrator(OrchestratorDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = system_clock();
}

Orchestrator::~Orchestrator() {
  stop();
}

asio::awaitable<void> Orchestrator::run_one_tick(Timestamp now) {
  ControlState& world = *deps_.world;
  const WorldServices& services = services_or_none(deps_.services);
  const Clock& clock = *deps_.clock;
  co_await spawn_recurring_plan_children(world, services, now, clock);
  co_await detect_stuck_tasks(world, services, now, clock);
  const MetricMap counted_before = world.mission_metrics.copy();
  co_await goal_loop_tick(world, services, goal_memory_, now, clock);
  if (deps_.report_mission_gaps) co_await deps_.report_mission_gaps(world, services, deps_.config, now);
  // The goal loop and the gap reports count into the mission metrics; their table follows a pass
  // that counted something.
  if (world.mission_metrics.copy() != counted_before) {
    if (auto kept = co_await persist_mission_metrics(world, services); !kept) {
      orchestrator_log().warn("mission metrics not saved; the next change retries error={}",
                              kept.error().joined());
    }
  }
  if (auto synced = co_await sync_missions_to_store(world, services); !synced) {
    orchestrator_log().warn("mission canonical sync failed; retrying next loop error={}",
                            synced.error().joined());
  }
  co_await directors_pick(now);
}

void Orchestrator::start(asio::any_io_executor executor) {
  if (loop_) return;
  // Missed passes fire back to back; a pass that throws is logged inside the loop and the next one runs.
  loop_ = PeriodicLoop::start(executor, kPassPeriod, MissedTicks::Burst, [this]() -> asio::awaitable<void> {
    co_await run_one_tick(deps_.clock->now());
  });
}

void Orchestrator::stop() {
  if (loop_) loop_->stop();
}

}  // namespace qv::gateway::orchestrator
