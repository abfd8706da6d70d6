#include "gateway/src/api/system/status_api.hpp"

#include "common/cost_tracker.hpp"
#include "common/guarded.hpp"
#include "common/json/record.hpp"
#include "gateway/src/state/settings.hpp"

namespace qv::gateway {

void status_routes(Router& router, const ServerState& state) {
  // The whole gateway's usage and cost: the operator's.
  router.get("/api/metrics", Access::Operator,
             [tracker = state.cost_tracker](Request&) -> boost::asio::awaitable<Response> {
               MetricsSnapshot snapshot;
               // The tracker's lock is held only for the copy, so a request never sees half a recorded call.
               if (tracker) snapshot = tracker->read([](const CostTracker& t) { return t.snapshot(); });
               co_return json_response(200, json::to_json(snapshot));
             });
  // Fixed at start-up, so the body is written once.
  const std::string runtime_status = json::to_json(state.runtime_status.value_or(RuntimeStatus{}));
  router.get("/api/runtime/status", Access::SignedIn,
             [runtime_status](Request&) -> boost::asio::awaitable<Response> {
               co_return json_response(200, runtime_status);
             });
}

}  // namespace qv::gateway
