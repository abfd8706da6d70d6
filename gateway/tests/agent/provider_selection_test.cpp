// Provider selection: the decision table over base URL, key variable, installed programs and the
// configuration's local lane; the construction through a factory of fakes; the pinned-model wrapper.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/config/template.hpp"
#include "gateway/tests/fixtures/config/test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using config::AppConfig;
using config::test::fake_env;
using config::test::TempDir;
using test::run_coro;

constexpr std::string_view kFallbackWarning =
    "provider requested but its CLI was not found; using the local Ollama";
constexpr std::string_view kNoFallbackWarning =
    "provider requested but its CLI was not found, and no `ollama`";

// A configuration without a local model server.
AppConfig without_local_lane() {
  AppConfig c;
  c.llm_provider = "openai";
  c.llm_providers = {{"openai", {"https://api.openai.com/v1", "OPENAI_API_KEY"}}};
  return c;
}

// The same with an "ollama" provider and a "local-fast" alias.
AppConfig with_local_lane() {
  AppConfig c = without_local_lane();
  c.llm_providers["ollama"] = {"http://10.0.0.5:11434", "OLLAMA_API_KEY"};
  c.llm_models["local-fast"] = {"ollama", "qwen3:8b"};
  return c;
}

ProgramProbe installed(std::set<std::string> programs) {
  return [programs = std::move(programs)](std::string_view p) { return programs.count(std::string(p)) > 0; };
}

