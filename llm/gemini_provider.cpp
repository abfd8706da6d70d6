// The Gemini adapter's calls over HTTP.
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/http_client.hpp"
#include "common/key_transport.hpp"
#include "llm/event_channel.hpp"
#include "llm/gemini.hpp"
#include "llm/http_error.hpp"
#include "llm/sse_answer.hpp"

namespace qv::llm {
namespace {

// Fits GeminiStreamDecoder to the interface that pump_sse_answer drives. The decoder is a member
// and so lives from the first event to on_end; stream_complete therefore makes a new instance for
// each answer and never shares one between streams.
class GeminiSseDecoder final : public SseAnswerDecoder {
 public:
  bool on_event(const SseEvent& event, std::vector<StreamEvent>& out) override {
    return decoder_.on_data(event.data, out);
  }
  void on_end(std::vector<StreamEvent>& out) override { decoder_.on_end(out); }

 private:
  GeminiStreamDecoder decoder_;
};

// Fails only when attach_key does, so a key it refuses stops the call before anything is sent. The
// empty prefix stands where the OpenAI adapter passes "Bearer ": this header carries the bare key.
Result<HttpRequest> gemini_request(std::string url, const std::string& api_key, std::string body) {
  HttpRequest request{"POST", std::move(url), {{"content-type", "application/json"}}, std::move(body)};
  if (auto attached = attach_key(request, "x-goog-api-key", "", api_key); !attached)
    return fail(std::move(attached.error()));
  return request;
}

// Transport and service texts may quote an address; a key must never reach a log or a user that way.
Error redacted(const Error& e) {
  // The chain is copied text by text into a new error, because each entry may hold an address of
  // its own. Walking from the back keeps the order: for the entries "A", "B", the new error starts
  // as "B" and then receives "A" as context.
  const auto& chain = e.chain();
  Error out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it == chain.rbegin()) {
      out = Error(redact_key_parameters(*it));
    } else {
      out.context(redact_key_parameters(*it));
    }
  }
  return out;
}

// Has the shape start_answer_stream expects of its status formatter, and complete uses it too, so
// both paths report a refused request in the same redacted words.
std::string http_error(int status, std::string body) {
  return redact_key_parameters(llm_http_error_text(status, body));
}

}  // namespace

GoogleProvider::GoogleProvider(std::string api_key, std::optional<std::string> base_url,
                               std::shared_ptr<HttpClient> client)
    : api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(kGeminiDefaultBaseUrl)),
      client_(client ? std::move(client) : std::make_shared<HttpClient>()) {}

GoogleProvider::~GoogleProvider() = default;

boost::asio::awaitable<Result<CompletionResponse>> GoogleProvider::complete(CompletionRequest req) {
  // Checked before the request is built, so a refused call costs no network traffic.
  if (req.stream) {
    co_return fail("streaming completions are not yet implemented for google provider; use stream_complete");
  }
  const auto start = std::chrono::steady_clock::now();
  // The awaitable is held before it is awaited: g++ 12 destroys a co_await expression's temporaries twice.
  auto request = gemini_request(gemini_url(base_url_, req.model, false), api_key_, build_gemini_body(req));
  if (!request)
    co_return fail(
        std::move(request.error())
            .context(fmt::format("failed to call Gemini generateContent for model {}", req.model)));
  auto sending = client_->send(std::move(*request), HttpLimits{});
  auto answer = co_await std::move(sending);
  // The transport's own texts are redacted first and the context is added afterwards; that context
  // names only the model, not the address.
  if (!answer) {
    co_return fail(
        redacted(answer.error())
            .context(fmt::format("failed to call Gemini generateContent for model {}", req.model)));
  }
  // Taken once the whole body is here and before it is parsed, so parsing time is not counted.
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The status must be tested before parsing: an error body is not an answer and would otherwise
  // surface as a parse failure.
  if (!answer->ok()) co_return fail(http_error(answer->status, answer->body));
  auto response = parse_gemini_response(answer->body, req.model);
  if (!response) co_return fail(redacted(response.error()));
  response->latency_ms = static_cast<uint64_t>(latency.count());
  co_return response;
}

boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> GoogleProvider::stream_complete(
    CompletionRequest req) {
  auto request = gemini_request(gemini_url(base_url_, req.model, true), api_key_, build_gemini_body(req));
  if (!request)
    co_return fail(
        std::move(request.error())
            .context(fmt::format("failed to call Gemini streamGenerateContent for {}", req.model)));
  auto opening = client_->open_stream(std::move(*request), streamed_answer_limits());
  auto body = co_await std::move(opening);
  // A failure up to this point is the call's own result; the caller gets no stream at all.
  if (!body) {
    co_return fail(
        redacted(body.error())
            .context(fmt::format("failed to call Gemini streamGenerateContent for {}", req.model)));
  }
  // The lambda captures nothing and only returns the coroutine that pump_sse_answer makes, so the
  // running stream holds no reference to this provider. The last callback flattens an error's
  // chain into one text and redacts it before it can reach the consumer.
  auto starting =
      start_answer_stream(std::move(*body), http_error, [](std::shared_ptr<HttpStream> http, EventSink sink) {
        return pump_sse_answer(std::move(http), std::move(sink), std::make_unique<GeminiSseDecoder>(),
                               [](const Error& e) { return redact_key_parameters(e.joined()); });
      });
  co_return co_await std::move(starting);
}

}  // namespace qv::llm
