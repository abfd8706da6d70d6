#pragma once
// Coding-agent runs on an entity: the record the run endpoints answer, the background job that runs
// the program in the entity's folder and settles the run, its task, the feed and the notes, and the
// cancellation that stops a run's program (every kind: claude through the session runner, opencode
// and cursor-agent through the coding-agent tool, each registered in the world's process registry).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/engine/agent_review.hpp"
#include "gateway/src/engine/agent_sessions.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// The kinds an entity run may use.
bool is_entity_run_kind(std::string_view kind);

// What the run endpoints answer about a run: its fields without workspace, prompt and metadata.
struct EntityAgentRunResponse {
  std::string runId;
  std::string provider;
  std::string entityId;
  std::optional<std::string> taskId;  // null when absent
  std::string status;
  std::string cwd;
  std::string output;
  std::optional<std::string> error;  // null when absent
  std::string startedAt;
  std::optional<std::string> completedAt;   // null when absent
  std::optional<std::string> reviewPolicy;  // left out when absent, as are the other review fields
  std::optional<std::string> reviewStatus;
  std::optional<std::string> reviewVerdict;
  std::optional<std::string> reviewRunId;
  std::optional<std::string> reviewedRunId;
};
EntityAgentRunResponse agent_run_response(const ExternalAgentRun& run);

// The name a run's task and feed event carry: the trimmed title when not blank, else the first line
// of the prompt; at most 120 characters.
std::string agent_run_title(const std::optional<std::string>& title, std::string_view prompt);

// The artifact folder of run `run_id`: the canonical `~/.quorvessan-world/artifacts/<run_id>`, only
// for an id of 1 to 64 letters, digits, '-' and '_' whose folder exists inside the canonical root.
std::optional<std::filesystem::path> artifact_dir_for_run(std::string_view run_id);

// The permission mode a launch asks for (trimmed): "default", "acceptEdits"/"accept-edits", or
// skipping the program's checks for "bypassPermissions" or none asked; none for any other word (the
// launch is refused, kPermissionModeWords). A workspace other than the operator's never skips them
// unless `bypass_allowed` ([agents.defaults] coding_agent_permission_bypass): it gets acceptEdits.
std::optional<PermissionMode> entity_run_permission_mode(const std::optional<std::string>& requested,
                                                         bool operator_run, bool bypass_allowed);
std::string_view permission_mode_text(PermissionMode mode);

// A raw capture the job files for the run's entity (prompt and output); the caller's filer fills in
// the workspace and calls the shared capture creator.
struct RunCapture {
  std::string raw_text;
  std::string entity_id;
  std::string source_ref;  // the run id
  std::string provider;
  std::string summary;
  Json metadata;
};
using RunCaptureFiler =
    std::function<boost::asio::awaitable<void>(std::string workspace_id, RunCapture capture)>;

// Everything the job needs, owned.
struct EntityAgentRunJob {
  std::optional<uint64_t> timeout_secs;
  std::string kind;
  std::string run_id;
  std::string prompt;
  std::string cwd;
  std::vector<std::string> allowed_roots;
  std::string title;
  Entity entity;
  std::string workspace_id;
  std::string started_at;
  std::string reviewer;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> task_id;
  std::optional<uint32_t> max_turns;
  PermissionMode permission_mode = PermissionMode::SkipPermissions;
  agent_review::ReviewPolicy review_policy = agent_review::ReviewPolicy::None;
  // Whether the coding-agent tool may start a kind that switches the program's checks off (the
  // tool's approval); a claude reviewer never does, it runs read-only.
  bool allow_permission_bypass = false;
  std::shared_ptr<ControlState> world;
  std::shared_ptr<const WorldServices> services;
  RunCaptureFiler file_capture;
  std::shared_ptr<const Clock> clock = system_clock();
};

// Runs the program and settles the run. A run cancelled meanwhile keeps its cancellation: the
// program's result is dropped. Never fails; reports through the world, the feed, notes and logs.
boost::asio::awaitable<void> run_entity_agent_job(EntityAgentRunJob job);

// Ends the task an entity run works for with the run's ending (completed or failed, its output or
// error as the result); none when the task is gone. The ending is held from other readers until the
// caller writes the task through, and stands however that answers (keep_held_task): the run ended.
std::optional<HeldChange<Task>> settle_entity_run_task(ControlState& world, const std::string& task_id,
                                                       std::string_view status, const std::string& output,
                                                       const std::optional<std::string>& error);

// Whether a run of this status has ended (nothing left to cancel).
bool agent_run_ended(std::string_view status);

// Stops the run that `matches` picks (the first in collection order) and marks it cancelled:
// its registered process group is ended when there is one, and its `error` says whether. 404 when no
// run matches (before or after the stop), 409 when it had already ended; else the changed run.
std::variant<ExternalAgentRun, int> cancel_agent_run(
    ControlState& world, const std::function<bool(const ExternalAgentRun&)>& matches,
    const Clock& clock = *system_clock());

// A run marked cancelled whose program is not stopped yet: the run as it was and as it is now, and
// whether a program of this process runs for it.
struct MarkedCancel {
  ExternalAgentRun was;
  ExternalAgentRun now;
  bool live = false;
};

// `cancel_agent_run` without the stop: the run is marked (its `error` saying whether a program of
// this process runs for it) and its program left running, for a caller that stops it
// (AgentProcessRegistry::cancel) only once the mark is on disk, so that a refused cancel leaves the
// run running as its record says. 404 and 409 as `cancel_agent_run`.
std::variant<MarkedCancel, int> mark_agent_run_cancelled(
    ControlState& world, const std::function<bool(const ExternalAgentRun&)>& matches,
    const Clock& clock = *system_clock());

// Cancels every run of entity `entity_id` that has not ended (review runs included), ending their
// processes; their tasks are left to the caller. Answers how many were cancelled.
size_t cancel_entity_agent_runs(ControlState& world, const std::string& entity_id,
                                const Clock& clock = *system_clock());

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntityAgentRunResponse);
