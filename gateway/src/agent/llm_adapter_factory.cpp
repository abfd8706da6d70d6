#include "gateway/src/agent/llm_adapter_factory.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "llm/anthropic.hpp"
#include "llm/claude_code.hpp"
#include "llm/codex_cli.hpp"
#include "llm/gemini.hpp"
#include "llm/ollama.hpp"
#include "llm/openai.hpp"

namespace qv::gateway {

AdapterFactory::AdapterFactory(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {}

bool AdapterFactory::program_on_path(std::string_view program) const {
  if (program == "claude") return llm::locate_claude().has_value();
  if (program == "codex") return llm::locate_codex().has_value();
  return false;
}

std::unique_ptr<llm::LlmProvider> AdapterFactory::ollama(std::string base_url) const {
  return std::make_unique<llm::OllamaProvider>(std::move(base_url), http_);
}

std::unique_ptr<llm::LlmProvider> AdapterFactory::google(std::string api_key, std::string base_url) const {
  return std::make_unique<llm::GoogleProvider>(std::move(api_key), std::move(base_url), http_);
}

std::unique_ptr<llm::LlmProvider> AdapterFactory::anthropic(std::string api_key, std::string base_url) const {
  return std::make_unique<llm::AnthropicProvider>(std::move(api_key), std::move(base_url), http_);
}

std::unique_ptr<llm::LlmProvider> AdapterFactory::openai(std::string api_key, std::string base_url) const {
  return std::make_unique<llm::OpenAiProvider>(std::move(api_key), std::move(base_url), http_);
}

// The program was found by `program_on_path` just before; should it have gone since, the adapter
// runs the bare name and its calls fail with the program's start error.
std::unique_ptr<llm::LlmProvider> AdapterFactory::claude_code() const {
  return std::make_unique<llm::ClaudeCodeProvider>(llm::locate_claude().value_or("claude"), std::nullopt);
}

std::unique_ptr<llm::LlmProvider> AdapterFactory::codex() const {
  return std::make_unique<llm::CodexProvider>(llm::locate_codex().value_or("codex"), std::nullopt);
}

}  // namespace qv::gateway
