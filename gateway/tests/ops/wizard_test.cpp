// The onboarding wizard with scripted answers: the configuration it writes (golden file, mode 0600,
// no secret in it), what it keeps in the keychain, the vault and its recovery code, the persona file,
// the questions each provider leads to, and a real gateway starting from the written file.

#include "gateway/src/ops/wizard.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <variant>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/json/value.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/vault/vault_manager.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/scoped_env.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace wizard_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::variant<bool, std::size_t, std::string>;

struct Asked {
  std::string kind;  // confirm, select, input, password
  std::string question;
  std::vector<std::string> items{};
  std::string initial{};
};

// Answers from a script, in order, and keeps every question asked.
class ScriptedPrompter final : public ops::Prompter {
 public:
  explicit ScriptedPrompter(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  Result<bool> confirm(std::string_view question, bool default_yes) override {
    asked_.push_back({"confirm", std::string(question), {}, default_yes ? "yes" : "no"});
    return next<bool>();
  }
  Result<std::size_t> select(std::string_view question, const std::vector<std::string>& items,
                             std::size_t default_index) override {
    asked_.push_back({"select", std::string(question), items, std::to_string(default_index)});
    return next<std::size_t>();
  }
  Result<std::string> input(std::string_view question, std::string_view initial) override {
    asked_.push_back({"input", std::string(question), {}, std::string(initial)});
    return next<std::string>();
  }
  Result<std::string> password(std::string_view question) override {
    asked_.push_back({"password", std::string(question)});
    return next<std::string>();
  }

  const std::vector<Asked>& asked() const { return asked_; }
  std::vector<std::string> questions() const {
    std::vector<std::string> out;
    for (const auto& a : asked_) out.push_back(a.question);
    return out;
  }
  const Asked* find(std::string_view question) const {
    for (const auto& a : asked_) {
      if (a.question == question) return &a;
    }
    return nullptr;
  }
  bool used_up() const { return next_ == answers_.size(); }

 private:
  template <class T>
  Result<T> next() {
    if (next_ >= answers_.size()) return fail("no scripted answer for: {}", asked_.back().question);
    const auto* answer = std::get_if<T>(&answers_[next_++]);
    if (!answer) return fail("scripted answer of another kind for: {}", asked_.back().question);
    return *answer;
  }

  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  std::vector<Asked> asked_;
};

// A home folder, a PATH of fake programs, an in-memory keychain, and the wizard's messages.
struct WizardRig {
  qv::test::TempDir home;
  qv::test::TempDir bin;
  std::map<std::string, std::string> vars{};
  std::shared_ptr<credentials::MemoryKeyringBackend> backend =
      std::make_shared<credentials::MemoryKeyringBackend>();
  credentials::MemoryKeyringStore keyring{backend};
  HttpClient http;
  std::string messages;
  std::string vault_file;  // as start-up gives it; empty: the wizard's own default

  WizardRig() {
    vars["HOME"] = home.path().string();
    vars["PATH"] = bin.path().string();
  }

  std::string config_path() const {
    return (home.path() / ".quorvessan-world" / "quorvessan_world.toml").string();
  }

  void add_program(const std::string& name, const std::string& body) {
    const auto file = bin.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }

  Result<wizard::WizardResult> run(ops::Prompter& prompts) {
    // The coding-agent report looks programs up the way the gateway does, in the process's own PATH.
    qv::test::ScopedEnv env{{"PATH", bin.path().string()}, {"HOME", home.path().string()}};
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err = ::open_memstream(&buffer, &size);
    wizard::WizardContext context{prompts,
                                  keyring,
                                  http,
                                  err,
                                  [this](const std::string& name) {
                                    auto it = vars.find(name);
                                    return it == vars.end() ? std::nullopt
                                                            : std::optional<std::string>(it->second);
                                  },
                                  vault_file};
    auto result = wizard::run(config_path(), context);
    std::fclose(err);
    messages.assign(buffer, size);
    std::free(buffer);
    return result;
  }

