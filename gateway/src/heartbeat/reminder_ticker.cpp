#include "gateway/src/heartbeat/reminder_ticker.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/list_memo.hpp"
#include "common/logging.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& reminder_log() {
  static const auto log = qv::logger("quorvessan_world::reminders");
  return log;
}

// "2026-01-01T09:00:00" names no instant: only a time with an offset may fire.
bool has_offset(std::string_view text) {
  if (text.empty()) return false;
  if (text.back() == 'Z' || text.back() == 'z') return true;
  return text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-');
}

}  // namespace

bool reminder_is_due(const Task& task, Timestamp now) {
  if (!task.task_kind || *task.task_kind != "reminder" || !is_open(task.status)) return false;
  if (!task.metadata || !task.metadata->is_object()) return false;
  const Json& meta = *task.metadata;
  if (auto fired = meta.find("reminder_fired");
      fired != meta.end() && fired->is_boolean() && fired->get<bool>()) {
    return false;
  }
  auto due = meta.find("due_at");
  if (due == meta.end() || !due->is_string()) return false;
  const auto& text = due->get_ref<const std::string&>();
  if (!has_offset(text)) return false;
  auto when = parse_rfc3339(text);
  return when && *when <= now;
}

ReminderTicker::ReminderTicker(std::shared_ptr<ControlState> world,
                               std::shared_ptr<const WorldServices> services, uint64_t period_secs,
                               std::shared_ptr<Clock> clock)
    : world_(std::move(world)),
      services_(std::move(services)),
      period_(std::chrono::seconds(period_secs == 0 ? 1 : period_secs)),
      clock_(std::move(clock)) {}

asio::awaitable<uint32_t> ReminderTicker::run_one_tick() {
  const Timestamp now = clock_->now();
  // Most ticks find nothing due: looked for under the read lock, so they hold no writer up.
  // The open reminders are kept as the task list is written: a tick looks at those alone.
  static JournaledPicks<Task> open_reminders;
  const bool any_due = world_->tasks.read_journaled(
      [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
        const auto pick = [](const Task& t) {
          return t.task_kind && *t.task_kind == "reminder" && is_open(t.status);
        };
        return open_reminders.use(
            &world_->tasks, tasks, version, journal, pick, [&](const std::vector<uint32_t>& at) {
              return std::any_of(at.begin(), at.end(),
                                 [&](uint32_t i) { return reminder_is_due(tasks[i], now); });
            });
      });
  if (!any_due) co_return 0;
  // Each firing is held from other readers until its row commits: a refused one is taken back, left
  // due for the next tick, and never announced.
  std::vector<HeldChange<Task>> fired;
  world_->tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) {
    for (size_t i = 0; i < tasks.size(); ++i) {
      Task& task = tasks[i];
      if (!reminder_is_due(task, now)) continue;
      Task was = task;
      (*task.metadata)["reminder_fired"] = true;
      set_task_status(task, TaskStatus::Completed, *clock_);
      task.outcome = TaskOutcome::Completed;
      task.progress = 100;
      edits.changed(i);
      fired.push_back(hold_change(world_->pending_tasks, std::move(was), task));
    }
  });
  const WorldServices& services = services_or_none(services_);
  uint32_t announced = 0;
  for (auto& change : fired) {
    // Durable before it is announced: a restart must find the reminder already fired.
    const Status written = co_await commit_held_task(*world_, services, change);
    if (!written) {
      reminder_log()->warn(
          "reminder ticker: fired reminder not written; taken back for the next tick task_id={}",
          change.now.id);
      continue;
    }
    const Task& task = change.now;
    co_await push_scheduled_fire_feed(*world_, services, task.title, task.entity_id, std::nullopt,
                                      task.result, *clock_);
    ++announced;
  }
  if (announced > 0) reminder_log()->info("reminder ticker: fired due reminders fired={}", announced);
  co_return announced;
}

}  // namespace qv::gateway
