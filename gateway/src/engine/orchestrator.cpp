#include "gateway/src/engine/orchestrator.hpp"

#include "gateway/src/engine/periodic_loop.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "gateway/src/engine/task_selection.hpp"
#include "gateway/src/missions/dod.hpp"
#include "gateway/src/missions/report_generation.hpp"
#include "gateway/src/world/mission_metrics_through.hpp"
#include "gateway/src/missions/mission_report.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/task_reads.hpp"
#include "gateway/src/world/write_through.hpp"
#include "memory/memory_store.hpp"

namespace asio = boost::asio;

namespace qv::gateway::orchestrator {
namespace {

spdlog::logger& log() {
  static const auto l = logger("quorvessan_world::orchestrator");
  return *l;
}

std::string utc_date(Timestamp now) { return format_rfc3339(now).substr(0, 10); }

const char* decision_for(const DodAssessment& a, const std::vector<Task>& tasks) {
  switch (a.status) {
    case DodStatus::NotStarted:
      return "continue";
    case DodStatus::InProgress: {
      bool runnable = std::any_of(tasks.begin(), tasks.end(), [](const Task& t) {
        return (t.status == TaskStatus::Backlog || t.status == TaskStatus::Queued) && !t.requires_human_approval;
      });
      return runnable ? "execute" : "waiting";
    }
    case DodStatus::Blocked:
      return "ask_user";
    case DodStatus::NeedsReview:
      return "verify";
    case DodStatus::Met:
      return "complete";
  }
  return "waiting";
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

// Sets the live mission's status (when it still has the one the pass saw) and stamps it.
bool move_mission(ControlState& world, const std::string& id, MissionStatus from, MissionStatus to,
                  const std::string& now, bool reviewed) {
  return world.missions.write([&](std::vector<Mission>& missions) {
    auto it = std::find_if(missions.begin(), missions.end(), [&](const Mission& m) { return m.id == id; });
    if (it == missions.end() || it->status != from) return false;
    it->status = to;
    it->updated_at = now;
    if (reviewed) it->last_reviewed_at = now;
    return true;
  });
}

boost::asio::awaitable<ShortMemory> recall_short_memory(memory::MemoryStore* store,
                                                        const std::vector<Candidate>& candidates) {
  ShortMemory out;
  if (!store) co_return out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    if (!c.entity_id || !seen.insert(*c.entity_id).second) continue;
    auto lines = co_await store->list_recent_memories(fmt::format("entity_mem:{}:short", *c.entity_id), 16);
    if (lines && !lines->empty()) out.emplace(*c.entity_id, std::move(*lines));
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::vector<Task>> spawn_recurring_plan_children(ControlState& world, const WorldServices& services,
                                                                  Timestamp now, const Clock& clock) {
  const std::string today = utc_date(now);
  auto children = world.tasks.read([&](const std::vector<Task>& tasks) {
    std::vector<Task> out;
    // One pass finds the plans and the sources of today's instances; a second look per plan over
    // the whole list would grow with the square of the list.
    std::vector<const Task*> plans;
    std::unordered_set<std::string_view> made_today;
    for (const auto& t : tasks) {
      if (t.task_kind == "recurring-plan") plans.push_back(&t);
      if (t.source_task_id && t.created_at.compare(0, today.size(), today) == 0) made_today.insert(*t.source_task_id);
    }
    for (const Task* plan : plans) {
      const Task& parent = *plan;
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
  world.tasks.write_noted(
      [&](std::vector<Task>& tasks, ListEdits&) { tasks.insert(tasks.end(), children.begin(), children.end()); });
  for (const auto& child : children) {
    log().info("orchestrator: spawned recurring-plan child for today child_task_id={} source_task_id={}", child.id,
               *child.source_task_id);
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, child,
                                std::string("Recurring-plan daily instance"), clock);
  }
  co_return children;
}

asio::awaitable<std::vector<Task>> detect_stuck_tasks(ControlState& world, const WorldServices& services,
                                                      Timestamp now, const Clock& clock) {
  // Looked for under the read lock first: on almost every pass nothing is stuck, and the write lock
  // would hold every reader and writer of the tasks for the whole scan.
  const bool any = world.tasks.read([&](const std::vector<Task>& tasks) {
    return std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) { return is_stuck(t, now); });
  });
  if (!any) co_return std::vector<Task>{};
  auto stuck = world.tasks.write([&](std::vector<Task>& tasks) {
    std::vector<Task> out;
    for (auto& t : tasks) {
      if (!is_stuck(t, now)) continue;
      t.status = TaskStatus::Failed;
      t.outcome = TaskOutcome::NeedsReview;
      t.progress = 100;
      t.result = fmt::format("Stuck: no completion after {}s; force-failed by the watchdog.", kStuckThresholdSeconds);
      t.assigned_director_id.reset();
      t.assigned_agent_id.reset();
      out.push_back(t);
    }
    return out;
  });
  for (const auto& t : stuck) {
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskStuck, t, t.result, clock);
  }
  co_return stuck;
}

asio::awaitable<std::vector<GoalLoopDecision>> goal_loop_tick(ControlState& world, const WorldServices& services,
                                                              GoalLoopMemory& memory, Timestamp now,
                                                              const Clock& clock) {
  std::vector<GoalLoopDecision> decisions;
  auto missions = world.missions.read([](const std::vector<Mission>& all) {
    std::vector<Mission> out;
    for (const auto& m : all) {
      if (m.status == MissionStatus::Active || m.status == MissionStatus::UserInputNeeded) out.push_back(m);
    }
    return out;
  });
  if (missions.empty()) {
    memory.clear();
    co_return decisions;
  }
  std::unordered_set<std::string> under_way;
  for (const auto& mission : missions) under_way.insert(mission.id);
  const auto tasks = tasks_of_missions(world, under_way);
  const std::vector<Task> no_tasks;
  std::set<std::string> handled;
  for (const auto& mission : missions) {
    handled.insert(mission.id);
    const auto found = tasks.find(mission.id);
    const std::vector<Task>& own = found == tasks.end() ? no_tasks : found->second;
    DodAssessment assessment = assess_dod(mission, own);
    const std::string decision = decision_for(assessment, own);
    decisions.push_back({mission.id, decision, assessment.reason});
    if (mission.loop_config) {
      memory[mission.id] = decision;
      continue;
    }
    auto previous = memory.find(mission.id);
    const bool changed = previous == memory.end() || previous->second != decision;
    memory[mission.id] = decision;
    const std::string now_text = format_rfc3339(now);
    if (decision == "complete" && mission.status == MissionStatus::Active) {
      if (!move_mission(world, mission.id, MissionStatus::Active, MissionStatus::Completed, now_text, true)) continue;
      auto created = parse_rfc3339(mission.created_at).value_or(now);
      const uint64_t elapsed = static_cast<uint64_t>(std::max<int64_t>(0, whole_seconds_between(created, now)));
      world.mission_metrics.write([&](MetricMap& metrics) {
        metrics.try_emplace("time_to_first_completed_mission_seconds", elapsed);
      });
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionCompleted, mission,
                                 "reason=definition_of_done_met " + assessment.reason, clock);
      co_await generate_mission_report(world, services, mission.id, clock);
    } else if (decision == "ask_user" && mission.status == MissionStatus::Active) {
      if (!move_mission(world, mission.id, MissionStatus::Active, MissionStatus::UserInputNeeded, now_text, false)) {
        continue;
      }
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionUserInputNeeded, mission,
                                 "reason=goal_loop_blocked " + assessment.reason, clock);
      co_await generate_mission_report(world, services, mission.id, clock);
    } else if (changed) {
      co_await push_mission_feed(world, services, OperatorFeedKind::GoalLoopDecision, mission,
                                 fmt::format("decision={} {}", decision, assessment.reason), clock);
    }
  }
  std::erase_if(memory, [&](const auto& entry) { return !handled.contains(entry.first); });
  co_return decisions;
}

Orchestrator::Orchestrator(OrchestratorDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = system_clock();
}

Orchestrator::~Orchestrator() { stop(); }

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
      log().warn("mission metrics not saved; the next change retries error={}", kept.error().joined());
    }
  }
  if (auto synced = co_await sync_missions_to_store(world, services); !synced) {
    log().warn("mission canonical sync failed; retrying next loop error={}", synced.error().joined());
  }
  co_await directors_pick(now);
}

