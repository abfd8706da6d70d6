#pragma once
// The task executor: a loop that takes queued tasks marked executable, one at a time, to an
// unattended session of the `claude` coding agent in the entity's project folder, measures in git
// what the session changed, and settles the task from the session's status line.
//
// At most one run of the executor exists at a time: a tick takes the busy flag before it starts a run
// and the run's job gives it back when it ends, on every way out (the job dropped with the runtime
// included).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/engine/agent_review.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/entity_workspace_status.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

class PeriodicLoop;

// The entity's workspace: its owner trimmed, "default" when absent or blank.
std::string entity_workspace_id(const Entity& entity);

// Where a coding-agent run on an entity works and the folders it may work in, each one admitted by
// the host gate (gateway/src/policy/host_gate.hpp) for the entity's workspace with `host`. The roots:
// each existing of `localPath`, `defaultWorkspaceRoot` and the setup's `repoPath` that the gate
// admits; when none exists, the entity's mirror folder (created when missing); canonical. A blank or
// absent `requested` folder is the first root; another is trimmed, `~`-expanded, made canonical and
// must lie inside a root and pass the gate. Refusals as HTTP statuses: 424 (no root), 400 (the folder
// cannot be resolved), 403 (outside every root, refused by the gate, or every existing folder refused).
struct RunFolder {
  std::filesystem::path cwd;
  std::vector<std::filesystem::path> roots;
};
std::variant<RunFolder, int> resolve_entity_agent_run_cwd(const Entity& entity,
                                                          const std::optional<std::string>& requested,
                                                          const config::HostSettings& host);

namespace task_executor {

// `executable` is JSON true or the text "true" in any ASCII case.
bool is_executable(const Task& task);

// Whether the executor may take `task` of `entity` at `now` (everything but the checks of the
// process registry and the folder). A task a model planned (a new mission's plan or a goal loop's
// follow-up), on an entity without runtime settings, needs the user's approval like a "suggest"
// entity's: the session runs with permission checks off, and nobody has looked at what the model made
// up (executor_needs_approval, world/task_approvals.hpp).
bool selectable(const Task& task, const Entity& entity, Timestamp now);

// The prompt of a run, with the mission's lines when there is one.
std::string build_task_prompt(const Task& task, const std::optional<Mission>& mission);

// The critic's prompt for a review run: the persona (when any), the review prompt and the evidence.
std::string critic_prompt(const std::optional<std::string>& persona, std::string_view review_prompt,
                          std::string_view evidence);

// Writes the browser server's configuration for run `run_id` under ~/.quorvessan-world (its
// folder, the shared browser profile and the run's artifacts folder made when missing) and answers
// the file's path; none when any step fails.
std::optional<std::string> write_browser_mcp_config(const std::string& run_id);
// What the browser server of run `run_id` writes, in the data folder: its profile and its artifacts.
std::vector<std::filesystem::path> browser_run_folders(const std::string& run_id);

}  // namespace task_executor

// The busy flag held by whoever runs now; gives it back when destroyed.
class BusyLease {
 public:
  BusyLease() = default;
  explicit BusyLease(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  BusyLease(BusyLease&& other) noexcept : flag_(std::move(other.flag_)) {}
  BusyLease& operator=(BusyLease&& other) noexcept;
  BusyLease(const BusyLease&) = delete;
  BusyLease& operator=(const BusyLease&) = delete;
  ~BusyLease();

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class TaskExecutorTicker : public std::enable_shared_from_this<TaskExecutorTicker> {
 public:
  static constexpr uint64_t kMinPeriodSecs = 5;
  static constexpr uint64_t kSessionIdleSecs = 1800;

  // A period below kMinPeriodSecs becomes kMinPeriodSecs.
  static std::shared_ptr<TaskExecutorTicker> create(std::shared_ptr<ControlState> world,
                                                    std::shared_ptr<const WorldServices> services,
                                                    uint64_t period_secs,
                                                    std::shared_ptr<const Clock> clock = system_clock());

  uint64_t period_secs() const { return period_secs_; }
  bool busy() const { return busy_->load(); }
  // The busy flag, when no run of the executor holds it: whoever else runs a session for one of the
  // executor's tasks (a resumed run, say) holds it meanwhile, so that no tick starts a second one.
  std::optional<BusyLease> try_lease();
  // Whose tasks may run here besides the operator's (`[host]`); set before `start`. Unset: the
  // operator's alone. A task of another workspace is blocked with the reason on the operator feed.
  void set_host_settings(config::HostSettings host) { host_ = std::move(host); }

  // Starts at most one run; true when it did. The run's job goes on after the tick returns, on the
  // tick's executor.
  boost::asio::awaitable<bool> run_one_tick(Timestamp now);

  // Takes the run of `task` over from the tick that chose it: false (and the lease given back) when
  // the task is no longer eligible; true when the run's job now holds the lease.
  boost::asio::awaitable<bool> start_run(Task task, Entity entity, std::filesystem::path folder,
                                         BusyLease lease, Timestamp now);

  // Ticks at once, then once per period (ticks missed during a long tick are dropped), on a strand of
  // `executor` until `stop`; the loop keeps `self` alive.
  static void start(const std::shared_ptr<TaskExecutorTicker>& self,
                    const boost::asio::any_io_executor& executor);
  // Ends the loop at its next suspension point. A run job under way is left to finish.
  void stop();

 private:
  TaskExecutorTicker(std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services,
                     uint64_t period_secs, std::shared_ptr<const Clock> clock);

  struct RunJob;
  boost::asio::awaitable<void> run_job(std::shared_ptr<RunJob> job);
  boost::asio::awaitable<void> maybe_review_loop_run(const RunJob& job, const std::string& evidence);
  // The critic's persona: the trimmed prompt of director `id` in the services' director store; none
  // without a store, for an unknown or unreadable director, or a blank prompt.
  boost::asio::awaitable<std::optional<std::string>> critic_persona(const std::string& id) const;
  boost::asio::awaitable<void> ask_where_this_lives(const Task& task, const Entity& entity,
                                                    const WorkspaceStatus& status, Timestamp now);
  boost::asio::awaitable<void> push_task_feed(OperatorFeedKind kind, std::string title, std::string detail,
                                              const Task& task);
  // Marks the task why it is not run, held from other readers until its row answers; the mark
  // stands however that answers (keep_held_task), as the tick has judged the task.
  boost::asio::awaitable<void> set_meta(std::string task_id,
                                        std::vector<std::pair<std::string_view, std::string>> entries);

  std::shared_ptr<ControlState> world_;
  std::shared_ptr<const WorldServices> services_;
  std::shared_ptr<const Clock> clock_;
  uint64_t period_secs_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  config::HostSettings host_;

  std::shared_ptr<PeriodicLoop> loop_;
};

}  // namespace qv::gateway
