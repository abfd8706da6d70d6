#include "gateway/src/runtime/dispatch.hpp"

#include <utility>

#include "common/logging.hpp"
#include "gateway/src/config/host_access.hpp"

namespace qv::gateway {

RuntimeScheduleDispatcher::RuntimeScheduleDispatcher(AgentRuntime runtime, config::HostSettings host)
    : runtime_(std::move(runtime)), host_(std::move(host)) {}

boost::asio::awaitable<void> RuntimeScheduleDispatcher::dispatch(ScheduledDispatchParams params) {
  // Adding such a schedule is refused; one added before, or kept after the operator took its
  // workspace off the list, stays in place and never runs.
  if (!config::may_use_host(host_, params.workspace_id)) {
    static const auto log = qv::logger("quorvessan_world::scheduler");
    log->warn(
        "scheduler: not running a task of a workspace that may not run programs on this machine "
        "session_id={} workspace={}",
        params.session_id, params.workspace_id);
    co_return;
  }
  co_await runtime_.dispatch_scheduled_task(std::move(params));
}

}  // namespace qv::gateway
