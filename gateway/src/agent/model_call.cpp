#include "gateway/src/agent/model_call.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

using ModelAnswer = Result<llm::CompletionResponse>;
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ModelAnswer)>;

}  // namespace

asio::awaitable<std::optional<ModelAnswer>> complete_within(std::shared_ptr<llm::LlmProvider> provider,
                                                           llm::CompletionRequest request,
                                                           std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<AnswerChannel>(ex, 1);
  asio::co_spawn(
      ex,
      [provider, channel, request = std::move(request)]() mutable -> asio::awaitable<void> {
        ModelAnswer answer = fail("model call did not answer");
        try {
          answer = co_await provider->complete(std::move(request));
        } catch (const std::exception& e) {
          answer = fail(e.what());
        }
        channel->try_send(boost::system::error_code{}, std::move(answer));
      },
      asio::detached);
  asio::steady_timer timer(ex, timeout);
  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  auto received = channel->async_receive(asio::use_awaitable);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto race = std::move(received) || std::move(expired);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace qv::gateway