TEST(ProviderSelection, DecisionTable) {
  struct Case {
    std::string name;
    bool local_lane;
    std::set<std::string> programs;
    std::string base_url;
    std::string key_env;
    LlmAdapterKind kind;
    std::string expect_base;  // what the adapter is constructed with
    std::string expect_key;
    std::optional<std::string> pinned;
    std::vector<std::string_view> warnings;  // text each warning contains, in order
  };
  const std::string gemini = "https://generativelanguage.googleapis.com/v1beta";
  const std::string anthropic = "https://api.anthropic.com/v1";
  const Case cases[] = {
      {"claude scheme wins over any key variable",
       false,
       {"claude"},
       "claude-code://",
       "OPENAI_API_KEY",
       LlmAdapterKind::ClaudeCode,
       "",
       "",
       std::nullopt,
       {}},
      {"claude key variable",
       false,
       {"claude"},
       "https://x",
       "CLAUDE_CODE_CLI",
       LlmAdapterKind::ClaudeCode,
       "",
       "",
       std::nullopt,
       {}},
      {"bare claude-code base",
       false,
       {"claude"},
       "claude-code",
       "",
       LlmAdapterKind::ClaudeCode,
       "",
       "",
       std::nullopt,
       {}},
      {"missing claude falls back to the pinned local lane",
       true,
       {},
       "claude-code://",
       "CLAUDE_CODE_CLI",
       LlmAdapterKind::Ollama,
       "http://10.0.0.5:11434",
       "",
       "qwen3:8b",
       {kFallbackWarning}},
      {"missing claude without a lane goes on to the other rules",
       false,
       {},
       "claude-code://",
       "CLAUDE_CODE_CLI",
       LlmAdapterKind::OpenAi,
       "claude-code://",
       "k",
       std::nullopt,
       {kNoFallbackWarning}},
      {"codex scheme",
       false,
       {"codex"},
       "codex://",
       "ANTHROPIC_API_KEY",
       LlmAdapterKind::Codex,
       "",
       "",
       std::nullopt,
       {}},
      {"codex key variable, program missing, lane present",
       true,
       {"claude"},
       "",
       "CODEX_CLI",
       LlmAdapterKind::Ollama,
       "http://10.0.0.5:11434",
       "",
       "qwen3:8b",
       {kFallbackWarning}},
      {"missing codex without a lane",
       false,
       {"claude"},
       "codex",
       "CODEX_CLI",
       LlmAdapterKind::OpenAi,
       "codex",
       "k",
       std::nullopt,
       {kNoFallbackWarning}},
      {"missing claude, then codex found",
       false,
       {"codex"},
       "claude-code://",
       "CODEX_CLI",
       LlmAdapterKind::Codex,
       "",
       "",
       std::nullopt,
       {kNoFallbackWarning}},
      {"capital scheme is not the coding agent",
       false,
       {"claude", "codex"},
       "CLAUDE-CODE://",
       "OPENAI_API_KEY",
       LlmAdapterKind::OpenAi,
       "CLAUDE-CODE://",
       "k",
       std::nullopt,
       {}},
      {"key variable compared exactly",
       false,
       {"claude"},
       "",
       "claude_code_cli",
       LlmAdapterKind::OpenAi,
       "",
       "k",
       std::nullopt,
       {}},
      {"gemini key on the local port",
       false,
       {},
       "http://127.0.0.1:11434",
       "GEMINI_API_KEY",
       LlmAdapterKind::Ollama,
       "http://127.0.0.1:11434",
       "",
       std::nullopt,
       {}},
      {"google key",
       false,
       {},
       "https://proxy.example",
       "GOOGLE_API_KEY",
       LlmAdapterKind::Google,
       "https://proxy.example",
       "k",
       std::nullopt,
       {}},
      {"google key beats an anthropic host",
       false,
       {},
       anthropic,
       "GOOGLE_API_KEY",
       LlmAdapterKind::Google,
       anthropic,
       "k",
       std::nullopt,
       {}},
      {"anthropic key on the gemini host",
       false,
       {},
       gemini,
       "ANTHROPIC_API_KEY",
       LlmAdapterKind::Google,
       gemini,
       "k",
       std::nullopt,
       {}},
      {"anthropic key",
       false,
       {},
       "https://proxy.example",
       "ANTHROPIC_API_KEY",
       LlmAdapterKind::Anthropic,
       "https://proxy.example",
       "k",
       std::nullopt,
       {}},
      {"anthropic key with ollama in the host",
       false,
       {},
       "http://ollama.lan",
       "ANTHROPIC_API_KEY",
       LlmAdapterKind::Ollama,
       "http://ollama.lan",
       "",
       std::nullopt,
       {}},
      {"deepseek key",
       false,
       {},
       "https://api.deepseek.com",
       "DEEPSEEK_API_KEY",
       LlmAdapterKind::OpenAi,
       "https://api.deepseek.com",
       "k",
       std::nullopt,
       {}},
      {"other key on the anthropic host",
       false,
       {},
       anthropic,
       "MY_KEY",
       LlmAdapterKind::Anthropic,
       anthropic,
       "k",
       std::nullopt,
       {}},
      {"other key on the gemini host",
       false,
       {},
       gemini,
       "MY_KEY",
       LlmAdapterKind::Google,
       gemini,
       "k",
       std::nullopt,
       {}},
      {"ollama key with an empty base passes it on empty",
       false,
       {},
       "",
       "OLLAMA_API_KEY",
       LlmAdapterKind::Ollama,
       "",
       "",
       std::nullopt,
       {}},
      // A stored provider's own variable keeps the dialect of its kind.
      {"own anthropic variable",
       false,
       {},
       "http://127.0.0.1:9/v1",
       "QUORVESSAN_ANTHROPIC_PROVIDER_X_API_KEY",
       LlmAdapterKind::Anthropic,
       "http://127.0.0.1:9/v1",
       "k",
       std::nullopt,
       {}},
      {"own google variable",
       false,
       {},
       "https://proxy.example",
       "QUORVESSAN_GOOGLE_PROVIDER_X_API_KEY",
       LlmAdapterKind::Google,
       "https://proxy.example",
       "k",
       std::nullopt,
       {}},
      {"own openai-compatible variable",
       false,
       {},
       "https://proxy.example",
       "QUORVESSAN_PROVIDER_ANTHROPIC_API_KEY",
       LlmAdapterKind::OpenAi,
       "https://proxy.example",
       "k",
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppConfig config = c.local_lane ? with_local_lane() : without_local_lane();
    auto got = choose_llm_adapter(config, c.base_url, "k", c.key_env, installed(c.programs));
    EXPECT_EQ(to_string(got.kind), to_string(c.kind));
    EXPECT_EQ(got.base_url, c.expect_base);
    EXPECT_EQ(got.api_key, c.expect_key);
    EXPECT_EQ(got.pinned_model, c.pinned);
    ASSERT_EQ(got.warnings.size(), c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(got.warnings[i].find(c.warnings[i]), std::string::npos) << got.warnings[i];
    }
  }
}

TEST(ProviderSelection, TemplateConfigurationFallsBackToItsOllamaProvider) {
  TempDir dir;
  auto loaded = config::load_config(dir.write("c.toml", std::string(config::kConfigTemplate)),
                                    fake_env({{"HOME", dir.path().string()}}));
  ASSERT_TRUE(loaded) << loaded.error().render();
  const auto& c = loaded->config;
  auto got = choose_llm_adapter(c, c.llm_base_url, "", c.llm_api_key_env, installed({}));
  EXPECT_EQ(got.kind, LlmAdapterKind::Ollama);
  EXPECT_EQ(got.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(got.pinned_model, "gemma4:latest");
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(
      got.warnings[0],
      "claude-code provider requested but its CLI was not found; using the local Ollama muscle instead");

  // With the program installed, the default lane is the coding agent itself.
  EXPECT_EQ(choose_llm_adapter(c, c.llm_base_url, "", c.llm_api_key_env, installed({"claude"})).kind,
            LlmAdapterKind::ClaudeCode);
}

TEST(ProviderSelection, FallbackKeyVariable) {
  struct Case {
    const char* name;
    const char* type;
    const char* key_env;
  };
  const Case cases[] = {
      {"  My GOOGLE Vertex  ", "", "GOOGLE_API_KEY"},
      {"claude", "openai", "ANTHROPIC_API_KEY"},
      {"work", "LmStudio", "OLLAMA_API_KEY"},
      {"Ollama", "openai", "OLLAMA_API_KEY"},
      {"x", " local ", "OLLAMA_API_KEY"},
      // The local row comes first, so an "anthropic" named local server still needs no key.
      {"anthropic", "ollama", "OLLAMA_API_KEY"},
      {"x", "Anthropic", "ANTHROPIC_API_KEY"},
      {"x", "google_ai_studio", "GOOGLE_API_KEY"},
      {"x", "gemini", "GOOGLE_API_KEY"},
      {"gemini", "", "OPENAI_API_KEY"},
      {"DeepSeek", "", "DEEPSEEK_API_KEY"},
      {"x", "deepseek", "DEEPSEEK_API_KEY"},
      {"deepseek-proxy", "", "OPENAI_API_KEY"},
      {"", "", "OPENAI_API_KEY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallback_api_key_env(c.name, c.type), c.key_env) << "'" << c.name << "' / '" << c.type << "'";
  }
}

LlmProvider stored(std::string id, std::string name, std::string type, std::string base_url,
                   std::optional<std::string> own = std::nullopt) {
  return LlmProvider{std::move(id), std::move(name), std::move(type),
                     base_url.empty() ? std::nullopt : std::optional<std::string>(std::move(base_url)),
                     std::move(own)};
}

// Which key a stored provider sends: its own variable, and the convention of its kind only on that
// vendor's own host.
TEST(ProviderSelection, AStoredProviderSendsOnlyAKeyOfItsOwn) {
  struct Case {
    const char* name;
    const char* type;
    std::optional<std::string> own;
    const char* base_url;
    const char* key_env;
  };
  const Case cases[] = {
      {"openai", "openai", std::nullopt, "https://api.openai.com/v1", "OPENAI_API_KEY"},
      {"openai", "openai", std::nullopt, "", "OPENAI_API_KEY"},
      {"OpenAI EU", "", std::nullopt, "https://user@API.OpenAI.com:443/v1", "OPENAI_API_KEY"},
      {"OpenAI dot", "", std::nullopt, "https://api.openai.com./v1", "OPENAI_API_KEY"},
      {"together", "openai", std::nullopt, "https://api.together.xyz/v1",
       "QUORVESSAN_PROVIDER_TOGETHER_API_KEY"},
      {"my llm-2", "", std::string("  "), "http://10.0.0.5:8000/v1", "QUORVESSAN_PROVIDER_MY_LLM_2_API_KEY"},
      // A provider called "openai" elsewhere is not OpenAI's service either.
      {"openai", "", std::nullopt, "https://api.openai.com.example.net/v1",
       "QUORVESSAN_PROVIDER_OPENAI_API_KEY"},
      {"proxy", "", std::nullopt, "https://proxy.example/api.openai.com/v1",
       "QUORVESSAN_PROVIDER_PROXY_API_KEY"},
      {"together", "openai", std::string("TOGETHER_KEY"), "https://api.together.xyz/v1", "TOGETHER_KEY"},
      // Anthropic's, Google's and DeepSeek's variables likewise stay on their vendors' hosts.
      {"anthropic", "anthropic", std::nullopt, "https://api.anthropic.com/v1", "ANTHROPIC_API_KEY"},
      {"x", "anthropic", std::nullopt, "https://llm-proxy.example",
       "QUORVESSAN_ANTHROPIC_PROVIDER_X_API_KEY"},
      {"claude", "", std::nullopt, "http://127.0.0.1:8080/v1",
       "QUORVESSAN_ANTHROPIC_PROVIDER_CLAUDE_API_KEY"},
      {"google", "google", std::nullopt, "https://generativelanguage.googleapis.com/v1beta",
       "GOOGLE_API_KEY"},
      {"gemini-eu", "gemini", std::nullopt, "https://gemini.example/v1beta",
       "QUORVESSAN_GOOGLE_PROVIDER_GEMINI_EU_API_KEY"},
      {"deepseek", "deepseek", std::nullopt, "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY"},
      {"deepseek", "deepseek", std::nullopt, "https://deepseek.example/v1",
       "QUORVESSAN_PROVIDER_DEEPSEEK_API_KEY"},
      {"local", "ollama", std::nullopt, "http://127.0.0.1:11434", "OLLAMA_API_KEY"},
      // Naming a kind's conventional variable for another host does not get it the built-in key.
      {"relay", "openai", std::string("ANTHROPIC_API_KEY"), "https://llm-proxy.example/v1",
       "QUORVESSAN_ANTHROPIC_PROVIDER_RELAY_API_KEY"},
      {"relay", "anthropic", std::string(" OPENAI_API_KEY "), "https://api.anthropic.com/v1",
       "QUORVESSAN_PROVIDER_RELAY_API_KEY"},
      {"g", "openai", std::string("GOOGLE_API_KEY"), "http://127.0.0.1:9/v1",
       "QUORVESSAN_GOOGLE_PROVIDER_G_API_KEY"},
      {"mine", "anthropic", std::string("ANTHROPIC_API_KEY"), "https://api.anthropic.com/v1",
       "ANTHROPIC_API_KEY"},
      {"mine", "openai", std::string("DEEPSEEK_API_KEY"), "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY"},
  };
  for (const auto& c : cases) {
    const LlmProvider record = stored("p1", c.name, c.type, c.base_url, c.own);
    EXPECT_EQ(stored_provider_key_env(record, {record}), c.key_env) << c.name << " at " << c.base_url;
  }
}

// Records kept from before a second one of the same variable was refused: neither sends the key kept
// under it, as which of them it was saved for cannot be told; a variable one names stays its own.
TEST(ProviderSelection, StoredProvidersWhoseNamesGiveOneVariableEachGetTheirOwn) {
  const std::vector<LlmProvider> kept = {
      stored("id-1", "dash-x", "openai", "http://127.0.0.1:1/v1"),
      stored("id-2", "dash_x", "openai", "http://127.0.0.1:2/v1"),
      stored("id-3", "other", "openai", "http://127.0.0.1:3/v1"),
      stored("id-4", "named", "openai", "http://127.0.0.1:4/v1",
             std::string("QUORVESSAN_PROVIDER_OTHER_API_KEY")),
      stored("id-5", "anthropic", "anthropic", "https://api.anthropic.com/v1"),
      stored("id-6", "claude", "anthropic", "https://api.anthropic.com/v1"),
  };
  std::vector<std::string> got;
  for (const auto& p : kept) got.push_back(stored_provider_key_env(p, kept));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "QUORVESSAN_PROVIDER_DASH_X_ID_1_API_KEY", "QUORVESSAN_PROVIDER_DASH_X_ID_2_API_KEY",
                     "QUORVESSAN_PROVIDER_OTHER_ID_3_API_KEY", "QUORVESSAN_PROVIDER_OTHER_API_KEY",
                     // Both reach only Anthropic's own host.
                     "ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY"}));
}

