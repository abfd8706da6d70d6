/*
 * Checks where provider keys, connection secrets and the gateway's own token come from, and where
 * new keys go. Each test gets a resolver over an in-memory keyring and a cell that leads to the
 * agent's vault, with vault files in a temporary folder. One manual clock drives both the vault's
 * times and the idle lock, so a test can let a vault go idle without waiting. Tests that need the
 * vault open call the fixture's helper first; until then lookups pass over it.
 */
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "testing/scoped_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <sstream>

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using credentials::MemoryKeyringBackend;
using credentials::MemoryKeyringStore;
using credentials::Scope;
using credentials::SecretString;

// The key derivation is set to very little work because these tests create and unlock vaults again
// and again; the clock is passed in so that the vault's times follow the test.
credentials::VaultOptions cheap_options(std::shared_ptr<Clock> clock) {
  credentials::VaultOptions o;
  o.clock = std::move(clock);
  o.password_kdf.m_cost = 64;
  o.password_kdf.t_cost = 1;
  o.password_kdf.p_cost = 1;
  return o;
}

// Answers prompts from a script and remembers what was asked; an exhausted script fails like a
// closed terminal.
class ScriptedPrompt final : public PasswordPrompt {
 public:
  explicit ScriptedPrompt(std::deque<std::string> answers) : answers_(std::move(answers)) {}
  Result<SecretString> read_hidden(std::string_view prompt) override {
    // Recorded before the script is checked, so a prompt that then fails for want of an answer is
    // still seen in `asked`.
    asked.emplace_back(prompt);
    if (answers_.empty()) return fail("input closed");
    SecretString s(answers_.front());
    answers_.pop_front();
    return s;
  }
  // Tests compare this with the exact prompts in order, or check that it stayed empty to prove
  // that nobody was asked.
  std::vector<std::string> asked;

 private:
  std::deque<std::string> answers_;
};
using qv::test::ScopedEnv;

// The idle lock's monotonic clock, moved by the same manual clock as the vault's times.
VaultManager::SteadyNow steady_from(std::shared_ptr<ManualClock> clock) {
  // The lambda holds its own share of the clock, so it stays valid for as long as the manager
  // keeps it. The manual time since its epoch is used as a steady time point; only differences
  // between such points matter.
  return [clock] { return std::chrono::steady_clock::time_point(clock->now().time_since_epoch()); };
}

// googletest builds a new fixture for each test, so the folder, keyring, cell and resolver are
// never carried over from one test to the next.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in place
    // with the name it has chosen.
    char tmpl[] = "/tmp/qv-resolver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    manager_ = std::make_shared<VaultManager>(dir_ / "vaults", cheap_options(clock_), steady_from(clock_));
    // The resolver already holds this cell, since members are built before SetUp runs; registering
    // the manager here is what lets it find the agent's vault.
    cell_->register_vault(manager_, "agent");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A vault that was just created is already unlocked. The touch tells the manager of a use at the
  // clock's present time, because the init went straight to the vault and the idle limit is
  // counted by the manager.
  std::shared_ptr<credentials::Vault> unlocked_agent_vault() {
    auto v = manager_->handle("agent");
    EXPECT_TRUE(v->init("pw"));
    manager_->touch("agent");
    return v;
  }

  fs::path dir_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(*parse_rfc3339("2026-12-15T12:00:00+00:00"));
  std::shared_ptr<MemoryKeyringBackend> backend_ = std::make_shared<MemoryKeyringBackend>();
  std::shared_ptr<MemoryKeyringStore> keyring_ = std::make_shared<MemoryKeyringStore>(backend_);
  std::shared_ptr<AgentVaultCell> cell_ = std::make_shared<AgentVaultCell>();
  std::shared_ptr<VaultManager> manager_;
  // Declared after `keyring_` and `cell_` because members are initialized in order of declaration;
  // placed above them, it would be built from pointers that do not exist yet.
  CredentialResolver resolver_{keyring_, cell_};
};

