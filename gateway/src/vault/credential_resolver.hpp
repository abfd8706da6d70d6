#pragma once
// The one place where the gateway finds a secret it needs to talk to the outside: a model provider's
// API key (optionally for an entity), an entity connection's secret and the gateway's own token. It
// looks through the environment, the agent vault and the configured credential store
// (gateway/src/vault/secret_store.hpp) in a fixed order, and never fails for a missing secret: it
// answers nothing and moves on.

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "credentials/keyring.hpp"
#include "credentials/secret.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/vault/vault_manager.hpp"

namespace qv::gateway {

// Key variables of providers that need no key; they get this placeholder.
inline constexpr std::string_view kKeylessPlaceholder = "dummy";
bool is_keyless_key_variable(std::string_view name);

// The vault whose unlocked contents agent runs may use: set at most once per cell, then fixed.
class AgentVaultCell {
 public:
  // Keeps the first registration; later calls change nothing.
  void register_vault(std::shared_ptr<VaultManager> manager, std::string principal);
  // The registered principal's vault when it is unlocked and not idle (restarting its idle clock).
  std::shared_ptr<credentials::Vault> unlocked() const;
  bool registered() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<VaultManager> manager_;
  std::string principal_;
};

// The process-wide cell, and its set-once registration.
const std::shared_ptr<AgentVaultCell>& process_agent_vault();
void register_agent_vault(std::shared_ptr<VaultManager> manager, std::string principal);

// Asks for a password at a terminal without echoing it.
class PasswordPrompt {
 public:
  virtual ~PasswordPrompt() = default;
  virtual Result<credentials::SecretString> read_hidden(std::string_view prompt) = 0;
};
// Reads from the controlling terminal with echo off; fails when there is none.
std::unique_ptr<PasswordPrompt> terminal_password_prompt();

// What to do about a model key kept in a locked vault, in words that work without a terminal.
extern const std::string_view kLockedVaultKeyAdvice;

// Where earlier onboarding wizards stored the model key.
inline constexpr std::string_view kWizardKeyEntry = "quorvessan_world.llm.api_key";

class CredentialResolver final : public config::KeyAvailability {
 public:
  // `store` is the configured credential store (service "quorvessan-world").
  CredentialResolver(std::shared_ptr<credentials::KeyringStore> store,
                     std::shared_ptr<AgentVaultCell> agent_vault = process_agent_vault());

  // First non-blank of: the agent vault's entity scope, the environment variable, the agent vault's
  // global scope, the store's entry "llm.api_key.<name>"; else "". Keyless names give "dummy".
  std::string resolve_llm_api_key_for_entity(std::string_view key_variable,
                                             std::optional<std::string_view> entity_id = std::nullopt) const;
  // Keyless, a non-blank environment variable, or a non-blank store entry. The agent vault is not asked.
  bool llm_secret_configured(std::string_view key_variable) const override;
  // Whether the key of `key_variable` can only be in the vault that keeps the gateway's secrets
  // (`backend = "vault"`) and that vault is locked, so that a model call now would go without it: no
  // other source has it. Never for keyless names or another store.
  bool llm_key_locked_in_vault(std::string_view key_variable) const;
  // The store's entry of the key variable (historical name: the store was the keychain alone).
  std::optional<std::string> read_llm_keyring_secret(std::string_view key_variable) const;
  // The agent vault's global secret of that name, when the vault is unlocked; keyless names give none.
  std::optional<std::string> read_llm_vault_secret(std::string_view key_variable) const;
  std::optional<std::string> read_entity_connection_secret(std::string_view connection_key) const;
  // Stores the trimmed key in the configured store and answers the store's name ("keyring", "file",
  // "vault"). Nothing is written anywhere else: a store that cannot take it (the vault locked, no
  // Secret Service, a refused key file) fails with its reason and what to do.
  Result<std::string> store_llm_api_key(std::string_view key_variable, std::string_view key) const;
  // The onboarding wizard once kept the model key it was given under kWizardKeyEntry, for whatever
  // provider it set up, where no lookup reads. Moved to the entry of `key_variable` (the configured
  // default provider's variable) unless that entry already holds a key, then removed. Answers
  // whether a key was moved.
  Result<bool> adopt_wizard_key(std::string_view key_variable) const;
  // Why a key saved in the store would not be the key model calls send: the unlocked agent vault holds
  // a global secret of that name, which lookups read first. None when the store is that vault, or
  // while the vault is locked (its contents cannot be known then).
  std::optional<std::string> vault_copy_in_the_way(std::string_view key_variable) const;
  // The configured store's name, for answers that say where a secret is kept.
  std::string_view store_name() const { return store_->backend_name(); }

  // GATEWAY_AUTH_TOKEN, else the vault at `vault_path` for the vault backend (falling back to the
  // store), else the store (falling back to an existing vault at `vault_path`). Fails only when the
  // configured vault cannot be prepared.
  Result<std::optional<std::string>> resolve_gateway_auth_token(
      const config::AppConfig& config, PasswordPrompt& prompt, std::ostream& terminal,
      const credentials::VaultOptions& vault_options = {}) const;

 private:
  std::shared_ptr<credentials::KeyringStore> store_;
  std::shared_ptr<AgentVaultCell> agent_vault_;
};

// Opens the vault at `path`, creating it when nothing is there (asking twice for the new master
// password until both entries match and are not empty). A new vault's recovery code is shown once on
// `terminal` with the instruction to keep it, since nothing else will ever show it again.
Result<std::unique_ptr<credentials::Vault>> ensure_vault_ready(const std::filesystem::path& path,
                                                               PasswordPrompt& prompt, std::ostream& terminal,
                                                               const credentials::VaultOptions& options = {});

}  // namespace qv::gateway