  std::vector<std::string> stored_keys() const {
    return backend->keys(std::string(credentials::kKeyringService));
  }
  std::optional<std::string> stored(std::string_view key) const {
    auto secret = keyring.get(key);
    if (!secret) return std::nullopt;
    return std::string(secret->view());
  }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Continue, then the provider item; the rest as given; then no token, no vault, no persona unless
// the caller's answers already went past them.
std::vector<Answer> script(std::size_t provider, std::vector<Answer> rest) {
  std::vector<Answer> out = {true, provider};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(Wizard, WritesTheGoldenConfigurationAndTheGatewayStartsWithIt) {
  qv::test::FakeHttpServer model_api([](const qv::test::FakeRequest& r) {
    // A key the service does not know: the service is still reachable.
    if (r.method == "POST" && r.target == "/v1/chat/completions") {
      return qv::test::FakeResponse{401, "application/json", R"({"error":{"message":"invalid key"}})"};
    }
    return qv::test::FakeResponse{404, "text/plain", "no"};
  });
  WizardRig rig;
  rig.add_program("claude", "echo '2.0.1 (Claude Code)'");
  rig.add_program("codex", "exit 3");
  // A token an earlier run kept in the store would be taken over the file: the one chosen now wins.
  ASSERT_TRUE(rig.keyring.set(wizard::kGatewayTokenEntry, credentials::SecretString(std::string("tok-old"))));
  ScriptedPrompter prompts(
      script(5, {model_api.base_url() + "/v1", std::string("ACME_API_KEY"), std::string("sk-test-123"),
                 std::string("gpt-4o \"mini\" \\ test"), true, std::string("tok-abc"), false, false}));
  auto result = rig.run(prompts);
  ASSERT_TRUE(result) << result.error().render() << "\n" << rig.messages;
  EXPECT_TRUE(prompts.used_up());

  // The questions of the "Other" item start from the OpenAI API's texts.
  const auto* select = prompts.find("Choose LLM provider");
  ASSERT_NE(select, nullptr);
  ASSERT_EQ(select->items.size(), 6u);
  EXPECT_EQ(select->items[5], "Other (OpenAI-compatible API)");
  EXPECT_EQ(select->initial, "0");
  EXPECT_EQ(prompts.find("LLM API base URL")->initial, "https://api.openai.com/v1");
  EXPECT_EQ(prompts.find("Environment variable name for API key")->initial, "OPENAI_API_KEY");
  EXPECT_EQ(prompts.find("Default agent model")->initial, "gpt-4o");

  const std::string golden =
      qv::test::read_text_file(qv::test::source_path("gateway/tests/fixtures/wizard/openai_with_token.toml"));
  const std::string written = qv::test::read_text_file(rig.config_path());
  EXPECT_EQ(written, replaced(golden, "@BASE_URL@", model_api.base_url()));
  struct stat st {};
  ASSERT_EQ(::stat(rig.config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = config::load_config(rig.config_path(), [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(loaded) << loaded.error().render();
  // Every key the wizard writes is one the gateway reads.
  EXPECT_EQ(loaded->refused, std::vector<std::string>{});
  for (const auto& w : loaded->warnings)
    EXPECT_FALSE(w.starts_with("Unknown") || contains(w, "is not read")) << w;
  EXPECT_EQ(loaded->config.agent_default_model, "gpt-4o \"mini\" \\ test");
  EXPECT_EQ(loaded->config.llm_api_key_env, "ACME_API_KEY");

  EXPECT_EQ(rig.stored("llm.api_key.ACME_API_KEY"), "sk-test-123");
  // Where the gateway's lookups read the provider's key.
  EXPECT_EQ(CredentialResolver(std::shared_ptr<credentials::KeyringStore>(&rig.keyring, [](auto*) {}),
                               std::make_shared<AgentVaultCell>())
                .resolve_llm_api_key_for_entity("ACME_API_KEY"),
            "sk-test-123");
  // The token is where the first sign-in and the start-up hint say: the data folder's token file.
  const fs::path token_file = rig.home.path() / ".quorvessan-world" / "gateway_auth_token";
  EXPECT_EQ(qv::test::read_text_file(token_file), "tok-abc");
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rig.stored(wizard::kGatewayTokenEntry), std::nullopt);
  EXPECT_EQ(rig.stored_keys(), std::vector<std::string>{"llm.api_key.ACME_API_KEY"});
  for (const char* secret : {"sk-test-123", "tok-abc"}) {
    EXPECT_FALSE(contains(written, secret)) << secret;
    EXPECT_FALSE(contains(rig.messages, secret)) << secret;
  }

  const auto requests = model_api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test-123");
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"gpt-4o \"mini\" \\ test","messages":[{"role":"user","content":"Hi"}],"max_tokens":2})");

  for (const std::string& line : std::vector<std::string>{
           "  \u2192 Stored in the keyring credential store as 'llm.api_key.ACME_API_KEY'\n",
           "  \u2192 Written to " + token_file.string() + " (only you may read it)\n",
           "  \u2192 The older token kept in the desktop keyring as 'quorvessan_world.gateway.auth_token' is "
           "removed",
           "This wizard will create a config file and keep secrets in\nthe desktop keyring.",
           "  \u2192 Wrote config to " + rig.config_path() + "\n", "  \u2713 LLM API reachable\n",
           "  \u2713 claude \u2014 2.0.1 (Claude Code)\n",
           "  \u2713 codex \u2014 found at " + (rig.bin / "codex").string() + "\n",
           "  \u00b7 opencode \u2014 not installed\n",
           "  \u2192 Sign-in is checked separately, from Settings \u2192 Coding agents.\n",
           "  The gateway reads the model key from the credential store (llm.api_key.ACME_API_KEY); a set "
           "ACME_API_KEY\n",
           "  The gateway token (the first sign-in asks for it) is in " + token_file.string() + ":\n",
           "    T=$(cat " + token_file.string() + ")\n",
           "  (API requests send it as `Authorization: Bearer $T`.)\n",
           "    quorvessan-world --config " + rig.config_path() + " start\n",
           "  restart of the gateway and after 15 minutes without use until someone unlocks it (the\n"}) {
    EXPECT_TRUE(contains(rig.messages, line)) << line << "\nin\n" << rig.messages;
  }
  EXPECT_FALSE(contains(rig.messages, "QUORVESSAN_WORLD_AUTH")) << "nothing reads that variable";
  EXPECT_TRUE(
      contains(rig.messages, "\u2551  Quorvessan \u2014 Onboarding Wizard  v0.1.0                  \u2551\n"))
      << rig.messages;

  // The gateway reads the file as its own, and the README's first sign-in works as written: the
  // token file's token opens a local session, which claims the account.
  auto gw = test::GatewayProcess::start({.home = rig.home.path()});
  test::GatewayClient client{gw.port()};
  EXPECT_EQ(client.get("/health").status, 200) << gw.output();
  EXPECT_EQ(client.get("/api/auth/first-run").body, R"({"firstRun":true})") << gw.output();
  const auto local = client.request("POST", "/api/auth/local-session", "",
                                    {{"Authorization", "Bearer " + qv::test::read_text_file(token_file)}});
  ASSERT_EQ(local.status, 200) << local.body << gw.output();
  const std::string session = Json::parse(local.body).value("token", "");
  ASSERT_FALSE(session.empty()) << local.body;
  const auto claimed =
      client.request("POST", "/api/auth/claim", R"({"username":"alice","password":"a long passphrase"})",
                     {{"Authorization", "Bearer " + session}, {"Content-Type", "application/json"}});
  EXPECT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(Json::parse(claimed.body).value("username", ""), "alice") << claimed.body;
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_EQ(qv::test::read_text_file(rig.config_path()), written);
}

TEST(Wizard, DecliningToContinueWritesNothing) {
  WizardRig rig;
  ScriptedPrompter prompts({false});
  auto result = rig.run(prompts);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Onboarding cancelled.");
  EXPECT_FALSE(fs::exists(rig.config_path()));
  EXPECT_EQ(rig.stored_keys(), std::vector<std::string>{});
}

TEST(Wizard, ProvidersLeadToTheirOwnQuestions) {
  qv::test::FakeHttpServer ollama([](const qv::test::FakeRequest& r) {
    if (r.target == "/api/tags") {
      return qv::test::FakeResponse{
          200, "application/json",
          R"({"models":[{"name":"llama3.2:latest"},{"size":1},{"name":"qwen2.5"},{"name":"mistral"}]})"};
    }
    return qv::test::FakeResponse{404, "text/plain", ""};
  });
  const std::string closed = "http://127.0.0.1:1";
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::vector<std::string> questions;
    std::string provider, base_url, api_key_env, model;
    std::vector<std::string> messages;
  };
  const std::vector<std::string> tail = {
      "Choose the gateway's Bearer token now? (otherwise the first start makes one)",
      "Use a vault with a master password (passkey) for credentials? (Secrets "
      "from this run stay in the desktop keyring; vault can be used after next "
      "run.)",
      "Create a default persona (SOUL.md) and edit it now?"};
  auto with_tail = [&](std::vector<std::string> first) {
    std::vector<std::string> out = {"Continue?", "Choose LLM provider"};
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"claude code without its program",
       script(0, {std::size_t{1}, false, false, false}),
       with_tail({"Claude model"}),
       "claude-code",
       "claude-code://",
       "CLAUDE_CODE_CLI",
       "sonnet",
       {"  \u26a0 `claude` CLI not found on PATH",
        "    until then chat cannot answer (the start-up log says so).\n",
        "  \u2717 LLM API check failed (wrong URL or key?)\n",
        "  \u2192 Install one (e.g. the `claude` CLI) to run work on this machine.\n"}},
      {"codex asks no model",
       script(1, {false, false, false}),
       with_tail({}),
       "codex",
       "codex://",
       "CODEX_CLI",
       "",
       {"  \u26a0 `codex` CLI not found on PATH \u2014 install it; until then chat cannot answer.\n"}},
      {"ollama lists its models and another is typed",
       script(2, {ollama.base_url() + "/", std::size_t{3}, std::string("phi3"), false, false, false}),
       with_tail({"Ollama base URL", "Default agent model (from Ollama)", "Model name"}),
       "ollama",
       ollama.base_url() + "/",
       "OLLAMA_API_KEY",
       "phi3",
       {"  \u2713 LLM API reachable\n"}},
      {"ollama lists its models and one is chosen",
       script(2, {ollama.base_url(), std::size_t{1}, false, false, false}),
       with_tail({"Ollama base URL", "Default agent model (from Ollama)"}),
       "ollama",
       ollama.base_url(),
       "OLLAMA_API_KEY",
       "qwen2.5",
       {}},
      // The answer starts out holding the preset: an address typed after it is asked for again.
      {"an address typed after the one shown",
       script(2, {std::string("http://localhost:11434http://127.0.0.1:1"), std::string("localhost:11434"),
                  closed, std::string("llama3.2"), false, false, false}),
       with_tail({"Ollama base URL", "Ollama base URL", "Ollama base URL", "Default agent model"}),
       "ollama",
       closed,
       "OLLAMA_API_KEY",
       "llama3.2",
       {"  \u2717 \"http://localhost:11434http://127.0.0.1:1\" is not one address: it holds a second address "
        "after "
        "the first. The answer starts out holding the address shown; clear it (backspace) before typing "
        "another.\n",
        "  \u2717 \"localhost:11434\" is not one address: it does not start with http:// or https://."}},
      {"ollama unreachable",
       script(2, {closed, std::string("llama3.2"), false, false, false}),
       with_tail({"Ollama base URL", "Default agent model"}),
       "ollama",
       closed,
       "OLLAMA_API_KEY",
       "llama3.2",
       {"  (Ollama not reachable or no models; enter model name)\n", "  \u2717 LLM API check failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WizardRig rig;
    ScriptedPrompter prompts(c.answers);
    auto result = rig.run(prompts);
    ASSERT_TRUE(result) << result.error().render() << "\n" << rig.messages;
    EXPECT_EQ(prompts.questions(), c.questions);
    EXPECT_EQ(result->provider, c.provider);
    EXPECT_EQ(result->base_url, c.base_url);
    EXPECT_EQ(result->api_key_env, c.api_key_env);
    EXPECT_EQ(result->model, c.model);
    EXPECT_EQ(rig.stored_keys(), std::vector<std::string>{});
    for (const auto& line : c.messages)
      EXPECT_TRUE(contains(rig.messages, line)) << line << "\nin\n" << rig.messages;
    // No token chosen: the summary says where the first start makes it, and nothing is written yet.
    const fs::path token_file = rig.home.path() / ".quorvessan-world" / "gateway_auth_token";
    EXPECT_TRUE(contains(rig.messages,
                         "  The first start makes the gateway token (the first sign-in asks for it) in " +
                             token_file.string()))
        << rig.messages;
    EXPECT_FALSE(fs::exists(token_file));
    const std::string written = qv::test::read_text_file(rig.config_path());
    EXPECT_FALSE(contains(written, "# Auth token")) << written;
    auto loaded = config::load_config(rig.config_path(), [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(loaded) << loaded.error().render();
    EXPECT_EQ(loaded->config.llm_provider, c.provider);
    EXPECT_EQ(loaded->config.agent_default_model, c.model);
    if (const auto* models = prompts.find("Default agent model (from Ollama)")) {
      EXPECT_EQ(models->items, (std::vector<std::string>{"llama3.2:latest", "qwen2.5", "mistral",
                                                         "Other (type model name)"}));
    }
    for (const auto& a : prompts.asked()) {
      if (a.question == "Ollama base URL") {
        EXPECT_EQ(a.initial, "http://localhost:11434");
      }
    }
    for (const char* q : {"Model name", "Default agent model"}) {
      if (const auto* asked = prompts.find(q); asked && c.provider == "ollama") {
        EXPECT_EQ(asked->initial, "llama3.2");
      }
    }
  }
}

// The vault of the operator's own account (`bearer`, the gateway token's and the first claimed
// account's): made by the wizard, it keeps a secret the gateway is given once it is unlocked.
TEST(Wizard, CreatesAVaultAndShowsItsRecoveryCodeOnce) {
  // A model service that takes any key, so that saving one is only a matter of where it is kept.
  qv::test::FakeHttpServer model_api([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "application/json", R"({"data":[{"id":"claude-sonnet-4"}]})"};
  });
  WizardRig rig;
  rig.vars["QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL"] = "bearer";
  {
    qv::test::ScopedEnv principal{{"QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL", "bearer"}};
    rig.vault_file = gateway_vault_file(rig.home.path()).string();
  }
  ScriptedPrompter prompts(
      script(3, {model_api.base_url() + "/v1", std::string("ANTHROPIC_API_KEY"), std::string("sk-ant-0"),
                 std::string("claude-sonnet-4"), true, std::string("tok-v"), true, std::string("first-try"),
                 std::string("typo"), std::string("correct horse"), std::string("correct horse"), false}));
  auto result = rig.run(prompts);
  ASSERT_TRUE(result) << result.error().render() << "\n" << rig.messages;
  // Beside the vault API's vaults, never at the workspaces' mirror (~/.quorvessan-world/vault).
  const std::string vault_path = (rig.home.path() / ".quorvessan-world" / "vaults" / "bearer.json").string();
  EXPECT_FALSE(fs::exists(rig.home.path() / ".quorvessan-world" / "vault"));
  EXPECT_TRUE(contains(rig.messages, "Passwords do not match\n"));
  EXPECT_TRUE(contains(rig.messages, "  \u2192 Vault created at " + vault_path + "\n"));
  // The summary does not contradict the vault's own advice about where the key is read from.
  EXPECT_FALSE(contains(rig.messages, "reads the model key from the credential store")) << rig.messages;
  EXPECT_TRUE(contains(
      rig.messages, "  The gateway reads the model key from the vault (ANTHROPIC_API_KEY) once it is there"))
      << rig.messages;

  const std::string marker = "if the master password is lost): ";
  const auto at = rig.messages.find(marker);
  ASSERT_NE(at, std::string::npos) << rig.messages;
  const auto end = rig.messages.find('\n', at);
  const std::string code = rig.messages.substr(at + marker.size(), end - at - marker.size());
  EXPECT_EQ(rig.messages.find(code, end), std::string::npos) << "shown more than once";
  // The code shown is the one that opens the vault.
  credentials::Vault vault{fs::path(vault_path)};
  EXPECT_TRUE(vault.unlock_with_recovery_code(code)) << code;
  credentials::Vault by_password{fs::path(vault_path)};
  EXPECT_TRUE(by_password.unlock("correct horse"));

  auto loaded = config::load_config(rig.config_path(), [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ(loaded->config.credentials_backend, "vault");
  EXPECT_EQ(loaded->config.vault_path, vault_path);
  EXPECT_TRUE(contains(rig.messages, "    export QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL=bearer\n"))
      << rig.messages;

  // The home it leaves can save a secret: the gateway started as the summary says, the vault unlocked
  // with the wizard's token, a model key saved goes into the vault.
  {
    auto gw = test::GatewayProcess::start(
        {.env = {{"QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL", "bearer"}}, .home = rig.home.path()});
    test::GatewayClient client{gw.port()};
    const test::HeaderList as_operator = {{"Authorization", "Bearer tok-v"},
                                          {"Content-Type", "application/json"}};
    const auto unlocked =
        client.request("POST", "/api/vault/unlock", R"({"masterPassword":"correct horse"})", as_operator);
    ASSERT_EQ(unlocked.status, 200) << unlocked.body << gw.output();
    const auto saved = client.request("POST", "/api/llm/providers/anthropic/credential",
                                      R"({"apiKey":"sk-in-vault"})", as_operator);
    ASSERT_EQ(saved.status, 200) << saved.body << gw.output();
    EXPECT_EQ(Json::parse(saved.body).value("storedIn", ""), "vault") << saved.body;
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
  credentials::Vault reopened{fs::path(vault_path)};
  ASSERT_TRUE(reopened.unlock("correct horse"));

  // A second run finds the vault there and asks for no password.
  ScriptedPrompter again(script(1, {false, true, false}));
  ASSERT_TRUE(rig.run(again));
  EXPECT_EQ(again.find("Vault master password"), nullptr);
  EXPECT_TRUE(contains(rig.messages, "  \u2192 Vault already exists at " + vault_path + "\n"));
  EXPECT_TRUE(contains(qv::test::read_text_file(rig.config_path()),
                       "backend = \"vault\"\nvault_path = \"" + vault_path));
}

// Without the principal `backend = "vault"` could keep nothing: the store stays the one in use, no
// vault is made, and the wizard says how to run it again with the variable.
TEST(Wizard, WithoutTheVaultsPrincipalTheStoreStaysTheOneInUse) {
  WizardRig rig;
  ScriptedPrompter prompts(script(1, {false, true, false}));
  auto result = rig.run(prompts);
  ASSERT_TRUE(result) << result.error().render() << "\n" << rig.messages;
  EXPECT_EQ(prompts.find("Vault master password"), nullptr);
  EXPECT_FALSE(fs::exists(rig.home.path() / ".quorvessan-world" / "vaults"));
  EXPECT_TRUE(contains(rig.messages,
                       "    QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL=bearer quorvessan-world --onboard\n"))
      << rig.messages;
  auto loaded = config::load_config(rig.config_path(), [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ(loaded->config.credentials_backend, "auto");
  EXPECT_EQ(loaded->config.vault_path, std::nullopt);
}

// With the agent vault's principal named, the wizard makes that principal's vault, the one `backend =
// "vault"` keeps the gateway's secrets in, under the vault API's name for it.
TEST(Wizard, TheVaultOfTheNamedPrincipalIsTheOneTheVaultApiOpens) {
  WizardRig rig;
  {
    qv::test::ScopedEnv principal{{"QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL", "  operator-1 "}};
    rig.vault_file = gateway_vault_file(rig.home.path()).string();
  }
  {
    qv::test::ScopedEnv none("QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL", nullptr);
    EXPECT_EQ(gateway_vault_file(rig.home.path()),
              rig.home.path() / ".quorvessan-world" / "vaults" / "gateway_vault.json");
  }
  rig.vars["QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL"] = "  operator-1 ";
  ScriptedPrompter prompts(script(
      4,
      {std::string("https://api.anthropic.com/v1"), std::string("ANTHROPIC_API_KEY"), std::string("sk-ant-1"),
       std::string("claude-sonnet-4"), false, true, std::string("pw one"), std::string("pw one"), false}));
  auto result = rig.run(prompts);
  ASSERT_TRUE(result) << result.error().render() << "\n" << rig.messages;
  // The key went to the credential store the wizard was given; the gateway will read the vault.
  EXPECT_TRUE(contains(rig.messages,
                       "  QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL=operator-1 quorvessan-world credentials "
                       "migrate --from keyring --to vault\n"))
      << rig.messages;
  const fs::path folder = rig.home.path() / ".quorvessan-world" / "vaults";
  EXPECT_EQ(VaultManager(folder).path_for("operator-1"), folder / "operator-1.json");
  EXPECT_TRUE(credentials::Vault(folder / "operator-1.json").unlock("pw one"));
  auto loaded = config::load_config(rig.config_path(), [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ(loaded->config.vault_path, (folder / "operator-1.json").string());
}

TEST(Wizard, PersonaFileIsKeptAndOpenedInTheEditor) {
  WizardRig rig;
  const fs::path seen = rig.home.path() / "editor-args.txt";
  rig.add_program("fake-editor", "printf '%s\\n' \"$@\" > '" + seen.string() + "'");
  rig.vars["EDITOR"] = "  fake-editor --wait ";
  const fs::path folder = rig.home.path() / ".quorvessan-world" / "workspace" / "default";
  const fs::path soul = folder / "SOUL.md";

  ScriptedPrompter first(script(1, {false, false, true}));
  ASSERT_TRUE(rig.run(first)) << rig.messages;
  EXPECT_EQ(qv::test::read_text_file(soul), "# Agent persona\n\nYou are a helpful assistant.\n");
  EXPECT_EQ(qv::test::read_text_file(seen), soul.string() + "\n");
  EXPECT_TRUE(contains(rig.messages, "  \u2192 Persona at " + soul.string() + "\n"));

  std::ofstream(soul) << "# Mine\n";
  fs::remove(seen);
  ScriptedPrompter second(script(1, {false, false, true}));
  ASSERT_TRUE(rig.run(second)) << rig.messages;
  EXPECT_EQ(qv::test::read_text_file(soul), "# Mine\n");
  EXPECT_EQ(qv::test::read_text_file(seen), soul.string() + "\n");
}

}  // namespace
}  // namespace wizard_test
}  // namespace qv::gateway