TEST_F(ResolverTest, KeylessNamesGetThePlaceholderAndAreNeverStored) {
  // A real value under a keyless name shows that the placeholder wins over the environment.
  ScopedEnv env("OLLAMA_API_KEY", "real");
  config::AppConfig config;
  for (const char* name : {"", "CODEX_CLI", "OLLAMA_API_KEY", "CLAUDE_CODE_CLI"}) {
    EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(name), "dummy") << name;
    EXPECT_TRUE(resolver_.llm_secret_configured(name));
    EXPECT_FALSE(resolver_.read_llm_keyring_secret(name));
    EXPECT_EQ(resolver_.store_llm_api_key(name, "k").error().message(),
              "This provider is keyless; API key storage does not apply");
  }
  // Names are matched by exact case: the lower-case spelling is an ordinary provider name, and
  // with no key anywhere it resolves to an empty string.
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity("ollama_api_key"), "");
}

// The order shown, strongest first: the entity's own vault secret, the environment, the vault's
// global secret, the keyring. The sources are added weakest first, except that the entity's secret
// comes last, so each new one has to win over those before it.
TEST_F(ResolverTest, ProviderKeysFollowTheSourceOrder) {
  const char* var = "QV_TEST_PROVIDER_KEY";
  // A null value removes the variable for the scope, so a key set on the developer's machine
  // cannot leak into the lookups.
  ScopedEnv unset(var, nullptr);
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "acme"), "");
  EXPECT_FALSE(resolver_.llm_secret_configured(var));

  ASSERT_TRUE(keyring_->set(credentials::llm_api_key_entry(var), SecretString("from-keyring")));
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var), "from-keyring");
  EXPECT_TRUE(resolver_.llm_secret_configured(var));

  auto vault = unlocked_agent_vault();
  ASSERT_TRUE(vault->set_scoped(Scope::global(), var, "from-vault-global"));
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "acme"), "from-vault-global");
  {
    // A value of blanks alone counts as unset, so the global vault secret still answers.
    ScopedEnv spaces(var, "   ");
    EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "acme"), "from-vault-global");
  }
  ScopedEnv set(var, " from-env ");
  // The environment's value comes back with its blanks, although blanks alone would have been
  // ignored.
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "acme"), " from-env ");
  ASSERT_TRUE(vault->set_scoped(*Scope::entity("acme"), var, "from-entity"));
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "acme"), "from-entity");
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "other"), " from-env ");
  // A name that cannot be an entity id is no error: the entity step is skipped and the next source
  // answers.
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "not a valid id"), " from-env ");

  // Locked, or idle for the limit: skipped without error.
  ::unsetenv(var);
  // Advancing by exactly the limit is enough to count as idle. The check after the lookup shows
  // that the vault was really locked, not just passed over.
  clock_->advance(kVaultIdleLimit);
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "acme"), "from-keyring");
  EXPECT_FALSE(vault->is_unlocked());
  ASSERT_TRUE(vault->unlock("pw"));
  // The unlock goes to the vault directly, so the manager has to be told of the use; its last
  // known one lies a full idle limit back.
  manager_->touch("agent");
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "acme"), "from-entity");
  vault->lock();
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity(var, "acme"), "from-keyring");
}

// The first registration stays. The second manager's vault is unlocked and holds the name, so a
// cell that accepted it would return "x" instead of an empty string.
TEST_F(ResolverTest, TheAgentVaultIsRegisteredOnce) {
  auto other = std::make_shared<VaultManager>(dir_ / "other", cheap_options(clock_));
  ASSERT_TRUE(other->handle("agent")->init("pw"));
  ASSERT_TRUE(other->handle("agent")->set_scoped(Scope::global(), "QV_ONLY_IN_OTHER", "x"));
  cell_->register_vault(other, "agent");
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity("QV_ONLY_IN_OTHER"), "");
}

