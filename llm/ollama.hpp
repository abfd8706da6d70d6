#pragma once
// The provider for a local Ollama server, through its native chat endpoint. Text conversations
// only: tools are not offered, earlier tool calls are not sent, none are reported back.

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

class OllamaProvider : public LlmProvider {
 public:
  // Without a base URL, the server's usual local address (http://localhost:11434). `client` may be
  // shared with other adapters; without one the provider makes its own.
  explicit OllamaProvider(std::optional<std::string> base_url, std::shared_ptr<HttpClient> client = nullptr,
                          AdapterTimeouts timeouts = default_timeouts());

  // Connect 5 s; whole answers 180 s; streams 180 s of silence (loading a model can hold back the
  // first line that long).
  static AdapterTimeouts default_timeouts();
  ~OllamaProvider() override;

  // Refuses a request whose `stream` flag is set. Bounded by a 5 s connect and a 180 s total time-out.
  boost::asio::awaitable<Result<CompletionResponse>> complete(CompletionRequest req) override;
  // Streams line-delimited JSON whatever the request's flag says, bounded by the connect time-out
  // and a 180 s idle time-out, not by a total. An "error" line, a broken connection or a body that
  // ends before a line with "done" true each end the stream with an `Error` event.
  boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> stream_complete(
      CompletionRequest req) override;
  std::string provider_name() const override { return "ollama"; }

  // The base URL without trailing "/" characters and without any number of trailing "/v1", followed
  // by "/api/chat".
  static std::string endpoint(std::string_view base_url);

 private:
  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
  AdapterTimeouts timeouts_;
};

}  // namespace qv::llm
