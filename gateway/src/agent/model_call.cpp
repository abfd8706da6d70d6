#include "gateway/src/agent/model_call.hpp"

#include <array>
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

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "LLM error 5xx …" anywhere in the text: the adapters' wording of a server-side failure.
bool names_server_failure(std::string_view text) {
  constexpr std::string_view kPrefix = "LLM error 5";
  for (size_t at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, at + 1)) {
    const size_t digits = at + kPrefix.size();
    if (digits + 2 <= text.size() && is_digit(text[digits]) && is_digit(text[digits + 1]) &&
        (digits + 2 == text.size() || !is_digit(text[digits + 2]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_transient_model_error(const Error& failure) {
  // No answer came for a request that went out: as a hang or an empty reply, whatever the words.
  if (failure.kind() == ErrorKind::NoAnswerAfterSend) return true;
  const std::string joined = failure.joined();
  const std::string_view error = joined;
  // The answer's own status decides when there is one: the body of a refused request may say anything.
  if (error.find("LLM HTTP error ") != std::string_view::npos ||
      error.find("LLM error 401") != std::string_view::npos) {
    return false;
  }
  if (error.find("LLM error 429 ") != std::string_view::npos || names_server_failure(error)) return true;
  // The transfer's own failures (the client's words), and a call that outlived its limit.
  static constexpr std::array<std::string_view, 9> kTransport = {
      "Couldn't connect to server", "Connection refused",      "Connection reset",
      "Connection timed out",       "Operation timed out",     "Timeout was reached",
      "Empty reply from server",    "Server returned nothing", "LLM call exceeded"};
  for (std::string_view word : kTransport) {
    if (error.find(word) != std::string_view::npos) return true;
  }
  return false;
}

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
