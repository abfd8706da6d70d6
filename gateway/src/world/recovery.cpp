#include "gateway/src/world/recovery.hpp"

#include <charconv>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "gateway/src/world/feed_appender.hpp"

namespace qv::gateway {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kExternalRunKind = "external-agent-run";

const std::string* metadata_string(const Json& metadata, const char* key) {
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool has_resumable_session(const ExternalAgentRun& run) {
  if (run.provider != "claude") return false;
  const std::string* session = metadata_string(run.metadata, "sessionId");
  return session && !session->empty();
}

bool is_external_run_task(const Task& task) {
  return task.task_kind && *task.task_kind == kExternalRunKind;
}

// The mission engine's task: in progress for as long as its engine is attached, its state in its
// metadata. A restart cuts off at most its beat in flight (the engine's recovery), never the task:
// requeueing it would count restarts against it and fail the engine on the third.
constexpr std::string_view kEngineTaskKind = "agent-session-beat";
bool is_engine_task(const Task& task) {
  return task.task_kind && *task.task_kind == kEngineTaskKind;
}

// The task executor's marks of a run in flight: left on a requeued task, the executor would never
// pick it again (it skips a task marked attempted), and would take the dead run for its live one.
void clear_run_marks(Task& task) {
  if (!task.metadata) return;
  for (const char* key : {"activeRunId", "autoRunAttempted"}) {
    const std::string* value = metadata_string(*task.metadata, key);
    if (value && !value->empty()) task_meta_set_str(task, key, "");
  }
}

// The tasks whose coding-agent session start-up resumes next: linked by `external_id` to an
// interrupted "claude" run that has a session id, or named by such a run the task executor started.
std::unordered_set<std::string> tasks_being_resumed(ControlState& world) {
  std::unordered_set<std::string> run_ids;
  std::unordered_set<std::string> task_ids;
  world.external_agent_runs.read([&](const std::vector<ExternalAgentRun>& runs) {
    for (const auto& run : runs) {
      if (run.status != "interrupted" || run.provider != "claude") continue;
      if (!metadata_string(run.metadata, "sessionId")) continue;
      run_ids.insert(run.id);
      const std::string* source = metadata_string(run.metadata, "source");
      if (source && *source == "task-executor" && run.taskId) task_ids.insert(*run.taskId);
    }
  });
  if (run_ids.empty()) return task_ids;
  world.tasks.read([&](const std::vector<Task>& tasks) {
    for (const auto& task : tasks)
      if (task.external_id && run_ids.count(*task.external_id)) task_ids.insert(task.id);
  });
  return task_ids;
}

// `tries` as an unsigned 32-bit decimal (one leading "+" allowed); none otherwise.
std::optional<uint32_t> parse_tries(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void remove_run_timing(Task& task) {
  if (!task.metadata || !task.metadata->is_object()) return;
  task_meta_clear(task, "startedAt");
  task_meta_clear(task, "nextRetryAt");
}

}  // namespace

void mark_orphaned_external_agent_runs_stale(ControlState& world, const Clock& clock) {
  const std::string now = now_rfc3339(clock);
  std::unordered_set<std::string> stale_ids;
  std::unordered_set<std::string> interrupted_ids;
  // Runs first, then tasks, one lock at a time.
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    runs.update_if([&](ExternalAgentRun& run) {
      if (run.status != "running" && run.status != "queued") return false;
      if (has_resumable_session(run)) {
        run.status = "interrupted";
        run.error = "Gateway restarted mid-run; this session will be resumed.";
        interrupted_ids.insert(run.id);
      } else {
        run.status = "stale";
        run.error = "Gateway restarted before this external agent run completed.";
        run.completedAt = now;
        stale_ids.insert(run.id);
      }
      return true;
    });
  });
  if (stale_ids.empty() && interrupted_ids.empty()) return;
  world.tasks.write([&](std::vector<Task>& list) {
    for (auto& task : list) {
      if (!task.external_id) continue;
      if (stale_ids.count(*task.external_id)) {
        task.status = TaskStatus::Failed;
        task.progress = 0;
        task.result = "External agent run became stale because the gateway restarted before completion.";
      } else if (interrupted_ids.count(*task.external_id)) {
        task_meta_set_str(task, "resumePending", "true");
      }
    }
  });
}

asio::awaitable<RecoveryCounts> recover_after_restart(ControlState& world, const WorldServices& services,
                                                      uint32_t max_attempts, const Clock& clock) {
  mark_orphaned_external_agent_runs_stale(world, clock);
  const auto resumed = tasks_being_resumed(world);

  RecoveryCounts counts;
  std::vector<std::pair<OperatorFeedKind, Task>> announced;
  // Every start walks the whole list here, and almost always changes nothing: a noted write leaves
  // the list's version and its index by id as they were unless a task was recovered.
  world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) {
    for (size_t at = 0; at < tasks.size(); ++at) {
      Task& task = tasks[at];
      if (task.status != TaskStatus::InProgress || is_external_run_task(task) || is_engine_task(task))
        continue;
      // Requeueing would run it twice: the resumed session carries on with it, from the start it had
      // (a fresh start would let the watchdog fail it while the session still has time).
      if (resumed.count(task.id)) continue;
      edits.changed(at);
      const auto previous = parse_tries(task.tries);
      const uint64_t attempt = previous ? uint64_t{*previous} + 1 : 1;
      task.tries = std::to_string(attempt);
      remove_run_timing(task);
      clear_run_marks(task);
      task.assigned_director_id.reset();
      task.assigned_agent_id.reset();
      task.progress = 0;
      if (attempt < max_attempts) {
        task.status = TaskStatus::Queued;
        task.result = "Recovered after gateway restart; will retry.";
        ++counts.requeued;
        announced.emplace_back(OperatorFeedKind::TaskRetryScheduled, task);
      } else {
        task.status = TaskStatus::Failed;
        task.result = "Interrupted by gateway restart; retries exhausted.";
        ++counts.failed;
        announced.emplace_back(OperatorFeedKind::TaskBlocked, task);
      }
    }
  });

  for (auto& [kind, task] : announced) {
    OperatorFeedEvent event;
    event.id = new_uuid();
    event.timestamp = now_rfc3339(clock);
    event.kind = kind;
    event.taskId = task.id;
    event.missionId = task.mission_id;
    event.entityId = task.entity_id;
    event.title = task.title;
    event.detail = task.result;
    co_await append_operator_feed_event(world, services, std::move(event), clock);
  }
  co_return counts;
}

std::vector<Task> detect_stuck_tasks(ControlState& world, int64_t threshold_seconds, const Clock& clock) {
  const Timestamp now = clock.now();
  std::vector<Task> changed;
  world.tasks.write([&](std::vector<Task>& tasks) {
    for (auto& task : tasks) {
      if (task.status != TaskStatus::InProgress || is_external_run_task(task) || !task.metadata) continue;
      const std::string* started_text = metadata_string(*task.metadata, "startedAt");
      if (!started_text) continue;
      const auto started = parse_rfc3339(*started_text);
      if (!started) continue;
      // Whole seconds, cut toward zero: 899.9 s is 899.
      const int64_t elapsed = whole_seconds_between(*started, now);
      if (elapsed < threshold_seconds) continue;
      task.status = TaskStatus::Failed;
      task.outcome = TaskOutcome::NeedsReview;
      task.progress = 100;
      task.result =
          fmt::format("Stuck: no completion after {} s; force-failed by the watchdog.", threshold_seconds);
      task.assigned_director_id.reset();
      task.assigned_agent_id.reset();
      changed.push_back(task);
    }
  });
  return changed;
}

}  // namespace qv::gateway
