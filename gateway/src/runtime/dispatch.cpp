#include "gateway/src/runtime/dispatch.hpp"

#include <utility>

namespace qv::gateway {

RuntimeScheduleDispatcher::RuntimeScheduleDispatcher(AgentRuntime runtime) : runtime_(std::move(runtime)) {}

boost::asio::awaitable<void> RuntimeScheduleDispatcher::dispatch(ScheduledDispatchParams params) {
  co_await runtime_.dispatch_scheduled_task(std::move(params));
}

}  // namespace qv::gateway
