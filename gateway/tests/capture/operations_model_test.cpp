// Operations and preference model resolution over a configuration file loaded from disk and a world
// holding agents and registered model providers.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/capture/operations_model.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/config/template.hpp"
#include "gateway/tests/fixtures/config/test_support.hpp"

namespace qv::gateway {

void PrintTo(const ResolvedLlmPreference& r, std::ostream* os) {
  *os << "{" << r.provider << " | " << r.model << " | " << r.base_url << " | " << r.api_key_env << " | "
      << r.requested_provider << " | " << r.requested_model << "}";
}

namespace {

using config::AppConfig;
using config::test::fake_env;
using config::test::TempDir;

// Default provider written in another case than any table entry; aliases that chain, cycle and
// name themselves.
constexpr const char* kConfigFile = R"(
[agents.defaults]
model = "operator-default"

[llm]
provider = "Anthropic"
base_url = "https://api.anthropic.com/v1"
api_key_env = "ANTHROPIC_API_KEY"

[llm.providers.openai]
base_url = "https://api.openai.com/v1"
api_key_env = "OPENAI_API_KEY"

[llm.providers.local]
base_url = "http://127.0.0.1:11434"
api_key_env = "OLLAMA_API_KEY"

[llm.models.operator-default]
provider = "openai"
model = "smart"

[llm.models.smart]
provider = "local"
model = "qwen3:32b"

[llm.models.ping]
provider = "openai"
model = "pong"

[llm.models.pong]
provider = "local"
model = "ping"

[llm.models.self]
provider = "local"
model = "self"
)";

AppConfig load(const std::string& text) {
  TempDir dir;
  auto loaded = config::load_config(dir.write("c.toml", text), fake_env({{"HOME", dir.path().string()}}));
  EXPECT_TRUE(loaded) << loaded.error().render();
  return loaded ? loaded->config : AppConfig{};
}

Agent agent(std::string id, std::string group, std::string provider, std::string model) {
  Agent a;
  a.id = std::move(id);
  a.groupId = std::move(group);
  a.name = a.id;
  a.preferredProvider = std::move(provider);
  a.preferredModel = std::move(model);
  return a;
}

std::shared_ptr<ControlState> world_with(std::vector<Agent> agents, std::vector<LlmProvider> providers = {}) {
  auto w = std::make_shared<ControlState>();
  w->agents.rewrite_all([&](auto& list) { list = std::move(agents); });
  w->llm_providers.rewrite_all([&](auto& list) { list = std::move(providers); });
  return w;
}

LlmProvider stored(std::string name, std::string type, std::optional<std::string> base,
                   std::optional<std::string> key_env) {
  // NOLINTNEXTLINE(bugprone-use-after-move): a braced initializer runs in order, the id before the move.
  return LlmProvider{.id = "id-" + name,
                     .name = std::move(name),
                     .provider_type = std::move(type),
                     .base_url = std::move(base),
                     .api_key_env = std::move(key_env)};
}

TEST(OperationsModel, CapturePreferences) {
  struct Case {
    std::string name;
    std::vector<Agent> agents;
    std::string default_provider;
    std::string default_model;
    std::pair<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"no agent and blank defaults", {}, " ", "", {"openai", "brain-default"}},
      {"no agent",
       {agent("a", "sales", "google", "g")},
       "anthropic",
       "operator-default",
       {"anthropic", "operator-default"}},
      {"coordinator with a provider and a blank model",
       {agent("ops-coordinator", "x", "google", " \t")},
       "d",
       "m",
       {"google", "brain-default"}},
      {"coordinator with a blank provider keeps its model as stored",
       {agent("ops-coordinator", "x", "  ", " gpt-x ")},
       "anthropic",
       "m",
       {"anthropic", " gpt-x "}},
      {"blank provider and blank default",
       {agent("ops-coordinator", "x", "", "gpt-x")},
       "",
       "m",
       {"openai", "gpt-x"}},
      {"coordinator with both blank ignores the operations group",
       {agent("o1", "operations", "google", "gemini-2.5-pro"), agent("ops-coordinator", "x", "", "")},
       "d",
       "m",
       {"d", "m"}},
      {"coordinator wins over an earlier operations agent",
       {agent("o1", "operations", "google", "g"), agent("ops-coordinator", "x", "openai", "gpt-4o")},
       "d",
       "m",
       {"openai", "gpt-4o"}},
      {"first agent of the operations group",
       {agent("s", "sales", "x", "y"), agent("o1", "operations", " Google ", "g1"),
        agent("o2", "operations", "openai", "o")},
       "d",
       "m",
       {" Google ", "g1"}},
      {"group compared exactly", {agent("o1", "Operations", "google", "g")}, "d", "m", {"d", "m"}},
      {"id compared exactly", {agent("Ops-Coordinator", "x", "google", "g")}, "d", "m", {"d", "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config;
    config.llm_provider = c.default_provider;
    config.agent_default_model = c.default_model;
    auto world = world_with(c.agents);
    EXPECT_EQ(operations_capture_preferences(*world, config), c.expected);
  }
}

TEST(OperationsModel, PreferenceResolution) {
  const AppConfig config = load(kConfigFile);
  auto world = world_with({}, {stored("LM Box", "LmStudio", std::nullopt, std::nullopt),
                               stored("Groq", "openai", "https://api.groq.com/openai/v1", "GROQ_KEY"),
                               stored("groq", "openai", "https://second", "SECOND")});
  using R = std::optional<ResolvedLlmPreference>;
  struct Case {
    std::string provider;
    std::string model;
    R expected;
  };
  const Case cases[] = {
      // A configured provider: the alias chain is followed, and the lane ends on the last alias's provider.
      {"openai", "operator-default",
       ResolvedLlmPreference{"local", "qwen3:32b", "http://127.0.0.1:11434", "OLLAMA_API_KEY", "openai",
                             "operator-default"}},
      // The provider is known ignoring case, but the routing below it matches names exactly: the
      // configured default lane answers, and its aliases are followed.
      {"OpenAI", "gpt-4o",
       ResolvedLlmPreference{"local", "qwen3:32b", "http://127.0.0.1:11434", "OLLAMA_API_KEY", "OpenAI",
                             "gpt-4o"}},
      {"openai", "gpt-4o",
       ResolvedLlmPreference{"openai", "gpt-4o", "https://api.openai.com/v1", "OPENAI_API_KEY", "openai",
                             "gpt-4o"}},
      // Aliases pointing at each other stop after five hops; one naming itself stops at once.
      {"openai", "ping",
       ResolvedLlmPreference{"local", "ping", "http://127.0.0.1:11434", "OLLAMA_API_KEY", "openai", "ping"}},
      {"local", "self",
       ResolvedLlmPreference{"local", "self", "http://127.0.0.1:11434", "OLLAMA_API_KEY", "local", "self"}},
      // Registered in the world only: the name as stored, the model trimmed, the key variable by type.
      {"lm box", "  llama3:8b  ",
       ResolvedLlmPreference{"LM Box", "llama3:8b", "", "OLLAMA_API_KEY", "lm box", "  llama3:8b  "}},
      {"GROQ", "mixtral",
       ResolvedLlmPreference{"Groq", "mixtral", "https://api.groq.com/openai/v1", "GROQ_KEY", "GROQ",
                             "mixtral"}},
      {"lm box", " \t ", std::nullopt},
      {"lm box ", "llama3", std::nullopt},  // equal ignoring case means equal length too
      {"unknown", "m", std::nullopt},
      {"", "m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " / " + c.model);
    EXPECT_EQ(resolve_llm_for_preference(config, *world, c.provider, c.model), c.expected);
  }
}

TEST(OperationsModel, OperationsLaneOfTheWorld) {
  const AppConfig config = load(kConfigFile);
  auto with_coordinator =
      world_with({agent("ops-coordinator", "operations", "groq", "llama-3.3-70b")},
                 {stored("groq", "openai", "https://api.groq.com/openai/v1", std::nullopt)});
  // A provider with no key variable of its own on another host than OpenAI's sends a key of its own.
  EXPECT_EQ(resolve_operations_llm(*with_coordinator, config),
            (ResolvedLlmPreference{"groq", "llama-3.3-70b", "https://api.groq.com/openai/v1",
                                   "QUORVESSAN_PROVIDER_GROQ_API_KEY", "groq", "llama-3.3-70b"}));

  // Without an operations agent the configured defaults go through the same alias chain.
  EXPECT_EQ(resolve_operations_llm(*world_with({}), config),
            (ResolvedLlmPreference{"local", "qwen3:32b", "http://127.0.0.1:11434", "OLLAMA_API_KEY",
                                   "Anthropic", "operator-default"}));

  // A preference nobody knows leaves the caller to its own routing.
  auto unknown = world_with({agent("ops-coordinator", "operations", "mistral", "large")});
  EXPECT_EQ(resolve_operations_llm(*unknown, config), std::nullopt);
}

TEST(OperationsModel, BuiltInTemplateRidesTheCodingAgent) {
  const AppConfig config = load(std::string(config::kConfigTemplate));
  auto world = ControlState::fresh(config.llm_provider, config.llm_base_url, config.agent_default_model);
  EXPECT_EQ(resolve_operations_llm(*world, config),
            (ResolvedLlmPreference{"claude-code", "opus", "claude-code://", "CLAUDE_CODE_CLI", "claude-code",
                                   "operator-default"}));
}

}  // namespace
}  // namespace qv::gateway
