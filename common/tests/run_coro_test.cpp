/*
 * Checks that run_coro returns a coroutine's answer, rethrows its exception, and throws
 * std::logic_error when the coroutine can never finish, whether it answers a value or void.
 */
#include "testing/run_coro.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {
namespace {

namespace asio = boost::asio;
using test::run_coro;

// An operation whose handler is dropped unused: the coroutine awaiting it is never resumed, and the
// io_context runs out of work.
asio::awaitable<void> wait_for_nothing() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>([](auto&&) {}, asio::use_awaitable);
}

asio::awaitable<std::string> answer_after_a_hop() {
  // Suspends once and resumes from the executor's queue, so the answer takes more than one step.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return "done";
}

TEST(RunCoro, AnswersWhatTheCoroutineReturnedAndRethrowsWhatItThrew) {
  EXPECT_EQ(run_coro(answer_after_a_hop()), "done");
  auto thrower = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine; without it the throw would leave
    // thrower() itself, before run_coro was entered.
    co_return 0;
  };
  EXPECT_THROW(run_coro(thrower()), std::runtime_error);
}

TEST(RunCoro, ACoroutineLeftWaitingForeverIsAFailureNotAResult) {
  auto never_answers = []() -> asio::awaitable<int> {
    co_await wait_for_nothing();
    co_return 1;
  };
  EXPECT_THROW(run_coro(never_answers()), std::logic_error);
  EXPECT_THROW(run_coro(wait_for_nothing()), std::logic_error);
}

}  // namespace
}  // namespace qv