asio::awaitable<void> Orchestrator::directors_pick(Timestamp now) {
  ControlState& world = *deps_.world;
  auto directors = world.director_states.read([](const std::vector<DirectorState>& all) {
    std::vector<std::string> out;
    for (const auto& d : all) {
      if (d.heartbeatEnabled) out.push_back(d.id);
    }
    return out;
  });
  // Without a runner a claimed task would only sit in progress until the watchdog fails it.
  if (directors.empty() || !deps_.runner) co_return;
  auto entities = world.entities.read([](const std::vector<Entity>& all) {
    EntityMap out;
    for (const auto& e : all) out.emplace(e.id, e);
    return out;
  });
  auto agents = world.agents.read([](const std::vector<Agent>& all) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : all) out.emplace_back(a.id, a.groupId);
    return out;
  });
  const size_t cap = deps_.config.max_concurrent_orchestrator_runs;
  auto executor = co_await asio::this_coro::executor;
  for (const auto& director : directors) {
    std::optional<std::string> first_agent;
    for (const auto& [id, group] : agents) {
      if (group == director) {
        first_agent = id;
        break;
      }
    }
    if (!first_agent) continue;
    if (in_flight_->load() >= cap) {
      log().debug("orchestrator: concurrent run cap reached cap={}", cap);
      break;
    }
    const std::string now_text = format_rfc3339(now);
    // A director works on one task at a time: while one of its own is in progress it starts nothing.
    auto candidates = world.tasks.read([&](const std::vector<Task>& tasks) -> std::optional<std::vector<Candidate>> {
      bool busy = std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) {
        return t.status == TaskStatus::InProgress && t.assigned_director_id == director;
      });
      if (busy) return std::nullopt;
      return pick_candidates(tasks, director, now, entities, deps_.config);
    });
    if (!candidates || candidates->empty()) continue;
    ShortMemory short_memory = co_await recall_short_memory(deps_.memory.get(), *candidates);
    auto pick = choose_pick(*candidates, short_memory);
    if (!pick) continue;
    const std::string& task_id = pick->candidate.task_id;
    // The list may have changed while memory was read: re-find the task by id and take it only if it
    // is still free to pick (a cancel or another loop's claim meanwhile wins).
    bool taken = world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) {
      for (size_t i = 0; i < tasks.size(); ++i) {
        Task& t = tasks[i];
        if (t.id != task_id) continue;
        if (!pick_candidate(i, t, director, now, entities, deps_.config)) return false;
        edits.changed(i);
        t.assigned_director_id = director;
        t.assigned_agent_id = first_agent;
        t.status = TaskStatus::InProgress;
        t.progress = 10;
        task_meta_set_str(t, "startedAt", now_text);
        if (t.metadata && t.metadata->is_object()) task_meta_clear(t, "nextRetryAt");
        return true;
      }
      return false;
    });
    if (!taken) continue;
    if (pick->score >= 1) {
      log().info(
          "orchestrator: memory-informed task pick task_id={} planner_hint=heartbeat task pick used short-memory "
          "keyword overlap (bias_score={})",
          task_id, pick->score);
    }
    log().info("orchestrator: assigned task task_id={} director_id={} agent_id={} memory_bias={}", task_id, director,
               *first_agent, pick->score);
    in_flight_->fetch_add(1);
    auto counter = in_flight_;
    asio::co_spawn(
        executor,
        run_task_with_agent(deps_.world, deps_.services, task_id, deps_.runner, deps_.clock),
        [counter](std::exception_ptr e) {
          counter->fetch_sub(1);
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              log().error("orchestrator: agent run ended with an exception error={}", ex.what());
            } catch (...) {
              log().error("orchestrator: agent run ended with an exception");
            }
          }
        });
  }
}

void Orchestrator::start(asio::any_io_executor executor) {
  if (loop_) return;
  // Missed passes fire back to back; a pass that throws is logged inside the loop and the next one runs.
  loop_ = PeriodicLoop::start(executor, kPassPeriod, MissedTicks::Burst,
                              [this]() -> asio::awaitable<void> { co_await run_one_tick(deps_.clock->now()); });
}

void Orchestrator::stop() {
  if (loop_) loop_->stop();
}

}  // namespace qv::gateway::orchestrator
