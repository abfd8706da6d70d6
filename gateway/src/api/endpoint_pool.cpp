/*
 * Holds a two-thread pool in a function-local static, initialised once even under concurrent
 * calls.
 */
#include "gateway/src/api/endpoint_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace qv::gateway::api {

boost::asio::thread_pool& endpoint_blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace qv::gateway::api