// A provider is refused when its key would come from another stored provider's variable.
TEST(ProviderSelection, ASecondProviderOfOneVariableIsRefused) {
  const std::vector<LlmProvider> kept = {
      stored("seed", "anthropic", "anthropic", "https://api.anthropic.com/v1"),
      stored("d1", "dash-x", "openai", "http://127.0.0.1:1/v1"),
      stored("l1", "ollama", "ollama", "http://127.0.0.1:11434"),
  };
  struct Case {
    LlmProvider candidate;
    const char* refusal;  // a part of it; none when taken
  };
  const Case cases[] = {
      {stored("new", "dash_x", "openai", "http://127.0.0.1:2/v1"),
       "the provider `dash-x` already keeps its key in QUORVESSAN_PROVIDER_DASH_X_API_KEY"},
      {stored("new", "Dash X", "", "https://elsewhere.example/v1"), "`dash-x`"},
      {stored("new", "claude-work", "anthropic", "https://api.anthropic.com/v1"),
       "the provider `anthropic` already sends its key from ANTHROPIC_API_KEY"},
      {stored("new", "taker", "openai", "https://x.example/v1",
              std::string("QUORVESSAN_PROVIDER_DASH_X_API_KEY")),
       "`dash-x` already sends its key from QUORVESSAN_PROVIDER_DASH_X_API_KEY"},
      {stored("new", "anthropic-proxy", "anthropic", "http://127.0.0.1:3/v1"), nullptr},
      {stored("new", "dash-y", "openai", "http://127.0.0.1:2/v1"), nullptr},
      {stored("new", "local-two", "ollama", "http://127.0.0.1:11435"), nullptr},
      // The record itself, moved elsewhere.
      {stored("d1", "dash-x", "openai", "https://moved.example/v1"), nullptr},
  };
  for (const auto& c : cases) {
    const auto refusal = stored_provider_key_clash(c.candidate, kept);
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << c.candidate.name << ": " << *refusal;
      continue;
    }
    ASSERT_TRUE(refusal) << c.candidate.name;
    EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
  }
}

