#pragma once
// Choosing the model adapter for a (base URL, key, key variable) triple. The choice is made from the
// base URL's scheme or host and the key variable's name only, never from a provider type, so that
// every caller that resolved the same lane gets the same kind of client.
//
// The decision is a pure function (`choose_llm_adapter`); `build_llm_client` turns it into a provider
// through an `LlmAdapterFactory`, which is where the concrete adapters are constructed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/settings.hpp"
#include "llm/provider.hpp"

namespace qv::gateway {

enum class LlmAdapterKind { ClaudeCode, Codex, Ollama, Google, Anthropic, OpenAi };

// "claude-code", "codex", "ollama", "google", "anthropic", "openai": the adapters' provider names.
std::string_view to_string(LlmAdapterKind kind);

// What `build_llm_client` constructs. The strings are copies; `api_key` and `base_url` are empty for
// the kinds that take none (the coding-agent programs take neither; the local server takes no key).
struct LlmAdapterChoice {
  LlmAdapterKind kind = LlmAdapterKind::OpenAi;
  std::string api_key{};
  std::string base_url{};
  // Set when a missing coding-agent program fell back to the local model server: every request is
  // sent with this model, whatever the caller asked for.
  std::optional<std::string> pinned_model{};
  // The warnings of the decision, in order, for the caller to log.
  std::vector<std::string> warnings{};

  bool operator==(const LlmAdapterChoice&) const = default;
};

// Whether a program ("claude", "codex") can be started from PATH.
using ProgramProbe = std::function<bool(std::string_view program)>;

// The decision of `build_llm_client`, without constructing anything. Comparisons are exact and
// case-sensitive ("CLAUDE-CODE://" is not the coding-agent scheme). Never fails: a coding-agent
// program that is missing falls back to the configuration's local model lane, and without one the
// decision goes on with the host and key-variable rules (normally ending at the OpenAI-compatible
// adapter aimed at the coding-agent address, whose calls then fail).
LlmAdapterChoice choose_llm_adapter(const config::AppConfig& config, std::string_view base_url,
                                    std::string_view api_key, std::string_view api_key_env,
                                    const ProgramProbe& program_on_path);

// The variable that conventionally holds the key of a provider, from its name and type (both
// trimmed, ASCII lower-cased): "OLLAMA_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY",
// "DEEPSEEK_API_KEY" or "OPENAI_API_KEY".
std::string fallback_api_key_env(std::string_view name, std::string_view type);

// The variable whose key the stored provider `record` sends, `stored` being the stored providers it
// is one of. A key saved for one provider is never sent to another's host:
//   - the variable the record names, when it names one other than a kind's conventional variable
//     (one that names a kind's conventional variable is treated as that kind's below);
//   - "OLLAMA_API_KEY" (no key) for a local model server;
//   - the conventional variable of its kind (fallback_api_key_env) only on that vendor's own host
//     (api.openai.com, api.anthropic.com, generativelanguage.googleapis.com, api.deepseek.com) or
//     with no base URL, which reaches no host;
//   - anywhere else a variable of its own, "QUORVESSAN_PROVIDER_<NAME>_API_KEY" (the name
//     upper-cased, other than letters and digits "_"), or "QUORVESSAN_ANTHROPIC_PROVIDER_<NAME>_API_KEY"
//     and "QUORVESSAN_GOOGLE_PROVIDER_<NAME>_API_KEY" for those dialects, which the adapter choice
//     reads from the prefix. Where two stored records would get the same one (records kept from
//     before such a second one was refused), each gets one with its id in the name instead, holding
//     no key until one is saved for it.
std::string stored_provider_key_env(const LlmProvider& record, const std::vector<LlmProvider>& stored);

// Why `candidate` may not be kept among `stored` (a record with its id is the one it replaces): the
// variable its key would come from is already another stored provider's. None when it may; a
// provider that sends no key never clashes.
std::optional<std::string> stored_provider_key_clash(const LlmProvider& candidate,
                                                     const std::vector<LlmProvider>& stored);

// Constructs the concrete adapters. One function per kind; the real adapters live in llm/, tests
// hand in fakes.
class LlmAdapterFactory {
 public:
  virtual ~LlmAdapterFactory();
  // Whether `program` ("claude" or "codex") is found on PATH: the coding-agent adapters need it.
  virtual bool program_on_path(std::string_view program) const = 0;
  virtual std::unique_ptr<llm::LlmProvider> ollama(std::string base_url) const = 0;
  virtual std::unique_ptr<llm::LlmProvider> google(std::string api_key, std::string base_url) const = 0;
  virtual std::unique_ptr<llm::LlmProvider> anthropic(std::string api_key, std::string base_url) const = 0;
  virtual std::unique_ptr<llm::LlmProvider> openai(std::string api_key, std::string base_url) const = 0;
  virtual std::unique_ptr<llm::LlmProvider> claude_code() const = 0;
  virtual std::unique_ptr<llm::LlmProvider> codex() const = 0;
};

// The client for a resolved lane, as `choose_llm_adapter` decides, with its warnings logged. Never
// fails; the provider is the caller's.
std::unique_ptr<llm::LlmProvider> build_llm_client(const config::AppConfig& config, std::string_view base_url,
                                                   std::string_view api_key, std::string_view api_key_env,
                                                   const LlmAdapterFactory& factory);

// For a coding agent named `name` whose program is missing: the local model server of the
// configuration, pinned to its lane's model, with a warning logged; nothing (and a louder warning)
// when no local lane is configured.
std::unique_ptr<llm::LlmProvider> cli_missing_fallback(const config::AppConfig& config, std::string_view name,
                                                       const LlmAdapterFactory& factory);

// Sends every request with one fixed model, whatever the caller set; everything else goes to the
// inner provider unchanged, its name included.
class PinnedModelProvider final : public llm::LlmProvider {
 public:
  PinnedModelProvider(std::unique_ptr<llm::LlmProvider> inner, std::string model);

  boost::asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest req) override;
  boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> stream_complete(
      llm::CompletionRequest req) override;
  std::string provider_name() const override;

  const std::string& model() const { return model_; }

 private:
  std::unique_ptr<llm::LlmProvider> inner_;
  std::string model_;
};

}  // namespace qv::gateway
