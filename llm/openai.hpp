#pragma once
// The provider for every service that speaks the OpenAI chat-completions protocol (the public API,
// DeepSeek, local servers that mimic it). The key travels only in the Authorization header and is
// never logged or put into an error text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/adapter_timeouts.hpp"
#include "llm/provider.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::llm {

class OpenAiProvider : public LlmProvider {
 public:
  // Without a base URL, the public API's. `client` may be shared with other adapters; without one
  // the provider makes its own.
  OpenAiProvider(std::string api_key, std::optional<std::string> base_url,
                 std::shared_ptr<HttpClient> client = nullptr, AdapterTimeouts timeouts = default_timeouts());

  // Connect 10 s; whole answers 60 s; streams 60 s of silence.
  static AdapterTimeouts default_timeouts();
  ~OpenAiProvider() override;

  // Refuses a request whose `stream` flag is set. Whole answers are bounded to 60 s.
  boost::asio::awaitable<Result<CompletionResponse>> complete(CompletionRequest req) override;
  // Streams whatever the request's flag says. Bounded by a connect and an idle time-out, never by a
  // total, so a long answer is not cut. An error object inside the stream, a broken connection or a
  // body that ends before the answer did each end the stream with an `Error` event.
  boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> stream_complete(
      CompletionRequest req) override;
  std::string provider_name() const override { return "openai"; }

  // The base URL without trailing "/" characters, followed by "/chat/completions".
  static std::string endpoint(std::string_view base_url);

 private:
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
  AdapterTimeouts timeouts_;
};

}  // namespace qv::llm