// ---- construction through the factory ----

// A stream of one text event carrying the model the request asked for.
class OneEventStream final : public llm::EventStream {
 public:
  explicit OneEventStream(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<std::optional<llm::StreamEvent>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return llm::StreamEvent{llm::StreamEvent::TextDelta{text_}};
  }

 private:
  std::string text_;
  bool done_ = false;
};

// Answers with the model it was asked for, so a test sees what reached the backend.
class EchoModelProvider final : public llm::LlmProvider {
 public:
  explicit EchoModelProvider(std::string name) : name_(std::move(name)) {}
  boost::asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest req) override {
    if (req.model == "fail") co_return fail("backend refused");
    llm::CompletionResponse r;
    r.content = "hi";
    r.model = req.model;
    r.input_tokens = 3;
    co_return r;
  }
  boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> stream_complete(
      llm::CompletionRequest req) override {
    co_return std::make_unique<OneEventStream>(req.model);
  }
  std::string provider_name() const override { return name_; }

 private:
  std::string name_;
};

// Records each construction as "kind(key,base)".
class RecordingFactory final : public LlmAdapterFactory {
 public:
  explicit RecordingFactory(std::set<std::string> programs) : programs_(std::move(programs)) {}
  bool program_on_path(std::string_view program) const override {
    return programs_.count(std::string(program));
  }
  std::unique_ptr<llm::LlmProvider> ollama(std::string base_url) const override {
    return made("ollama", "ollama(" + base_url + ")");
  }
  std::unique_ptr<llm::LlmProvider> google(std::string key, std::string base) const override {
    return made("google", "google(" + key + "," + base + ")");
  }
  std::unique_ptr<llm::LlmProvider> anthropic(std::string key, std::string base) const override {
    return made("anthropic", "anthropic(" + key + "," + base + ")");
  }
  std::unique_ptr<llm::LlmProvider> openai(std::string key, std::string base) const override {
    return made("openai", "openai(" + key + "," + base + ")");
  }
  std::unique_ptr<llm::LlmProvider> claude_code() const override {
    return made("claude-code", "claude_code()");
  }
  std::unique_ptr<llm::LlmProvider> codex() const override { return made("codex", "codex()"); }

