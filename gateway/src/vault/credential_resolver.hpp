#pragma once
// The one place where the gateway finds a secret it needs to talk to the outside: a model provider's
// API key (optionally for an entity), an entity connection's secret and the gateway's own token. It
// looks through the environment, the keychain store and the encrypted vault in a fixed order, and
// never fails for a missing secret: it answers nothing and moves on.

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

class CredentialResolver final : public config::KeyAvailability {
 public:
  // `keyring` is the keychain store (service "quorvessan-world"); `errors` receives what the person
  // at the terminal must see (the new vault's recovery code).
  CredentialResolver(std::shared_ptr<credentials::KeyringStore> keyring,
                     std::shared_ptr<AgentVaultCell> agent_vault = process_agent_vault());

  // First non-blank of: the agent vault's entity scope, the environment variable, the agent vault's
  // global scope, the keychain entry "llm.api_key.<name>"; else "". Keyless names give "dummy".
  std::string resolve_llm_api_key_for_entity(std::string_view key_variable,
                                             std::optional<std::string_view> entity_id = std::nullopt) const;
  // Keyless, a non-blank environment variable, or a non-blank keychain entry. The vault is not asked.
  bool llm_secret_configured(std::string_view key_variable) const override;
  std::optional<std::string> read_llm_keyring_secret(std::string_view key_variable) const;
  // The agent vault's global secret of that name, when the vault is unlocked; keyless names give none.
  std::optional<std::string> read_llm_vault_secret(std::string_view key_variable) const;
  std::optional<std::string> read_entity_connection_secret(std::string_view connection_key) const;
  // Where `store_llm_api_key` put a key.
  enum class KeyStore { Keyring, Vault };
  // Stores the trimmed key: in the keychain for the keyring backend; for the vault backend in the
  // agent vault when it is unlocked, else in the keychain (with a warning), and says which.
  Result<KeyStore> store_llm_api_key(const config::AppConfig& config, std::string_view key_variable,
                                     std::string_view key) const;

  // GATEWAY_AUTH_TOKEN, else the configured backend with the other as fall-back. Fails only when the
  // configured vault cannot be prepared.
  Result<std::optional<std::string>> resolve_gateway_auth_token(const config::AppConfig& config,
                                                                PasswordPrompt& prompt, std::ostream& terminal,
                                                                const credentials::VaultOptions& vault_options = {}) const;

 private:
  std::shared_ptr<credentials::KeyringStore> keyring_;
  std::shared_ptr<AgentVaultCell> agent_vault_;
};

// Opens the vault at `path`, creating it when nothing is there (asking twice for the new master
// password until both entries match and are not empty). A new vault's recovery code is shown once on
// `terminal` with the instruction to keep it, since nothing else will ever show it again.
Result<std::unique_ptr<credentials::Vault>> ensure_vault_ready(const std::filesystem::path& path, PasswordPrompt& prompt,
                                                               std::ostream& terminal,
                                                               const credentials::VaultOptions& options = {});

}  // namespace qv::gateway
