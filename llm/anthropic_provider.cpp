// The Anthropic adapter's calls over HTTP.
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/http_client.hpp"
#include "common/key_transport.hpp"
#include "llm/anthropic.hpp"
#include "llm/event_channel.hpp"
#include "llm/http_error.hpp"
#include "llm/sse_answer.hpp"

namespace qv::llm {
namespace {

// Lets the shared event pump drive the Anthropic decoder by splitting each SseEvent into its name
// and data. It holds the state of one answer, so each stream needs its own.
class AnthropicSseDecoder final : public SseAnswerDecoder {
 public:
  bool on_event(const SseEvent& event, std::vector<StreamEvent>& out) override {
    return decoder_.on_event(event.event, event.data, out);
  }
  void on_end(std::vector<StreamEvent>& out) override { decoder_.on_end(out); }

 private:
  AnthropicStreamDecoder decoder_;
};

// Builds the POST that whole and streamed calls share; only the body differs. When the key cannot
// be attached it returns that error and no request, and the caller adds the URL to it.
Result<HttpRequest> messages_request(const std::string& url, const std::string& api_key, std::string body) {
  HttpRequest request{"POST",
                      url,
                      {{"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
                      std::move(body)};
  if (auto attached = attach_key(request, "x-api-key", "", api_key); !attached)
    return fail(std::move(attached.error()));
  return request;
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::optional<std::string> base_url,
                                     std::shared_ptr<HttpClient> client)
    : api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(kAnthropicDefaultBaseUrl)),
      client_(client ? std::move(client) : std::make_shared<HttpClient>()) {}

AnthropicProvider::~AnthropicProvider() = default;

// The coroutine first runs when it is awaited and then reads the members, so the provider must
// still be alive at that point. The request is held by value and lasts across the suspension,
// which matters because its model is read again after the answer arrives.
boost::asio::awaitable<Result<CompletionResponse>> AnthropicProvider::complete(CompletionRequest req) {
  if (req.stream) {
    co_return fail(
        "streaming completions are not yet implemented for anthropic provider; use stream_complete");
  }
  const std::string url = anthropic_messages_url(base_url_);
  // Started before the body is built, so the latency covers building, sending and receiving, but
  // not parsing.
  const auto start = std::chrono::steady_clock::now();
  // The awaitable is held before it is awaited: g++ 12 destroys a co_await expression's temporaries twice.
  auto request = messages_request(url, api_key_, build_anthropic_body(req, false));
  if (!request)
    co_return fail(
        std::move(request.error()).context(fmt::format("failed to call Anthropic messages at {}", url)));
  auto sending = client_->send(std::move(*request), HttpLimits{});
  auto answer = co_await std::move(sending);
  if (!answer)
    co_return fail(
        std::move(answer.error()).context(fmt::format("failed to call Anthropic messages at {}", url)));
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The server did answer here, so the error is made from its status and body, without the URL
  // context that a failed send gets.
  if (!answer->ok()) co_return fail(llm_http_error_text(answer->status, answer->body));
  auto response = parse_anthropic_response(answer->body, req.model);
  // Set only on a parsed response; a parse error is returned as it is. The count is in whole
  // milliseconds, cut and not rounded: 1.9 ms gives 1.
  if (response) response->latency_ms = static_cast<uint64_t>(latency.count());
  co_return response;
}

// Works in two awaited steps: open the HTTP stream, then start the answer stream on it. A failure
// to open is returned from here with the URL added.
boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> AnthropicProvider::stream_complete(
    CompletionRequest req) {
  const std::string url = anthropic_messages_url(base_url_);
  auto request = messages_request(url, api_key_, build_anthropic_body(req, true));
  if (!request)
    co_return fail(
        std::move(request.error()).context(fmt::format("failed to call Anthropic stream at {}", url)));
  auto opening = client_->open_stream(std::move(*request), streamed_answer_limits());
  auto body = co_await std::move(opening);
  if (!body)
    co_return fail(
        std::move(body.error()).context(fmt::format("failed to call Anthropic stream at {}", url)));
  auto starting = start_answer_stream(
      std::move(*body), llm_http_error_text, [](std::shared_ptr<HttpStream> http, EventSink sink) {
        // A fresh decoder is made for this stream because open calls and the ended flag belong to
        // one answer. The last argument turns an Error into its joined text.
        return pump_sse_answer(std::move(http), std::move(sink), std::make_unique<AnthropicSseDecoder>(),
                               [](const Error& e) { return e.joined(); });
      });
  co_return co_await std::move(starting);
}

}  // namespace qv::llm
