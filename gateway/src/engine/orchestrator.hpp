#pragma once
// The orchestrator: the loop that keeps the world moving between requests. Each pass creates today's
// child of every recurring plan, fails tasks stuck in progress, runs the goal loop over missions the
// mission engine does not drive, reports mission gaps, writes the missions to their table and lets
// each active director start one in-process agent run of a queued task.
//
// Runs are capped: a director that still has a task of its own in progress starts nothing, and no
// more than the configured number of runs (`missions.max_concurrent_orchestrator_runs`) are alive.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/engine/orchestrator_run.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {
class PeriodicLoop;
}  // namespace qv::gateway

namespace qv::gateway::orchestrator {

inline constexpr std::chrono::seconds kPassPeriod{15};
inline constexpr int64_t kStuckThresholdSeconds = 900;

// The mission gap reporter, called once per pass after the goal loop.
using MissionGapReporter = std::function<boost::asio::awaitable<void>(
    ControlState&, const WorldServices&, const config::AppConfig&, Timestamp now)>;

// Children made for today, in the order their parents appear; announced in the feed.
boost::asio::awaitable<std::vector<Task>> spawn_recurring_plan_children(ControlState& world,
                                                                        const WorldServices& services,
                                                                        Timestamp now, const Clock& clock);

// Fails every in-progress task (external agent runs aside) whose "startedAt" lies 900 whole seconds
// or more before `now`; answers the failed tasks, announced in the feed.
boost::asio::awaitable<std::vector<Task>> detect_stuck_tasks(ControlState& world,
                                                             const WorldServices& services, Timestamp now,
                                                             const Clock& clock);

struct GoalLoopDecision {
  std::string mission_id;
  std::string decision;  // complete, ask_user, verify, execute, continue, waiting
  std::string reason;
};
// Mission id to the last decision made for it; lives as long as the loop.
using GoalLoopMemory = std::map<std::string, std::string>;

// Assesses every active or user-input-needed mission; completes a met one, asks the user about a
// blocked one and reports changed decisions, for the missions without a loop configuration.
boost::asio::awaitable<std::vector<GoalLoopDecision>> goal_loop_tick(ControlState& world,
                                                                     const WorldServices& services,
                                                                     GoalLoopMemory& memory, Timestamp now,
                                                                     const Clock& clock);

struct OrchestratorDeps {
  std::shared_ptr<ControlState> world;
  std::shared_ptr<const WorldServices> services;  // may be null
  config::AppConfig config;
  std::shared_ptr<memory::MemoryStore> memory;  // short-memory recall for the picks; may be null
  AgentRunner runner;                           // none: directors pick nothing
  MissionGapReporter report_mission_gaps;       // may be empty
  std::shared_ptr<Clock> clock;                 // null: the system clock
};

// Destroy it only once its loop has ended (stopped, and its executor has run the pass under way out).
class Orchestrator {
 public:
  explicit Orchestrator(OrchestratorDeps deps);
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // One pass as of `now`. Agent runs it starts are spawned on the calling coroutine's executor.
  boost::asio::awaitable<void> run_one_tick(Timestamp now);

  // Starts the loop on `executor`: a pass at once, then every 15 s (missed ticks fire back to back).
  void start(boost::asio::any_io_executor executor);
  // Ends the loop after the pass under way; agent runs already started go on. Idempotent.
  void stop();

  // Agent runs started by this loop that have not ended yet.
  size_t runs_in_flight() const { return in_flight_->load(); }

 private:
  boost::asio::awaitable<void> directors_pick(Timestamp now);

  OrchestratorDeps deps_;
  GoalLoopMemory goal_memory_;
  std::shared_ptr<std::atomic<size_t>> in_flight_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<PeriodicLoop> loop_;
};

}  // namespace qv::gateway::orchestrator
