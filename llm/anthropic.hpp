#pragma once
// The Anthropic Messages protocol: the request body, the whole answer and the server-sent event
// stream, as pure functions, and the provider that speaks it over HTTP.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "llm/provider.hpp"

namespace qv {
class HttpClient;
}

namespace qv::llm {

// The public endpoint, used when the caller gives no base URL.
inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com/v1";

// Talks to the Anthropic Messages API, or any server speaking it. Immutable; serves any number of
// calls at once.
class AnthropicProvider final : public LlmProvider {
 public:
  // The key goes unchanged into the x-api-key header. An absent base URL means the public endpoint;
  // an empty one is taken as given. Without a client the provider builds its own.
  AnthropicProvider(std::string api_key, std::optional<std::string> base_url,
                    std::shared_ptr<HttpClient> client = nullptr);
  ~AnthropicProvider() override;

  // Refuses a request whose `stream` flag is set. Whole calls are limited to 60 seconds.
  boost::asio::awaitable<Result<CompletionResponse>> complete(CompletionRequest req) override;
  // Streams whatever the request's flag says. A stream is limited by a connect and an idle time-out,
  // not by its total length.
  boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> stream_complete(
      CompletionRequest req) override;
  std::string provider_name() const override { return "anthropic"; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
};

// The request body as compact JSON: "model", "max_tokens" (2048 when the request has none),
// "messages", then "system" (all system texts joined by a blank line, only when there are some),
// "tools" (when the request offers a list, even an empty one), "temperature" (when given, except for
// models that refuse one) and "stream". Tool results become user messages of one tool_result block
// each; nothing is merged.
std::string build_anthropic_body(const CompletionRequest& req, bool stream);

// The base URL without its trailing slashes, followed by "/messages".
std::string anthropic_messages_url(std::string_view base_url);

// A 2xx answer body as a response: the text blocks joined, the tool_use blocks as calls in order,
// the answer's model (the request's when it names none) and its token counts. `latency_ms` is left 0.
// Fails with "failed to deserialize Anthropic messages response" over the reader's error.
Result<CompletionResponse> parse_anthropic_response(std::string_view body, const std::string& request_model);

// Turns the events of one streamed answer into stream events, one server-sent event at a time.
// Not shared: one decoder per stream.
class AnthropicStreamDecoder {
 public:
  // One event: its name (empty when the stream named none) and its data. Appends what it yields to
  // `out`. Data that is not JSON is skipped. Returns true once the answer has ended (a message_stop
  // gave `Done`, or an error object gave `Error`); later events yield nothing.
  bool on_event(std::string_view name, std::string_view data, std::vector<StreamEvent>& out);

  // The body ended. An answer that has not ended by then was cut short: that is reported as `Error`,
  // never as a shorter answer that looks complete.
  void on_end(std::vector<StreamEvent>& out);

  bool finished() const { return finished_; }

 private:
  std::map<uint32_t, std::string> open_calls_;  // content block index -> tool call id
  bool finished_ = false;
};

}  // namespace qv::llm
