#pragma once
// How the cron scheduler hands a due task to whoever runs it. The scheduler awaits each dispatch
// before it computes that task's next run, and learns nothing of the outcome.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/runtime/agent_runtime.hpp"

namespace qv::gateway {

// One due scheduled task, as the scheduler copies it out of the task.
struct ScheduledDispatchParams {
  std::string agent_id;
  std::string task_description;  // the prompt
  std::string session_id;        // "schedule-" + the task's id, so runs of one task share a conversation
  std::optional<std::string> entity_id;
  std::optional<std::string> connection_id;
  std::string workspace_id = "default";  // the workspace of the caller that added the schedule
};

class ScheduleDispatcher {
 public:
  virtual ~ScheduleDispatcher() = default;
  // Runs the task; finishes when the run is over. Never fails: outcomes are reported elsewhere.
  virtual boost::asio::awaitable<void> dispatch(ScheduledDispatchParams params) = 0;
};

// Dispatches to the runtime agents (`AgentRuntime::dispatch_scheduled_task`). Their shell, system
// and coding-agent tools run on this machine, so a task of a workspace the host rule does not admit
// with `host` (gateway/src/config/host_access.hpp) is not run: it is logged and skipped.
class RuntimeScheduleDispatcher final : public ScheduleDispatcher {
 public:
  explicit RuntimeScheduleDispatcher(AgentRuntime runtime, config::HostSettings host = {});
  boost::asio::awaitable<void> dispatch(ScheduledDispatchParams params) override;

 private:
  AgentRuntime runtime_;
  config::HostSettings host_;
};

}  // namespace qv::gateway
