#include "gateway/src/agent/provider_selection.hpp"

#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/url_reading.hpp"
#include "gateway/src/config/routing.hpp"

namespace qv::gateway {
namespace {

// The public API hosts the hosted adapters default to; a base URL naming one picks that dialect even
// when the key variable is another provider's.
constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kAnthropicHost = "api.anthropic.com";

const std::shared_ptr<spdlog::logger>& selection_log() {
  static const auto l = qv::logger("quorvessan_world::capture");
  return l;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string missing_cli_warning(std::string_view name, bool has_local_lane) {
  if (has_local_lane) {
    return fmt::format("{} provider requested but its CLI was not found; using the local Ollama muscle instead",
                       name);
  }
  return fmt::format(
      "{} provider requested but its CLI was not found, and no `ollama` provider is registered to fall back to "
      "\u2014 LLM calls through this client WILL fail until one or the other is fixed",
      name);
}

struct CodingAgent {
  LlmAdapterKind kind;
  std::string_view name;     // as the warnings and the adapter call it
  std::string_view program;  // looked up on PATH
  std::string_view scheme;   // "<name>://"
  std::string_view key_env;  // the placeholder key variable of the lane
};

constexpr CodingAgent kClaudeCode{LlmAdapterKind::ClaudeCode, "claude-code", "claude", "claude-code://",
                                  "CLAUDE_CODE_CLI"};
constexpr CodingAgent kCodex{LlmAdapterKind::Codex, "codex", "codex", "codex://", "CODEX_CLI"};

}  // namespace

std::string_view to_string(LlmAdapterKind kind) {
  switch (kind) {
    case LlmAdapterKind::ClaudeCode:
      return "claude-code";
    case LlmAdapterKind::Codex:
      return "codex";
    case LlmAdapterKind::Ollama:
      return "ollama";
    case LlmAdapterKind::Google:
      return "google";
    case LlmAdapterKind::Anthropic:
      return "anthropic";
    case LlmAdapterKind::OpenAi:
      return "openai";
  }
  return "openai";
}

LlmAdapterChoice choose_llm_adapter(const config::AppConfig& config, std::string_view base_url,
                                    std::string_view api_key, std::string_view api_key_env,
                                    const ProgramProbe& program_on_path) {
  LlmAdapterChoice out;

  // True when the coding agent was asked for and something serves it; false lets the rules below
  // decide (the warning says why).
  auto coding_agent = [&](const CodingAgent& agent) {
    const bool asked =
        base_url.starts_with(agent.scheme) || api_key_env == agent.key_env || base_url == agent.name;
    if (!asked) return false;
    if (program_on_path && program_on_path(agent.program)) {
      out.kind = agent.kind;
      return true;
    }
    auto lane = config::resolve_local_ollama_lane(config);
    out.warnings.push_back(missing_cli_warning(agent.name, lane.has_value()));
    if (!lane) return false;
    out.kind = LlmAdapterKind::Ollama;
    out.base_url = lane->base_url;
    out.pinned_model = lane->model;
    return true;
  };
  if (coding_agent(kClaudeCode) || coding_agent(kCodex)) return out;

  const bool local = api_key_env == "OLLAMA_API_KEY" || contains(base_url, ":11434") || contains(base_url, "ollama");
  const bool gemini_host = contains(base_url, kGeminiHost);
  const bool anthropic_host = contains(base_url, kAnthropicHost);

  if (local) {
    out.kind = LlmAdapterKind::Ollama;
  } else if (api_key_env == "GOOGLE_API_KEY" || api_key_env == "GEMINI_API_KEY" || gemini_host) {
    out.kind = LlmAdapterKind::Google;
  } else if (api_key_env == "ANTHROPIC_API_KEY" || anthropic_host) {
    out.kind = LlmAdapterKind::Anthropic;
  } else {
    out.kind = LlmAdapterKind::OpenAi;
  }
  out.base_url = std::string(base_url);
  if (out.kind != LlmAdapterKind::Ollama) out.api_key = std::string(api_key);
  return out;
}

std::string fallback_api_key_env(std::string_view name_in, std::string_view type_in) {
  const std::string name = ascii_lower(trim_unicode(name_in));
  const std::string type = ascii_lower(trim_unicode(type_in));
  if (type == "local" || type == "lmstudio" || type == "ollama" || name == "ollama") return "OLLAMA_API_KEY";
  if (type == "anthropic" || name == "anthropic" || name == "claude") return "ANTHROPIC_API_KEY";
  if (type == "google" || type == "google_ai_studio" || type == "gemini" || contains(name, "google")) {
    return "GOOGLE_API_KEY";
  }
  if (type == "deepseek" || name == "deepseek") return "DEEPSEEK_API_KEY";
  return "OPENAI_API_KEY";
}

std::string stored_provider_key_env(std::string_view name, std::string_view type,
                                    const std::optional<std::string>& own, std::string_view base_url) {
  if (own && !trim_unicode(*own).empty()) return *own;
  std::string conventional = fallback_api_key_env(name, type);
  if (conventional != "OPENAI_API_KEY") return conventional;
  const std::string_view url = trim_unicode(base_url);
  if (url.empty()) return conventional;
  // Read as the client that sends the key reads it; an address it cannot vouch for is not OpenAI's.
  if (auto parsed = boost::urls::parse_uri(url); parsed && !host_read_short(*parsed) &&
                                                   ascii_lower(parsed->encoded_host()) == "api.openai.com") {
    return conventional;
  }
  std::string own_name = "QUORVESSAN_PROVIDER_";
  for (char c : trim_unicode(name)) {
    const auto u = static_cast<unsigned char>(c);
    own_name.push_back(std::isalnum(u) && u < 0x80 ? static_cast<char>(std::toupper(u)) : '_');
  }
  own_name += "_API_KEY";
  return own_name;
}

LlmAdapterFactory::~LlmAdapterFactory() = default;

std::unique_ptr<llm::LlmProvider> build_llm_client(const config::AppConfig& config, std::string_view base_url,
                                                   std::string_view api_key, std::string_view api_key_env,
                                                   const LlmAdapterFactory& factory) {
  auto choice = choose_llm_adapter(config, base_url, api_key, api_key_env,
                                   [&factory](std::string_view program) { return factory.program_on_path(program); });
  for (const auto& warning : choice.warnings) selection_log()->warn("{}", warning);

  // The one place adapters are constructed from a choice.
  std::unique_ptr<llm::LlmProvider> provider;
  switch (choice.kind) {
    case LlmAdapterKind::ClaudeCode:
      provider = factory.claude_code();
      break;
    case LlmAdapterKind::Codex:
      provider = factory.codex();
      break;
    case LlmAdapterKind::Ollama:
      provider = factory.ollama(std::move(choice.base_url));
      break;
    case LlmAdapterKind::Google:
      provider = factory.google(std::move(choice.api_key), std::move(choice.base_url));
      break;
    case LlmAdapterKind::Anthropic:
      provider = factory.anthropic(std::move(choice.api_key), std::move(choice.base_url));
      break;
    case LlmAdapterKind::OpenAi:
      provider = factory.openai(std::move(choice.api_key), std::move(choice.base_url));
      break;
  }
  if (choice.pinned_model) {
    return std::make_unique<PinnedModelProvider>(std::move(provider), std::move(*choice.pinned_model));
  }
  return provider;
}

std::unique_ptr<llm::LlmProvider> cli_missing_fallback(const config::AppConfig& config, std::string_view name,
                                                       const LlmAdapterFactory& factory) {
  auto lane = config::resolve_local_ollama_lane(config);
  selection_log()->warn("{}", missing_cli_warning(name, lane.has_value()));
  if (!lane) return nullptr;
  return std::make_unique<PinnedModelProvider>(factory.ollama(lane->base_url), lane->model);
}

PinnedModelProvider::PinnedModelProvider(std::unique_ptr<llm::LlmProvider> inner, std::string model)
    : inner_(std::move(inner)), model_(std::move(model)) {}

boost::asio::awaitable<Result<llm::CompletionResponse>> PinnedModelProvider::complete(llm::CompletionRequest req) {
  req.model = model_;
  co_return co_await inner_->complete(std::move(req));
}

boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> PinnedModelProvider::stream_complete(
    llm::CompletionRequest req) {
  req.model = model_;
  co_return co_await inner_->stream_complete(std::move(req));
}

std::string PinnedModelProvider::provider_name() const { return inner_->provider_name(); }

}  // namespace qv::gateway
