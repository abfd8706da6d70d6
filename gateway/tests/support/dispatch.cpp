/*
 * Builds requests from plain strings and drives a router's coroutine on the calling thread,
 * blocking until the context has no work left.
 */
#include "gateway/tests/support/dispatch.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qv::gateway::test {

Request make_request(std::string method, std::string_view target, std::string body) {
  Request r;
  r.method = std::move(method);
  // Splits at the first '?': "/a?b=1" gives "/a" and "b=1". Without one, the substr below takes
  // the whole target.
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = target.substr(q + 1);
  r.body = std::move(body);
  return r;
}

Response dispatch(const Router& router, Request& request, const std::function<void()>& answered) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<Response> answer;
  boost::asio::co_spawn(io, router.dispatch(request), [&](std::exception_ptr e, Response r) {
    failure = e;
    answer = std::move(r);
    if (answered) answered();
  });
  io.run();
  // Looked at before the answer, because a handler that throws still completes with a default
  // Response, which would pass for a real one.
  if (failure) std::rethrow_exception(failure);
  if (!answer) throw std::logic_error("the route finished without an answer");
  return std::move(*answer);
}

}  // namespace qv::gateway::test
