#include "gateway/tests/support/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qv::gateway::test {

Request make_request(std::string method, std::string_view target, std::string body) {
  Request r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = target.substr(q + 1);
  r.body = std::move(body);
  return r;
}

Response dispatch(const Router& router, Request& request) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, router.dispatch(request), boost::asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace qv::gateway::test
