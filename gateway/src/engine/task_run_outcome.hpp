#pragma once
// Where a task goes after a coding-agent session of the task executor ended: completed, queued for
// another attempt, or blocked for the user, decided from the session's outcome and its status line,
// checked against the git evidence, and applied to the task with its run bookkeeping.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/engine/agent_sessions.hpp"
#include "gateway/src/engine/evidence.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

struct TaskRunUpdate {
  std::string summary;  // the task's result and the feed event's detail
  std::optional<std::string> next_attempt_at;
  std::string feed_title;
  std::optional<uint8_t> progress;
  bool clear_auto_run_marker = false;
  bool refund_attempt = false;
  TaskStatus status = TaskStatus::Queued;
  std::optional<TaskOutcome> outcome;
  OperatorFeedKind feed_kind = OperatorFeedKind::AgentRunCompleted;

  bool operator==(const TaskRunUpdate&) const = default;
};

// Sets each key of the task's metadata to its text (metadata that is not an object becomes one).
void write_meta(Task& task, const std::vector<std::pair<std::string_view, std::string>>& entries);
// The key's text when it is a string that is not blank (returned untrimmed).
std::optional<std::string> meta_marker(const Task& task, std::string_view key);
// The automatic runs started for the task (`autoRunAttempts`); 0 when absent or unreadable.
uint32_t attempt_count(const Task& task);

// The decision for a session that ended, `attempts` counting that session.
TaskRunUpdate plan_task_run_update(const SessionOutcome& outcome, uint32_t attempts, Timestamp now);
// A claimed success in a git folder where nothing changed becomes "Unverified" (browser work is exempt).
void apply_evidence_to_update(TaskRunUpdate& update, const Task& task, const evidence::EvidencePack& pack);
// A claimed success whose changes could not be checked (`reason` says why) becomes "Unverified"
// (browser work, judged by no file, is exempt).
void apply_unverified_to_update(TaskRunUpdate& update, const Task& task, std::string_view reason);
// The reason a run's changes could not be checked when it ended while the gateway was down and its
// record holds no start to judge it by.
inline constexpr std::string_view kEndedWhileDownReason =
    "the run ended while the gateway was down and its changes could not be checked";
// The folder's state at a run's start as its record keeps it: `baseline` none when the folder was no
// git work tree then.
struct RecordedStart {
  std::optional<evidence::GitBaseline> baseline;
};
// Puts the folder's state before run `run_id` on its record (metadata key `evidenceBaseline`, null for
// a folder that is no git work tree).
void record_baseline(ControlState& world, const std::string& run_id,
                     const std::optional<evidence::GitBaseline>& baseline);
// The start recorded on the run; none when the record holds none or it cannot be read.
std::optional<RecordedStart> recorded_start(const ExternalAgentRun& run);
// The evidence as the critic reads it.
std::string evidence_summary(const evidence::EvidencePack& pack);

// Applies the session's outcome to the task: status, result and bookkeeping, written through, and a
// feed event. A cancelled task stays cancelled (only its result and active run are updated); an
// unknown task id changes nothing. With `unverified`, the evidence (if any) is kept but cannot be
// taken as the run's own: a claimed success is left for review for that reason.
boost::asio::awaitable<void> apply_run_outcome_to_task(ControlState& world, const WorldServices& services,
                                                       std::string task_id, SessionOutcome outcome,
                                                       std::optional<evidence::EvidencePack> pack,
                                                       const Clock& clock = *system_clock(),
                                                       std::optional<std::string> unverified = std::nullopt);

}  // namespace qv::gateway
