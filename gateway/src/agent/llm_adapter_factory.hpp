#pragma once
// The model adapters `build_llm_client` hands out in the running gateway: the hosted and local HTTP
// adapters over one shared outgoing client, and the coding-agent programs found on this host.

#include <memory>

#include "gateway/src/agent/provider_selection.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway {

class AdapterFactory final : public LlmAdapterFactory {
 public:
  // `http` is shared by every HTTP adapter made here; it is never null and outlives them all.
  explicit AdapterFactory(std::shared_ptr<HttpClient> http);

  // Found where the coding-agent adapters themselves look for their program.
  bool program_on_path(std::string_view program) const override;
  std::unique_ptr<llm::LlmProvider> ollama(std::string base_url) const override;
  std::unique_ptr<llm::LlmProvider> google(std::string api_key, std::string base_url) const override;
  std::unique_ptr<llm::LlmProvider> anthropic(std::string api_key, std::string base_url) const override;
  std::unique_ptr<llm::LlmProvider> openai(std::string api_key, std::string base_url) const override;
  // Without a default model: each request's model is used.
  std::unique_ptr<llm::LlmProvider> claude_code() const override;
  std::unique_ptr<llm::LlmProvider> codex() const override;

 private:
  std::shared_ptr<HttpClient> http_;
};

}  // namespace qv::gateway
