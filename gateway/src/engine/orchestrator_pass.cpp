// The goal loop and the directors' picks of an orchestrator pass (see orchestrator.hpp): each active
// director starts one in-process agent run of a queued task. Apart from orchestrator.cpp, which was
// too heavy to compile with them.

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/src/engine/orchestrator.hpp"
#include "gateway/src/engine/orchestrator_log.hpp"
#include "gateway/src/engine/task_selection.hpp"
#include "gateway/src/missions/dod.hpp"
#include "gateway/src/missions/report_generation.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/task_reads.hpp"
#include "memory/memory_store.hpp"

namespace asio = boost::asio;

namespace qv::gateway::orchestrator {
namespace {

// Turns the assessment into the word that goal_loop_tick records, compares with the last pass and
// acts on. The tasks matter just for InProgress; the other statuses map straight to a word.
const char* decision_for(const DodAssessment& a, const std::vector<Task>& tasks) {
  switch (a.status) {
    case DodStatus::NotStarted:
      return "continue";
    case DodStatus::InProgress: {
      // Tasks already in progress, or waiting for a person's approval, do not count as runnable. A
      // mission with one running task and one queued task that requires approval therefore gives
      // "waiting", while one more plain backlog task makes it "execute".
      bool runnable = std::any_of(tasks.begin(), tasks.end(), [](const Task& t) {
        return (t.status == TaskStatus::Backlog || t.status == TaskStatus::Queued) &&
               !t.requires_human_approval;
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

// Sets the live mission's status (when it still has the one the pass saw) and stamps it; others are
// shown it once its row commits. False when the mission moved meanwhile or its row was refused (the
// move taken back, for a later pass to make again).
asio::awaitable<bool> move_mission(ControlState& world, const WorldServices& services, const std::string& id,
                                   MissionStatus from, MissionStatus to, const std::string& now,
                                   bool reviewed) {
  // The status is tested before any field is written, so a mission that moved meanwhile is left
  // untouched and yields no held change to commit.
  auto moved = change_held_mission(world, id, [&](Mission& m) {
    if (m.status != from) return false;
    m.status = to;
    m.updated_at = now;
    if (reviewed) m.last_reviewed_at = now;
    return true;
  });
  if (!moved) co_return false;
  const Status saved = co_await commit_held_mission(world, services, *moved);
  co_return saved.has_value();
}

// Reads up to 16 recent lines for each distinct entity among the candidates, keyed by entity id.
// Without a store, or when a read fails or finds nothing, the entity is simply absent from the
// result and the pick goes on without its lines.
boost::asio::awaitable<ShortMemory> recall_short_memory(memory::MemoryStore* store,
                                                        const std::vector<Candidate>& candidates) {
  ShortMemory out;
  if (!store) co_return out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    // The insert also serves as the duplicate test: candidates for entities A, B, A cause two
    // reads. The id is marked before the read, so a failed read is not repeated for a later
    // candidate.
    if (!c.entity_id || !seen.insert(*c.entity_id).second) continue;
    auto lines = co_await store->list_recent_memories(fmt::format("entity_mem:{}:short", *c.entity_id), 16);
    if (lines && !lines->empty()) out.emplace(*c.entity_id, std::move(*lines));
  }
  co_return out;
}

}  // namespace

// Assesses the missions that are active or waiting for the user, and returns one decision for
// each. It works on copies, because the awaits below let the live list change; move_mission checks
// the status again before it writes.
asio::awaitable<std::vector<GoalLoopDecision>> goal_loop_tick(ControlState& world,
                                                              const WorldServices& services,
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
    // Forgetting the old decisions makes a mission that becomes active later count as changed on
    // its first pass.
    memory.clear();
    co_return decisions;
  }
  std::unordered_set<std::string> under_way;
  for (const auto& mission : missions) under_way.insert(mission.id);
  const auto tasks = tasks_of_missions(world, under_way);
  // Must outlive the loop, since `own` is a reference that binds to this empty list when a mission
  // has no tasks.
  const std::vector<Task> no_tasks;
  std::set<std::string> handled;
  for (const auto& mission : missions) {
    handled.insert(mission.id);
    const auto found = tasks.find(mission.id);
    const std::vector<Task>& own = found == tasks.end() ? no_tasks : found->second;
    DodAssessment assessment = assess_dod(mission, own);
    const std::string decision = decision_for(assessment, own);
    decisions.push_back({mission.id, decision, assessment.reason});
    // A mission with a loop_config has its decision recorded and returned, but this loop neither
    // moves its status nor posts to the feed for it.
    if (mission.loop_config) {
      memory[mission.id] = decision;
      continue;
    }
    auto previous = memory.find(mission.id);
    // Has to be worked out before the next statement, which overwrites the very entry `previous`
    // points to; afterwards the two decisions would always look equal.
    const bool changed = previous == memory.end() || previous->second != decision;
    memory[mission.id] = decision;
    const std::string now_text = format_rfc3339(now);
    // This branch and the next test the mission's status, not `changed`. A move that was refused
    // is thus tried again on the next pass, although the memory already holds the decision. A
    // mission waiting for the user is not completed here; it falls through to the last branch.
    if (decision == "complete" && mission.status == MissionStatus::Active) {
      if (!co_await move_mission(world, services, mission.id, MissionStatus::Active, MissionStatus::Completed,
                                 now_text, true))
        continue;
      auto created = parse_rfc3339(mission.created_at).value_or(now);
      // An unreadable creation time counts as now and gives 0. The clamp comes before the cast: a
      // mission created 5 seconds after `now` gives -5, which would become a huge number as
      // unsigned, and so is stored as 0.
      const uint64_t elapsed =
          static_cast<uint64_t>(std::max<int64_t>(0, whole_seconds_between(created, now)));
      world.mission_metrics.write([&](MapEditor<uint64_t>& metrics) {
        // The metric belongs to the first completion, so a value already present is kept.
        if (!metrics.contains("time_to_first_completed_mission_seconds"))
          metrics.set("time_to_first_completed_mission_seconds", elapsed);
      });
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionCompleted, mission,
                                 "reason=definition_of_done_met " + assessment.reason, clock);
      co_await generate_mission_report(world, services, mission.id, clock);
    } else if (decision == "ask_user" && mission.status == MissionStatus::Active) {
      if (!co_await move_mission(world, services, mission.id, MissionStatus::Active,
                                 MissionStatus::UserInputNeeded, now_text, false)) {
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
  // Drops missions that left the two statuses read above. Ids enter `handled` at the top of the
  // loop, before any `continue`, so a mission with a loop_config or a refused move keeps its
  // entry.
  std::erase_if(memory, [&](const auto& entry) { return !handled.contains(entry.first); });
  co_return decisions;
}

// Gives each enabled director at most one new task per pass: find its agent, list candidates, read
// their memory, choose, claim under the write lock, commit the row, then spawn the run. A director
// that fails at one step is skipped until a later pass.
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
  // One copy serves both the candidate search and the check at claim time, so neither has to read
  // the entity list from inside a task list callback.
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
      // An agent belongs to a director when its group id equals the director's id; the first one
      // in list order is used.
      if (group == director) {
        first_agent = id;
        break;
      }
    }
    if (!first_agent) continue;
    // The cap is shared by the directors, hence `break` and not `continue`. With a cap of 2 and
    // one run in flight, the first director may start a run and the next one ends the loop, unless
    // a run finished meanwhile.
    if (in_flight_->load() >= cap) {
      orchestrator_log().debug("orchestrator: concurrent run cap reached cap={}", cap);
      break;
    }
    const std::string now_text = format_rfc3339(now);
    // A director works on one task at a time: while one of its own is in progress it starts nothing.
    auto candidates =
        world.tasks.read([&](const std::vector<Task>& tasks) -> std::optional<std::vector<Candidate>> {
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
    // is still free to pick (a cancel or another loop's claim meanwhile wins). Others are shown the
    // claim once its row commits; refused, it is taken back and no run starts.
    std::optional<HeldChange<Task>> taken = world.tasks.write_noted(
        [&](std::vector<Task>& tasks, ListEdits& edits) -> std::optional<HeldChange<Task>> {
          for (size_t i = 0; i < tasks.size(); ++i) {
            Task& t = tasks[i];
            if (t.id != task_id) continue;
            if (!pick_candidate(i, t, director, now, entities, deps_.config)) return std::nullopt;
            // Noted after the check, so that a task no longer free leaves no edit behind.
            edits.changed(i);
            // The copy must be taken before the fields change: hold_change needs the earlier task
            // beside the new one to be able to take the claim back.
            Task was = t;
            t.assigned_director_id = director;
            t.assigned_agent_id = first_agent;
            t.status = TaskStatus::InProgress;
            t.progress = 10;
            task_meta_set_str(t, "startedAt", now_text);
            if (t.metadata && t.metadata->is_object()) task_meta_clear(t, "nextRetryAt");
            return hold_change(world.pending_tasks, std::move(was), t);
          }
          return std::nullopt;
        });
    // A lost claim is not replaced by the next best candidate; the director waits for a later
    // pass.
    if (!taken) continue;
    if (const Status saved = co_await commit_held_task(world, services_or_none(deps_.services), *taken);
        !saved)
      continue;
    if (pick->score >= 1) {
      orchestrator_log().info(
          "orchestrator: memory-informed task pick task_id={} planner_hint=heartbeat task pick used "
          "short-memory "
          "keyword overlap (bias_score={})",
          task_id, pick->score);
    }
    orchestrator_log().info(
        "orchestrator: assigned task task_id={} director_id={} agent_id={} memory_bias={}", task_id, director,
        *first_agent, pick->score);
    // Counted before the spawn, so that the handler's decrement cannot come first and the next
    // director's cap check already sees this run.
    in_flight_->fetch_add(1);
    // The handler captures its own copy of the pointer and not `this`, since the run may end long
    // after this pass.
    auto counter = in_flight_;
    asio::co_spawn(
        executor, run_task_with_agent(deps_.world, deps_.services, task_id, deps_.runner, deps_.clock),
        [counter](std::exception_ptr e) {
          // Runs on a normal end as well as on an exception, so the slot is given back either way.
          // The exception is caught and logged here because one leaving a completion handler would
          // escape from the executor's run loop.
          counter->fetch_sub(1);
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              orchestrator_log().error("orchestrator: agent run ended with an exception error={}", ex.what());
            } catch (...) {
              orchestrator_log().error("orchestrator: agent run ended with an exception");
            }
          }
        });
  }
}

}  // namespace qv::gateway::orchestrator
