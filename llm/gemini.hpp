#pragma once
// The Gemini generateContent protocol: the request body, the whole answer and the server-sent event
// stream, as pure functions, and the provider that speaks it over HTTP.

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
inline constexpr std::string_view kGeminiDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

// Talks to the Gemini API. Immutable; serves any number of calls at once.
class GoogleProvider final : public LlmProvider {
 public:
  // The key is sent in the x-goog-api-key header, never in an address. An absent base URL means the
  // public endpoint; an empty one is taken as given. Without a client the provider builds its own.
  GoogleProvider(std::string api_key, std::optional<std::string> base_url,
                 std::shared_ptr<HttpClient> client = nullptr);
  ~GoogleProvider() override;

  // Refuses a request whose `stream` flag is set. Whole calls are limited to 60 seconds.
  boost::asio::awaitable<Result<CompletionResponse>> complete(CompletionRequest req) override;
  // Streams whatever the request's flag says. A stream is limited by a connect and an idle time-out,
  // not by its total length.
  boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> stream_complete(
      CompletionRequest req) override;
  std::string provider_name() const override { return "google"; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
};

// The request body as compact JSON: "contents", then "systemInstruction" (when there are system
// messages), "tools" (one entry holding every declaration, when the request offers a list) and
// "generationConfig" (when a temperature or a token limit is given). A tool result is sent as a
// functionResponse named after the function of the earlier call it answers.
std::string build_gemini_body(const CompletionRequest& req);

// The method's address: the base URL without its trailing slashes, "/models/", the model
// percent-encoded as one path segment, then ":generateContent" or ":streamGenerateContent?alt=sse".
// The key is never part of it: it travels in the x-goog-api-key header.
std::string gemini_url(std::string_view base_url, std::string_view model, bool stream);

// `text` with the value of every "key=" parameter replaced by "redacted", so that an address quoted
// in an error never shows a key.
std::string redact_key_parameters(std::string_view text);

// A 2xx answer body as a response, from its first candidate: the text parts joined, the function
// calls as tool calls with fresh "call_<uuid>" ids, "modelVersion" (the request's model when absent)
// and the usage counts. `latency_ms` is left 0.
Result<CompletionResponse> parse_gemini_response(std::string_view body, const std::string& request_model);

// Turns the events of one streamed answer into stream events. Not shared: one decoder per stream.
class GeminiStreamDecoder {
 public:
  // One event's data (the event's name is not used). Appends what it yields to `out`: text deltas
  // and, per function call, a start, its arguments as one fragment and an end. Data that is not a
  // readable answer is skipped. An error object, or a refused prompt, yields `Error` and ends the
  // answer. Returns true once the answer has ended; later data yields nothing.
  bool on_data(std::string_view data, std::vector<StreamEvent>& out);

  // The body ended: `Done` when a candidate reported why it finished, otherwise `Error` (a body cut
  // short is never passed off as a whole answer).
  void on_end(std::vector<StreamEvent>& out);

  bool finished() const { return finished_; }

 private:
  bool saw_finish_ = false;
  bool finished_ = false;
};

}  // namespace qv::llm