TEST_F(ResolverTest, StoringProviderKeys) {
  EXPECT_EQ(resolver_.store_llm_api_key("OPENAI_API_KEY", " \t ").error().message(),
            "API key must not be empty");
  // The result names the store that took the key. Blanks at both ends are cut before storing, and
  // storing again replaces the key.
  ASSERT_EQ(resolver_.store_llm_api_key("OPENAI_API_KEY", "  sk-1  "), "keyring");
  EXPECT_EQ(resolver_.read_llm_keyring_secret("OPENAI_API_KEY"), "sk-1");
  ASSERT_TRUE(resolver_.store_llm_api_key("OPENAI_API_KEY", "sk-2"));
  EXPECT_EQ(resolver_.read_llm_keyring_secret("OPENAI_API_KEY"), "sk-2");

  EXPECT_FALSE(resolver_.read_entity_connection_secret("c1"));
  // The entry name is "entity.connection." followed by the connection's id, so id "c1" reads this
  // entry.
  ASSERT_TRUE(keyring_->set("entity.connection.c1", SecretString("conn")));
  EXPECT_EQ(resolver_.read_entity_connection_secret("c1"), "conn");
}

// Earlier wizards kept the model key under one entry nothing reads: moved to the default provider's
// entry at start-up, never over a key already there, and the old entry goes either way.
TEST_F(ResolverTest, TheWizardsOldKeyEntryIsAdoptedOnce) {
  qv::test::ScopedEnv no_key{"QV_TEST_WIZARD_KEY", std::nullopt};
  EXPECT_EQ(resolver_.adopt_wizard_key("QV_TEST_WIZARD_KEY"), false) << "nothing to adopt";
  ASSERT_TRUE(keyring_->set(kWizardKeyEntry, SecretString(" sk-old ")));
  // The old value is trimmed on the way: " sk-old " is then found as "sk-old".
  EXPECT_EQ(resolver_.adopt_wizard_key("QV_TEST_WIZARD_KEY"), true);
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity("QV_TEST_WIZARD_KEY"), "sk-old");
  EXPECT_FALSE(keyring_->get(kWizardKeyEntry));

  ASSERT_TRUE(keyring_->set(kWizardKeyEntry, SecretString("sk-older")));
  // True although no key was moved: the result says that an old entry was found and cleared, not
  // that its value was taken over.
  EXPECT_EQ(resolver_.adopt_wizard_key("QV_TEST_WIZARD_KEY"), true);
  EXPECT_EQ(resolver_.resolve_llm_api_key_for_entity("QV_TEST_WIZARD_KEY"), "sk-old")
      << "the newer key stays";
  EXPECT_FALSE(keyring_->get(kWizardKeyEntry));
  EXPECT_EQ(resolver_.adopt_wizard_key("CLAUDE_CODE_CLI"), false) << "a keyless provider takes no key";
}

// A key kept in the store while the unlocked vault holds its own copy of that name would never be sent
// (the vault's is read first): the resolver says so, and stays quiet when the store is that vault.
TEST_F(ResolverTest, AVaultCopyThatHidesTheStoreIsNamed) {
  const char* var = "QV_TEST_HIDDEN_KEY";
  ScopedEnv unset(var, nullptr);
  EXPECT_EQ(resolver_.vault_copy_in_the_way(var), std::nullopt);  // no vault unlocked
  auto vault = unlocked_agent_vault();
  EXPECT_EQ(resolver_.vault_copy_in_the_way(var), std::nullopt);  // the vault has no such secret
  ASSERT_TRUE(vault->set_scoped(Scope::global(), var, "from-vault"));
  EXPECT_EQ(
      resolver_.vault_copy_in_the_way(var),
      "the unlocked vault holds its own QV_TEST_HIDDEN_KEY, which model calls use before the copy in the "
      "keyring store: change or remove QV_TEST_HIDDEN_KEY on the Vault page instead");
  // Here the store writes into the agent's vault itself, so the vault's copy is the stored key and
  // hides nothing.
  CredentialResolver vaulted(std::make_shared<VaultSecretStore>(agent_vault_source(cell_)), cell_);
  EXPECT_EQ(vaulted.vault_copy_in_the_way(var), std::nullopt);
}