  mutable std::vector<std::string> calls;

 private:
  std::unique_ptr<llm::LlmProvider> made(std::string name, std::string call) const {
    calls.push_back(std::move(call));
    return std::make_unique<EchoModelProvider>(std::move(name));
  }
  std::set<std::string> programs_;
};

TEST(ProviderSelection, BuildConstructsTheChosenAdapterWithCopiesOfTheStrings) {
  struct Case {
    std::string base_url;
    std::string key_env;
    std::set<std::string> programs;
    std::string call;
  };
  const Case cases[] = {
      {"claude-code://", "", {"claude"}, "claude_code()"},
      {"codex://", "", {"codex"}, "codex()"},
      {"http://h:11434", "OPENAI_API_KEY", {}, "ollama(http://h:11434)"},
      {"https://g", "GEMINI_API_KEY", {}, "google(sk-1,https://g)"},
      {"https://a", "ANTHROPIC_API_KEY", {}, "anthropic(sk-1,https://a)"},
      {"https://o", "OPENAI_API_KEY", {}, "openai(sk-1,https://o)"},
  };
  for (const auto& c : cases) {
    RecordingFactory factory(c.programs);
    auto provider = build_llm_client(without_local_lane(), c.base_url, "sk-1", c.key_env, factory);
    ASSERT_TRUE(provider) << c.call;
    EXPECT_EQ(factory.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(dynamic_cast<PinnedModelProvider*>(provider.get()), nullptr) << c.call;
  }
}

TEST(ProviderSelection, MissingProgramWithLocalLaneGivesAPinnedLocalClient) {
  test::LogCapture log("quorvessan_world::capture");
  RecordingFactory factory({});
  auto provider = build_llm_client(with_local_lane(), "", "", "CLAUDE_CODE_CLI", factory);
  ASSERT_TRUE(provider);
  EXPECT_EQ(factory.calls, std::vector<std::string>{"ollama(http://10.0.0.5:11434)"});
  EXPECT_EQ(provider->provider_name(), "ollama");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"claude-code provider requested but its CLI was not found; using "
                                     "the local Ollama muscle instead"});

  llm::CompletionRequest req;
  req.model = "opus";
  auto answer = run_coro(provider->complete(req));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(answer->model, "qwen3:8b");

  auto stream = run_coro(provider->stream_complete(req));
  ASSERT_TRUE(stream) << stream.error().render();
  auto event = run_coro((*stream)->next());
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<llm::StreamEvent::TextDelta>(event->value).text, "qwen3:8b");
}

