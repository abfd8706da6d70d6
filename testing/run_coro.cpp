#include "testing/run_coro.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/waits.hpp"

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

namespace qv::test {

boost::asio::awaitable<void> until_written(std::filesystem::path file) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + patience();
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > 0) break;
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace qv::test
