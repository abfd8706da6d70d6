/*
 * Runs one picked task through its agent and turns the answer into task state, retries and feed
 * entries. run_task_with_agent awaits the runner and passes the answer to apply_agent_run_result,
 * which sends an error text to apply_fatal and an outcome to apply_success; the latter leaves
 * retryable failures to schedule_retry. Both change the live task in a short callback that first
 * checks for a cancel, then wait for its row, and post to the feed last. No list callback spans an
 * await, so whatever is needed later is copied out of it.
 */
#include "gateway/src/engine/orchestrator_run.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/engine/interpretation_followups.hpp"
#include "gateway/src/state/enrichment.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"

namespace qv::gateway::orchestrator {
namespace {

// Local to this file through the unnamed namespace. Including orchestrator_log.hpp here would
// bring a second function of the same signature into view and make the calls ambiguous.
spdlog::logger& orchestrator_log() {
  static const auto l = logger("quorvessan_world::orchestrator");
  return *l;
}

// Results and feed details here use line breaks to separate their fields, so an error text of
// several lines must be flattened before it goes into one: "a\nb" becomes "a b".
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

void clear_assignment(Task& task) {
  task.assigned_director_id.reset();
  task.assigned_agent_id.reset();
}

// Accepts a text that is a number from end to end: "2" gives 2, while "", "2x", "-1" and
// "4294967296", which is too large, give none.
std::optional<uint32_t> parse_u32(const std::string& text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A feed entry decided inside a task callback and posted after it, because posting has to be
// awaited.
struct FeedEntry {
  OperatorFeedKind kind;
  std::optional<std::string> detail;
};

// Fails the task at once, without regard to the attempts left, then reports it on the task's feed
// and, if its mission still exists, as a stalled mission.
boost::asio::awaitable<void> apply_fatal(ControlState& world, const WorldServices& services,
                                         const std::string& task_id, const std::string& error,
                                         const Clock& clock) {
  orchestrator_log().warn("orchestrator: run_agent fatal error task_id={} error={}", task_id, error);
  const std::string flat = one_line(error);
  // The runner has given up whatever the row answers: shown to others once its row answers, and a
  // refused row is left to the periodic sync (keep_held_task).
  auto held = change_held_task(world, task_id, [&](Task& t) {
    // A person's cancel wins over a runner that gave up afterwards.
    if (t.status == TaskStatus::Cancelled) return false;
    t.status = TaskStatus::Failed;
    t.outcome = TaskOutcome::Failed;
    t.progress = 100;
    t.result = "reason=runner_fatal_error\nerror=" + flat + "\naction=mark_failed";
    clear_assignment(t);
    return true;
  });
  // Nothing is held when the task is gone or was cancelled, so no row is written and no feed entry
  // posted.
  if (!held) co_return;
  co_await keep_held_task(world, services, *held);
  const std::optional<Task> failed = held->now;
  co_await push_operator_feed(world, services, OperatorFeedKind::TaskBlocked, *failed, failed->result, clock);
  if (!failed->mission_id) co_return;
  // Copies the mission out, so that the feed entry below is posted without the list being held.
  auto mission = world.missions.read([&](const std::vector<Mission>& missions) -> std::optional<Mission> {
    auto it = std::find_if(missions.begin(), missions.end(),
                           [&](const Mission& m) { return m.id == *failed->mission_id; });
    if (it == missions.end()) return std::nullopt;
    return *it;
  });
  if (!mission) co_return;
  std::string detail = fmt::format("reason=runner_fatal_error\ntask_id={}\ntask_kind={}\nerror={}",
                                   failed->id, failed->task_kind.value_or("unknown"), flat);
  co_await push_mission_feed(world, services, OperatorFeedKind::MissionStalled, *mission, std::move(detail),
                             clock);
}

// The earlier failed attempts of the task's current round, as "attempt N (time): error" lines kept in
// its metadata until the round ends, so that the final result says which attempts failed and why.
constexpr std::string_view kFailedAttemptsKey = "failedAttempts";
// Compared with the string's size, so the limit counts bytes; the ellipsis is added on top of it.
constexpr size_t kAttemptErrorChars = 500;

// Metadata that is absent or of another shape yields an empty list, and entries that are not
// strings are skipped, so odd metadata cannot stop the bookkeeping.
std::vector<std::string> failed_attempts(const Task& task) {
  std::vector<std::string> lines;
  if (!task.metadata || !task.metadata->is_object()) return lines;
  auto it = task.metadata->find(kFailedAttemptsKey);
  if (it == task.metadata->end() || !it->is_array()) return lines;
  for (const Json& line : *it) {
    if (line.is_string()) lines.push_back(line.get<std::string>());
  }
  return lines;
}

std::string attempt_line(uint32_t attempt, const std::string& error, const Clock& clock) {
  std::string flat = one_line(error);
  if (flat.size() > kAttemptErrorChars) flat = std::string(utf8_prefix(flat, kAttemptErrorChars)) + "…";
  return fmt::format("attempt {} ({}): {}", attempt, format_rfc3339(clock.now()), flat);
}

// The retry bookkeeping of a retryable failure. Runs under the task list's write lock; takes the entity
// list's lock inside it (tasks, then entities). The entity's enrichment it marks failed is held from
// other readers in `enrichment_mark` until the caller has written its row.
std::optional<FeedEntry> schedule_retry(ControlState& world, Task& task,
                                        const std::optional<std::string>& output, const Clock& clock,
                                        std::optional<HeldChange<Entity>>& enrichment_mark) {
  // A missing or unreadable count is taken as 0. With kMaxAttempts at 3, the first failure queues
  // the task again after 30 s, the second after 60 s, and the third takes the final branch below.
  const uint32_t attempts = parse_u32(task.tries).value_or(0) + 1;
  task.tries = std::to_string(attempts);
  const std::string error = output.value_or("retryable failure");
  std::vector<std::string> earlier = failed_attempts(task);
  const bool enrichment = task.task_kind == "entity-enrichment";
  // Done for both branches: a queued task must be free for any director to claim, and a failed one
  // no longer has an owner.
  clear_assignment(task);
  if (attempts < kMaxAttempts) {
    const int64_t delay = retry_delay_seconds(attempts);
    task.status = TaskStatus::Queued;
    task.progress = 0;
    task_meta_clear(task, "startedAt");
    task_meta_set_str(task, "nextRetryAt", format_rfc3339(clock.now() + std::chrono::seconds(delay)));
    earlier.push_back(attempt_line(attempts, error, clock));
    if (task.metadata) json::set_member(*task.metadata, kFailedAttemptsKey, Json(earlier));  // set just above
    return FeedEntry{
        OperatorFeedKind::TaskRetryScheduled,
        fmt::format("attempt {} of {} failed; retry in {}s. {}", attempts, kMaxAttempts, delay, error)};
  }
  // The entity is marked just on the final failure, since a task queued again may still succeed.
  // An entity without an enrichment is left alone, and then there is no mark for the caller to
  // write.
  if (task.entity_id) {
    enrichment_mark = change_held_entity(world, *task.entity_id, [&](Entity& e) {
      if (!e.enrichment) return false;
      e.enrichment->status =
          enrichment ? std::string(enrichment_status_for_llm_error_message(error)) : "failed";
      e.enrichment->error = error;
      return true;
    });
  }
  task.status = TaskStatus::Failed;
  task.progress = 100;
  task.result =
      fmt::format("{} failed after {} attempts: {}", enrichment ? "Enrichment" : "Task", attempts, error);
  // `earlier` lacks the attempt that failed just now, whose error is already in the first line.
  // After three failures the result has the third error on top, then the lines of attempts 1 and
  // 2.
  for (const std::string& line : earlier) task.result->append("\n").append(line);
  task_meta_clear(task, "nextRetryAt");
  // Cleared after the lines were copied into the result, so that they do not carry over into a
  // later round.
  task_meta_clear(task, kFailedAttemptsKey);
  return FeedEntry{OperatorFeedKind::TaskBlocked, task.result};
}

// Handles every outcome the agent reports, failures included; "success" here means just that the
// runner gave an outcome and not a fatal error.
boost::asio::awaitable<void> apply_success(ControlState& world, const WorldServices& services,
                                           const std::string& task_id, const AgentRunResult& run,
                                           const Clock& clock) {
  std::optional<FeedEntry> entry;
  // What the run did stands whatever the row answers (keep_held_task).
  std::optional<HeldChange<Entity>> enrichment_mark;
  auto changed = change_held_task(world, task_id, [&](Task& t) {
    if (t.status == TaskStatus::Cancelled) return false;
    t.outcome = run.outcome;
    switch (run.outcome) {
      case TaskOutcome::Completed:
      case TaskOutcome::NeedsReview:
        // The runner has already completed the task itself, so recording the outcome is all that
        // remains.
        break;
      case TaskOutcome::BlockedByPolicy:
        t.status = TaskStatus::Failed;
        t.progress = 100;
        t.result = run.message.value_or("Task blocked by policy");
        clear_assignment(t);
        entry = FeedEntry{OperatorFeedKind::TaskBlocked, t.result};
        break;
      case TaskOutcome::NeedsHumanApproval:
        t.status = TaskStatus::Queued;
        t.progress = 0;
        // With this flag set, decision_for no longer counts the queued task as runnable, so it
        // alone does not make its mission "execute".
        t.requires_human_approval = true;
        clear_assignment(t);
        entry = FeedEntry{OperatorFeedKind::ApprovalNeeded, t.result};
        break;
      // Queued again like a retry, but no attempt is counted, no retry time set and no feed entry
      // posted.
      case TaskOutcome::NeedsStrongerModel:
        t.status = TaskStatus::Queued;
        t.progress = 0;
        if (run.message) t.result = run.message;
        clear_assignment(t);
        break;
      case TaskOutcome::RetryableFailure:
        entry = schedule_retry(world, t, run.message, clock, enrichment_mark);
        break;
      // Final at the first occurrence; it is RetryableFailure that gets further attempts.
      case TaskOutcome::Failed:
        t.status = TaskStatus::Failed;
        t.progress = 100;
        t.result = run.message.value_or("Task failed");
        clear_assignment(t);
        entry = FeedEntry{OperatorFeedKind::TaskBlocked, t.result};
        break;
    }
    return true;
  });
  if (!changed) co_return;
  co_await keep_held_task(world, services, *changed);
  // Must follow whenever schedule_retry set the mark, because the entity's change stays hidden
  // from other readers until its row is dealt with.
  if (enrichment_mark) co_await keep_held_entity(world, services, *enrichment_mark);
  if (entry) co_await push_operator_feed(world, services, entry->kind, changed->now, entry->detail, clock);
}

}  // namespace

// One failure gives 30 s, two 60 s, three 120 s. Seven give 1920 s; eight reach 3840 s, cut to
// 3600. Doubling stops at the ceiling, so a large count cannot overflow.
int64_t retry_delay_seconds(uint32_t attempts) {
  int64_t delay = kRetryBaseSeconds;
  for (uint32_t i = 1; i < attempts && delay < kRetryCeilingSeconds; ++i) delay *= 2;
  return std::min(delay, kRetryCeilingSeconds);
}

boost::asio::awaitable<void> apply_agent_run_result(ControlState& world, const WorldServices& services,
                                                    const std::string& task_id, const AgentRunAnswer& answer,
                                                    const Clock& clock) {
  if (const auto* fatal = std::get_if<std::string>(&answer)) {
    co_await apply_fatal(world, services, task_id, *fatal, clock);
  } else {
    co_await apply_success(world, services, task_id, std::get<AgentRunResult>(answer), clock);
  }
}

AgentRunner in_process_runner(AgentRunEnvironment env) {
  auto shared = std::make_shared<const AgentRunEnvironment>(std::move(env));
  // The copies of the runner share one environment. The captured pointer lives in the lambda
  // object and not in the coroutine's frame, so the runner must outlive the run it started;
  // run_task_with_agent ensures this by holding it as a parameter.
  return [shared](std::string task_id) -> boost::asio::awaitable<AgentRunAnswer> {
    co_return co_await run_agent(*shared, std::move(task_id));
  };
}

// Takes its arguments by value because directors_pick spawns it and moves on; the coroutine's
// frame keeps them alive until the run ends.
boost::asio::awaitable<void> run_task_with_agent(std::shared_ptr<ControlState> world,
                                                 std::shared_ptr<const WorldServices> services,
                                                 std::string task_id, AgentRunner runner,
                                                 std::shared_ptr<Clock> clock) {
  const WorldServices& svc = services_or_none(services);
  // The task may be cancelled or removed during this wait, which is why the steps below look it up
  // again by id. An exception from the runner skips them and goes to whoever awaits or spawned
  // this coroutine.
  AgentRunAnswer result = co_await runner(task_id);
  bool follow_up = false;
  if (const auto* ok = std::get_if<AgentRunResult>(&result); ok && ok->outcome == TaskOutcome::Completed) {
    // A task that has vanished or has no kind gets no follow-up.
    follow_up = world->tasks.read([&](const std::vector<Task>& tasks) {
      auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == task_id; });
      return it != tasks.end() && it->task_kind == "prompt-interpretation";
    });
  }
  co_await apply_agent_run_result(*world, svc, task_id, result, *clock);
  // Comes after the bookkeeping, so the interpretation's outcome has been applied before a
  // follow-up is considered.
  if (follow_up) co_await maybe_enqueue_followup_after_interpretation(*world, svc, task_id, *clock);
}

}  // namespace qv::gateway::orchestrator
