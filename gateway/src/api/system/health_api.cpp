#include "gateway/src/api/system/health_api.hpp"

#include "common/json/record.hpp"
#include "gateway/src/api/database_hold_layer.hpp"
#include "gateway/src/state/database_hold.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::HealthResponse> {
  using R = qv::gateway::HealthResponse;
  static constexpr std::string_view name = "HealthResponse";
  static constexpr auto fields =
      std::make_tuple(required("status", &R::status), required("version", &R::version),
                      required("memory_backend", &R::memory_backend));
};

namespace qv::gateway {
namespace {

std::string health_body(const ServerState& state) {
  return json::to_json(
      HealthResponse{.status = "ok", .version = state.version, .memory_backend = state.memory_backend});
}

}  // namespace

void health_routes(Router& router, const ServerState& state) {
  // Nothing in the answer changes while the process runs, so it is written once; monitors probe
  // this route often and each probe then costs only its copy.
  // A gateway that lost its database to another does not serve: the monitor hears 503 and why.
  router.get(
      "/health", Access::Public,
      [body = health_body(state), hold = state.database_hold](Request&) -> boost::asio::awaitable<Response> {
        if (hold && !hold->held()) co_return database_not_held(*hold);
        co_return json_response(200, body);
      });
}

}  // namespace qv::gateway
