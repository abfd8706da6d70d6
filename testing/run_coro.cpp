#include "testing/run_coro.hpp"

#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qv::test::detail {

void run_void_coro(boost::asio::awaitable<void> coro) {
  boost::asio::io_context io;
  std::exception_ptr error;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  io.run();
  if (error) std::rethrow_exception(error);
  // The context also runs out of work when the coroutine waits on an operation whose handler was
  // dropped: its result was never made, and a void test would otherwise pass without running on.
  if (!finished) {
    throw std::logic_error("run_coro: the coroutine stopped waiting on something that never completes");
  }
}

}  // namespace qv::test::detail