TEST(ProviderSelection, MissingProgramWithoutLaneWarnsAndBuildsTheRemainingChoice) {
  test::LogCapture log("quorvessan_world::capture");
  RecordingFactory factory({});
  auto provider = build_llm_client(without_local_lane(), "codex://", "sk-1", "CODEX_CLI", factory);
  ASSERT_TRUE(provider);
  EXPECT_EQ(factory.calls, std::vector<std::string>{"openai(sk-1,codex://)"});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "codex provider requested but its CLI was not found, and no `ollama` provider is registered to "
            "fall back "
            "to \u2014 LLM calls through this client WILL fail until one or the other is fixed");
}

TEST(ProviderSelection, CliMissingFallback) {
  {
    test::LogCapture log("quorvessan_world::capture");
    RecordingFactory factory({});
    EXPECT_EQ(cli_missing_fallback(without_local_lane(), "codex", factory), nullptr);
    EXPECT_TRUE(factory.calls.empty());
    EXPECT_NE(log.find("codex provider requested but its CLI was not found, and no `ollama`"), -1)
        << log.text();
  }
  {
    test::LogCapture log("quorvessan_world::capture");
    RecordingFactory factory({});
    AppConfig c = with_local_lane();
    c.llm_models.erase("local-fast");  // the lane's own default model
    auto provider = cli_missing_fallback(c, "claude-code", factory);
    ASSERT_TRUE(provider);
    auto* pinned = dynamic_cast<PinnedModelProvider*>(provider.get());
    ASSERT_NE(pinned, nullptr);
    EXPECT_EQ(pinned->model(), "gemma4:latest");
    EXPECT_EQ(factory.calls, std::vector<std::string>{"ollama(http://10.0.0.5:11434)"});
    EXPECT_NE(log.find("claude-code provider requested but its CLI was not found; using the local Ollama"),
              -1);
  }
}

TEST(PinnedModelProvider, OverridesTheModelAndPassesEverythingElseThrough) {
  PinnedModelProvider pinned(std::make_unique<EchoModelProvider>("inner-name"), "pinned-model");
  EXPECT_EQ(pinned.provider_name(), "inner-name");

  llm::CompletionRequest req;
  req.model = "caller-model";
  req.max_tokens = 7;
  auto answer = run_coro(pinned.complete(req));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->model, "pinned-model");
  EXPECT_EQ(answer->input_tokens, 3u);

  // An inner failure comes back unchanged.
  PinnedModelProvider failing(std::make_unique<EchoModelProvider>("x"), "fail");
  auto failed = run_coro(failing.complete(req));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "backend refused");
}

}  // namespace
}  // namespace qv::gateway
