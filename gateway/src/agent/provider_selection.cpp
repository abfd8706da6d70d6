#include "gateway/src/agent/provider_selection.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/host_reading.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/routing.hpp"

namespace qv::gateway {
namespace {

// The public API hosts the hosted adapters default to; a base URL naming one picks that dialect even
// when the key variable is another provider's.
constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kAnthropicHost = "api.anthropic.com";

// Anthropic's and Google's own variables keep their dialect in the prefix: the adapter is chosen from
// the key variable's name, and a provider of that kind elsewhere (a proxy) speaks it too.
constexpr std::string_view kOwnKeyPrefix = "QUORVESSAN_PROVIDER_";
constexpr std::string_view kOwnAnthropicKeyPrefix = "QUORVESSAN_ANTHROPIC_PROVIDER_";
constexpr std::string_view kOwnGoogleKeyPrefix = "QUORVESSAN_GOOGLE_PROVIDER_";

const std::shared_ptr<spdlog::logger>& selection_log() {
  static const auto l = qv::logger("quorvessan_world::capture");
  return l;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string missing_cli_warning(std::string_view name, bool has_local_lane) {
  if (has_local_lane) {
    return fmt::format(
        "{} provider requested but its CLI was not found; using the local Ollama muscle instead", name);
  }
  return fmt::format(
      "{} provider requested but its CLI was not found, and no `ollama` provider is registered to fall back "
      "to "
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

  const bool local =
      api_key_env == "OLLAMA_API_KEY" || contains(base_url, ":11434") || contains(base_url, "ollama");
  const bool gemini_host = contains(base_url, kGeminiHost);
  const bool anthropic_host = contains(base_url, kAnthropicHost);

  if (local) {
    out.kind = LlmAdapterKind::Ollama;
  } else if (api_key_env == "GOOGLE_API_KEY" || api_key_env == "GEMINI_API_KEY" ||
             api_key_env.starts_with(kOwnGoogleKeyPrefix) || gemini_host) {
    out.kind = LlmAdapterKind::Google;
  } else if (api_key_env == "ANTHROPIC_API_KEY" || api_key_env.starts_with(kOwnAnthropicKeyPrefix) ||
             anthropic_host) {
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

namespace {

struct KeyKind {
  std::string_view conventional;  // as fallback_api_key_env gives it
  std::string_view vendor_host;
  std::string_view own_prefix;  // of a variable of the provider's own
};

constexpr KeyKind kKeyKinds[] = {
    {"OPENAI_API_KEY", "api.openai.com", kOwnKeyPrefix},
    {"ANTHROPIC_API_KEY", kAnthropicHost, kOwnAnthropicKeyPrefix},
    {"GOOGLE_API_KEY", kGeminiHost, kOwnGoogleKeyPrefix},
    {"DEEPSEEK_API_KEY", "api.deepseek.com", kOwnKeyPrefix},
};

bool sends_no_key(std::string_view key_env) {
  return key_env.empty() || key_env == "CLAUDE_CODE_CLI" || key_env == "CODEX_CLI" ||
         key_env == "OLLAMA_API_KEY";
}

void append_upper_name(std::string& out, std::string_view text) {
  for (char c : trim_unicode(text)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(std::isalnum(u) && u < 0x80 ? static_cast<char>(std::toupper(u)) : '_');
  }
}

// Whether `base_url` reaches `host` and no other, read as the client that sends the key reads it.
bool on_vendor_host(std::string_view base_url, std::string_view host) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return false;
  auto read = read_url_host(*parsed);
  return read && !read->address && read->name == host;
}

// The record's variable before any other record is looked at; `own` tells whether it is one made
// from its name.
struct IntendedKey {
  std::string env;
  const KeyKind* own = nullptr;
};

IntendedKey intended_key_env(const LlmProvider& record) {
  const std::string base_url = record.base_url.value_or("");
  const std::string_view url = trim_unicode(base_url);
  std::string conventional;
  if (record.api_key_env && !trim_unicode(*record.api_key_env).empty()) {
    // A kind's conventional variable holds the key of the built-in provider, which goes to that
    // vendor alone: a record naming it for another host would be sent that key. It gets a variable
    // of its own instead, as if it had named none.
    const std::string_view named = trim_unicode(*record.api_key_env);
    const bool conventional_name = std::any_of(std::begin(kKeyKinds), std::end(kKeyKinds),
                                               [&](const KeyKind& k) { return k.conventional == named; });
    if (!conventional_name) return {*record.api_key_env};
    conventional = std::string(named);
  } else {
    conventional = fallback_api_key_env(record.name, record.provider_type);
  }
  const KeyKind* kind = nullptr;
  for (const auto& k : kKeyKinds) {
    if (k.conventional == conventional) kind = &k;
  }
  if (!kind || url.empty() || on_vendor_host(url, kind->vendor_host)) return {std::move(conventional)};
  std::string own(kind->own_prefix);
  append_upper_name(own, record.name);
  own += "_API_KEY";
  return {std::move(own), kind};
}

}  // namespace

std::string stored_provider_key_env(const LlmProvider& record, const std::vector<LlmProvider>& stored) {
  IntendedKey key = intended_key_env(record);
  if (!key.own) return key.env;
  for (const auto& other : stored) {
    if (other.id == record.id || intended_key_env(other).env != key.env) continue;
    // Which of the two the key kept under the shared name was saved for cannot be told: neither
    // sends it.
    std::string by_id(key.own->own_prefix);
    append_upper_name(by_id, record.name);
    by_id += "_";
    append_upper_name(by_id, record.id);
    by_id += "_API_KEY";
    return by_id;
  }
  return key.env;
}

std::optional<std::string> stored_provider_key_clash(const LlmProvider& candidate,
                                                     const std::vector<LlmProvider>& stored) {
  const IntendedKey key = intended_key_env(candidate);
  if (sends_no_key(key.env)) return std::nullopt;
  for (const auto& other : stored) {
    if (other.id == candidate.id || intended_key_env(other).env != key.env) continue;
    if (key.own) {
      return fmt::format(
          "the provider `{}` already keeps its key in {}, the variable this name gives: choose a name that "
          "differs from it in letters or digits, or name a key variable of its own (api_key_env)",
          other.name, key.env);
    }
    return fmt::format(
        "the provider `{}` already sends its key from {}: a key variable belongs to one provider, so name "
        "another one (api_key_env)",
        other.name, key.env);
  }
  return std::nullopt;
}

LlmAdapterFactory::~LlmAdapterFactory() = default;

std::unique_ptr<llm::LlmProvider> build_llm_client(const config::AppConfig& config, std::string_view base_url,
                                                   std::string_view api_key, std::string_view api_key_env,
                                                   const LlmAdapterFactory& factory) {
  auto choice =
      choose_llm_adapter(config, base_url, api_key, api_key_env,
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

boost::asio::awaitable<Result<llm::CompletionResponse>> PinnedModelProvider::complete(
    llm::CompletionRequest req) {
  req.model = model_;
  co_return co_await inner_->complete(std::move(req));
}

boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> PinnedModelProvider::stream_complete(
    llm::CompletionRequest req) {
  req.model = model_;
  co_return co_await inner_->stream_complete(std::move(req));
}

std::string PinnedModelProvider::provider_name() const {
  return inner_->provider_name();
}

}  // namespace qv::gateway
