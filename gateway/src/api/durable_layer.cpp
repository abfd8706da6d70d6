#include "gateway/src/api/durable_layer.hpp"

#include <fmt/format.h>

#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

Middleware durable_layer(std::shared_ptr<ControlState> world) {
  return [world](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    Response answer = co_await next(req);
    if (!world || req.method == "GET" || req.method == "HEAD") co_return answer;
    Status committed = co_await world->journal.commit_all();
    if (!committed && answer.status >= 200 && answer.status < 300) {
      co_return text_response(503, fmt::format("The change could not be saved: {}", committed.error().joined()));
    }
    co_return answer;
  };
}

}  // namespace qv::gateway
