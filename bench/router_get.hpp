#pragma once
// A GET through the whole router in process (bearer check, rate limit, workspace context, handler,
// JSON), for the benchmarks that measure a route without a socket: one router per world, built with
// the bench's token, and one dispatch per request on the caller's io_context.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::bench {

inline constexpr const char* kRouterToken = "bench-token-0123456789abcdef";

// The router the gateway assembles for `state`, taking `kRouterToken`, with the loopback caller
// exempt from the rate limit so the figures are the route's own.
inline gateway::Router router_for(const gateway::ServerState& state) {
  return gateway::build_router(
      state, gateway::AuthServices{gateway::AuthSettings{kRouterToken, false}, nullptr, nullptr, nullptr},
      gateway::RateLimitSettings{true, {}, nullptr, nullptr});
}

// As above, for a world alone (no stores).
inline gateway::Router router_for(std::shared_ptr<gateway::ControlState> world) {
  return router_for(gateway::ServerState::create("0.1.0", kRouterToken, nullptr, "sqlite")
                        .with_control_state(std::move(world)));
}

// The answer of GET `path`?`query` from the loopback caller holding the token, run to its end on `io`.
inline gateway::Response get(const gateway::Router& router, boost::asio::io_context& io, std::string path,
                             std::string query = {}) {
  gateway::Request req;
  req.method = "GET";
  req.path = std::move(path);
  req.query = std::move(query);
  req.peer_address = "127.0.0.1";
  req.headers.set("Authorization", std::string("Bearer ") + kRouterToken);
  auto answer = boost::asio::co_spawn(io, router.dispatch(req), boost::asio::use_future);
  io.restart();
  io.run();
  return answer.get();
}

}  // namespace qv::bench