// With the vault as the store, a key replaced while the vault is locked is refused with the reason and
// lands nowhere else, so the copy lookups read is the one last accepted, and an old key never returns.
TEST_F(ResolverTest, AKeyReplacedWhileTheVaultIsLockedIsRefusedNotParkedElsewhere) {
  const char* var = "QV_TEST_VAULTED_KEY";
  ScopedEnv unset(var, nullptr);
  auto store = std::make_shared<VaultSecretStore>(agent_vault_source(cell_));
  CredentialResolver resolver(store, cell_);
  auto vault = unlocked_agent_vault();
  ASSERT_EQ(resolver.store_llm_api_key(var, "sk-old"), "vault");
  // The store is asked for the entry "llm.api_key.QV_TEST_VAULTED_KEY" but keeps the value under
  // the bare variable name; keys() further down turns it back into the entry name.
  EXPECT_EQ(vault->get(var), "sk-old");  // the vault's own name, as its page and agent runs read it
  EXPECT_EQ(resolver.resolve_llm_api_key_for_entity(var), "sk-old");

  vault->lock();
  auto refused = resolver.store_llm_api_key(var, "sk-new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), std::string(kVaultLockedAdvice));
  // Checked at the keyring's backend, so a key parked there under any entry name would show.
  EXPECT_TRUE(backend_->keys("quorvessan-world").empty());
  EXPECT_EQ(resolver.resolve_llm_api_key_for_entity(var), "");

  ASSERT_TRUE(vault->unlock("pw"));
  manager_->touch("agent");
  // The refused "sk-new" left no trace: once the vault is open again, the last accepted key
  // answers.
  EXPECT_EQ(resolver.resolve_llm_api_key_for_entity(var), "sk-old");
  ASSERT_TRUE(resolver.store_llm_api_key(var, "sk-new"));
  EXPECT_EQ(resolver.resolve_llm_api_key_for_entity(var), "sk-new");
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"llm.api_key.QV_TEST_VAULTED_KEY"}));

  // No principal named: nothing to write into, and the reason says what to set.
  VaultSecretStore unnamed(agent_vault_source(std::make_shared<AgentVaultCell>()));
  // A cell with no registered vault gives different advice from a locked one, since unlocking
  // would not help.
  EXPECT_EQ(unnamed.set("entity.connection.c1", SecretString("x")).error().message(),
            std::string(kNoAgentVaultAdvice));
}

TEST_F(ResolverTest, GatewayTokenFromEnvironmentOrKeyring) {
  config::AppConfig config;
  // With an empty script any prompt would fail, and `asked` would show that it had been made.
  ScriptedPrompt prompt({});
  std::ostringstream terminal;
  {
    ScopedEnv env("GATEWAY_AUTH_TOKEN", "  tok  ");
    // Unlike a provider key, the gateway's token is trimmed when it comes from the environment.
    EXPECT_EQ(*resolver_.resolve_gateway_auth_token(config, prompt, terminal), "tok");
  }
  ScopedEnv env("GATEWAY_AUTH_TOKEN", nullptr);
  // The star opens the Result and leaves the optional: no token anywhere is a success without a
  // value, not an error.
  EXPECT_EQ(*resolver_.resolve_gateway_auth_token(config, prompt, terminal), std::nullopt);
  config.vault_path = (dir_ / "missing.json").string();
  // A configured vault path with no file behind it asks for no password and creates nothing under
  // the default backend.
  EXPECT_EQ(*resolver_.resolve_gateway_auth_token(config, prompt, terminal), std::nullopt);
  EXPECT_TRUE(prompt.asked.empty());
  ASSERT_TRUE(keyring_->set("quorvessan_world.gateway.auth_token", SecretString("kt")));
  EXPECT_EQ(*resolver_.resolve_gateway_auth_token(config, prompt, terminal), "kt");
  config.credentials_backend = "other";
  // The keyring still holds "kt", but a backend name that is not known reads neither store.
  EXPECT_EQ(*resolver_.resolve_gateway_auth_token(config, prompt, terminal), std::nullopt);
}

