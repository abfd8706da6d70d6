// The loops' ticks on a world where nothing is due leave the task list alone: they read it and never
// take it for writing (its version stays), so no writer waits on them and a pass that keeps durable
// copies finds nothing changed. When something is due the same ticks do their work.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/engine/orchestrator.hpp"
#include "gateway/src/heartbeat/accountability_ticker.hpp"
#include "gateway/src/heartbeat/reminder_ticker.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;

const Timestamp kNow = parse_rfc3339("2026-03-02T12:00:00Z").value();

std::string ago(std::chrono::minutes m) {
  return format_rfc3339(kNow - m);
}

// A world that has lived a while: finished work, open work due later, a reminder for tomorrow, a
// task just started, and missions that ended.
std::shared_ptr<ControlState> lived_in_world() {
  auto world = std::make_shared<ControlState>();
  world->tasks.write([](std::vector<Task>& tasks) {
    for (int i = 0; i < 200; ++i) {
      Task t;
      t.id = "done-" + std::to_string(i);
      t.title = "Finished " + std::to_string(i);
      t.status = TaskStatus::Completed;
      t.mission_id = "m-old";
      t.created_at = ago(std::chrono::minutes(10'000 + i));
      t.completed_at = ago(std::chrono::minutes(9'000 + i));
      t.due_at = ago(std::chrono::minutes(9'500));
      tasks.push_back(t);
    }
    Task later;
    later.id = "later";
    later.title = "Due next week";
    later.status = TaskStatus::Backlog;
    later.created_at = ago(std::chrono::minutes(60));
    later.due_at = format_rfc3339(kNow + std::chrono::hours(24 * 7));
    tasks.push_back(later);
    Task reminder = later;
    reminder.id = "tomorrow";
    reminder.task_kind = "reminder";
    reminder.metadata = Json{{"due_at", format_rfc3339(kNow + std::chrono::hours(24))}};
    tasks.push_back(reminder);
    Task running = later;
    running.id = "running";
    running.status = TaskStatus::InProgress;
    running.metadata = Json{{"startedAt", ago(std::chrono::minutes(5))}};
    tasks.push_back(running);
  });
  world->missions.write([](std::vector<Mission>& missions) {
    Mission m;
    m.id = "m-old";
    m.entity_id = "e1";
    m.title = "Shipped";
    m.status = MissionStatus::Completed;
    m.created_at = ago(std::chrono::minutes(20'000));
    m.updated_at = m.created_at;
    missions.push_back(m);
  });
  return world;
}

unsigned long long tasks_version(const ControlState& world) {
  return world.tasks.read_versioned([](const std::vector<Task>&, unsigned long long v) { return v; });
}

struct Tick {
  std::string name;
  // Runs the tick at kNow; answers how many tasks it changed or announced.
  std::function<size_t(std::shared_ptr<ControlState>)> run;
  // What makes one task due for it.
  std::function<void(Task&)> make_due;
};

TEST(IdleTicks, NothingDueTakesNoWriteLockSomethingDueIsStillDone) {
  const auto clock = std::make_shared<ManualClock>(kNow);
  const WorldServices none;
  const std::vector<Tick> ticks = {
      {"reminders",
       [&](std::shared_ptr<ControlState> w) {
         ReminderTicker ticker(w, nullptr, 20, clock);
         return static_cast<size_t>(run_coro(ticker.run_one_tick()));
       },
       [](Task& t) {
         t.metadata = Json{{"due_at", ago(std::chrono::minutes(1))}};
       }},
      {"overdue sweep",
       [&](std::shared_ptr<ControlState> w) {
         AccountabilityTicker ticker(w, nullptr, nullptr, clock);
         // Before the digest hour: the sweep alone.
         const auto out = run_coro(ticker.run_one_tick(parse_rfc3339("2026-03-02T00:30:00Z").value()));
         return static_cast<size_t>(out.notified + out.escalated);
       },
       [](Task& t) {
         t.task_kind.reset();
         t.due_at = "2026-03-01T00:00:00Z";
       }},
      {"stuck watchdog",
       [&](std::shared_ptr<ControlState> w) {
         return run_coro(orchestrator::detect_stuck_tasks(*w, none, kNow, *clock)).size();
       },
       [](Task& t) {
         t.task_kind.reset();
         t.status = TaskStatus::InProgress;
         t.metadata = Json{{"startedAt", ago(std::chrono::minutes(60))}};
       }},
      {"recurring plans",
       [&](std::shared_ptr<ControlState> w) {
         return run_coro(orchestrator::spawn_recurring_plan_children(*w, none, kNow, *clock)).size();
       },
       [](Task& t) { t.task_kind = "recurring-plan"; }},
  };
  for (const auto& tick : ticks) {
    SCOPED_TRACE(tick.name);
    auto idle = lived_in_world();
    const auto before = tasks_version(*idle);
    EXPECT_EQ(tick.run(idle), 0u);
    EXPECT_EQ(tasks_version(*idle), before);

    auto busy = lived_in_world();
    busy->tasks.write([&](std::vector<Task>& tasks) { tick.make_due(tasks[tasks.size() - 2]); });
    EXPECT_EQ(tick.run(busy), 1u);
  }
}

}  // namespace
}  // namespace qv::gateway
