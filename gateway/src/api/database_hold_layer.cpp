/*
 * Checks the hold once per request, ahead of the next handler, and answers 503 with the hold's own
 * refusal text while it is not held.
 */
#include "gateway/src/api/database_hold_layer.hpp"

#include "gateway/src/state/database_hold.hpp"

namespace qv::gateway {

Response database_not_held(const DatabaseHold& hold) {
  return error_response(503, hold.refusal());
}

Middleware database_hold_layer(std::shared_ptr<const DatabaseHold> hold) {
  return [hold](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    if (hold && !hold->held()) co_return database_not_held(*hold);
    co_return co_await next(req);
  };
}

}  // namespace qv::gateway