TEST_F(ResolverTest, VaultBackendCreatesTheVaultAndShowsItsRecoveryCodeOnce) {
  ScopedEnv env("GATEWAY_AUTH_TOKEN", nullptr);
  config::AppConfig config;
  config.credentials_backend = "vault";
  ScriptedPrompt none({});
  std::ostringstream terminal;
  // The vault backend without a path has nothing to open or create, so it answers no token.
  EXPECT_EQ(*resolver_.resolve_gateway_auth_token(config, none, terminal), std::nullopt);

  const fs::path path = dir_ / "gateway" / "vault.json";
  config.vault_path = path.string();
  // Five answers for three rounds: "" is asked again at once without a confirmation, "one" and
  // "two" do not match, and the third pair agrees.
  ScriptedPrompt prompt({"", "one", "two", "secret pw", "secret pw"});
  ASSERT_TRUE(keyring_->set("quorvessan_world.gateway.auth_token", SecretString("from-keyring")));
  auto token = resolver_.resolve_gateway_auth_token(config, prompt, terminal, cheap_options(clock_));
  ASSERT_TRUE(token) << token.error().joined();
  // The new vault holds no token yet, so the lookup goes on to the keyring.
  EXPECT_EQ(*token, "from-keyring");
  EXPECT_EQ(prompt.asked, (std::vector<std::string>{
                              "Create master password for credentials vault",
                              "Create master password for credentials vault", "Confirm master password",
                              "Create master password for credentials vault", "Confirm master password"}));
  const std::string shown = terminal.str();
  EXPECT_NE(shown.find("Passwords do not match\n"), std::string::npos);
  EXPECT_NE(shown.find(fmt::format("Vault initialized at \"{}\"\n", path.string())), std::string::npos);
  const auto at = shown.find("Recovery code: ");
  ASSERT_NE(at, std::string::npos);
  // The label "Recovery code: " is 15 characters long, and the code after it takes 39.
  const std::string code = shown.substr(at + 15, 39);
  EXPECT_NE(shown.find("will not be shown again"), std::string::npos);
  // A second vault object on the same file proves that the printed code opens what was written to
  // disk, and puts a token there for the lookups below.
  credentials::Vault check(path, cheap_options(clock_));
  ASSERT_TRUE(check.unlock_with_recovery_code(code));
  ASSERT_TRUE(check.set_scoped(Scope::global(), "quorvessan_world.gateway.auth_token", "from-vault"));

  ScriptedPrompt unlock({"secret pw"});
  // The keyring still holds "from-keyring": with this backend the vault's token comes first.
  EXPECT_EQ(*resolver_.resolve_gateway_auth_token(config, unlock, terminal, cheap_options(clock_)),
            "from-vault");
  EXPECT_EQ(unlock.asked, std::vector<std::string>{"Vault master password"});

  ScriptedPrompt wrong({"nope"});
  // One wrong password ends the call. A second prompt would find the script empty and give the
  // message of the closed terminal instead.
  EXPECT_EQ(
      resolver_.resolve_gateway_auth_token(config, wrong, terminal, cheap_options(clock_)).error().message(),
      "decryption failed (wrong password, or the data was modified)");
  ScriptedPrompt closed({});
  auto failed = resolver_.resolve_gateway_auth_token(config, closed, terminal, cheap_options(clock_));
  ASSERT_FALSE(failed);
  // The outer message names the prompt that failed; the script's own "input closed" is not what
  // message() returns.
  EXPECT_EQ(failed.error().message(), "vault master password");

  // The keyring backend falls back to an existing vault, and a failed fall-back answers nothing.
  config.credentials_backend = "keyring";
  auto empty_keyring = std::make_shared<MemoryKeyringStore>(std::make_shared<MemoryKeyringBackend>());
  // Its keyring is a new, empty one, so the token can only come from the vault file.
  CredentialResolver fallback(empty_keyring, cell_);
  ScriptedPrompt again({"secret pw"});
  EXPECT_EQ(*fallback.resolve_gateway_auth_token(config, again, terminal, cheap_options(clock_)),
            "from-vault");
  ScriptedPrompt bad({"bad"});
  // The same kind of wrong password was an error with the vault backend; as a mere fall-back it
  // leaves the gateway without a token.
  EXPECT_EQ(*fallback.resolve_gateway_auth_token(config, bad, terminal, cheap_options(clock_)), std::nullopt);
}

}  // namespace
}  // namespace qv::gateway
