#pragma once
// The one credential store of the process: where the gateway's secrets (model keys, connection
// secrets and device codes, webhook secrets, the gateway token, the database password) are kept, as
// `[credentials] backend` chooses:
//   "auto" (the default)  the file store when it already holds secrets; else the Secret Service when
//                         one answers with an unlocked keyring; else the file store
//   "keyring"             the Secret Service, and nothing else
//   "file"                the encrypted file store of the data folder (credentials/file_store.hpp)
//   "vault"               the vault of the account QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL names, while
//                         it is unlocked
// Every reader and writer goes through the one store start-up installs, so a secret replaced is the
// secret read: no second copy elsewhere comes back.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "credentials/keyring.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/config/app_config.hpp"

namespace qv::gateway {

class AgentVaultCell;

// How long each D-Bus call of the start-up probe may take.
inline constexpr std::chrono::milliseconds kSecretServiceProbeTimeout{1500};
inline constexpr std::string_view kAgentVaultPrincipalVariable = "QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL";

// The file store's folder: <home>/.quorvessan-world/secrets (outside the database, which is all a
// backup uploads).
std::filesystem::path file_store_folder(const std::filesystem::path& home);
// The vault file of the principal QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL names, under
// <home>/.quorvessan-world/vaults (as the vault API names it); none while the variable is unset or blank.
std::optional<std::filesystem::path> agent_vault_file(const std::filesystem::path& home);
// The vault file the wizard makes for backend "vault": the principal's own (agent_vault_file) while
// QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL is set, so one vault serves the token and the store; else
// <home>/.quorvessan-world/vaults/gateway_vault.json, a name no principal's file takes (a principal
// holding '_' gets a hash suffix). Never <home>/.quorvessan-world/vault, the workspaces' mirror.
std::filesystem::path gateway_vault_file(const std::filesystem::path& home);

// The vault as a key-value store: each key is a secret of the vault's global scope, a model key
// ("llm.api_key.<VAR>") under the variable's own name, as the vault's other users (agent runs'
// environments, the key lookup) read it. Every call asks `source` for the unlocked vault; its
// error (locked, none chosen) is the call's, so a locked vault refuses a write instead of letting it
// land elsewhere.
class VaultSecretStore final : public credentials::KeyringStore {
 public:
  using Source = std::function<Result<std::shared_ptr<credentials::Vault>>()>;
  explicit VaultSecretStore(Source source);

  // The vault's name for a store key, and back (a name without a dot is a model key variable).
  static std::string vault_name(std::string_view key);
  static std::string store_key(std::string_view vault_name);

  Result<credentials::SecretString> get(std::string_view key) const override;
  Status set(std::string_view key, const credentials::SecretString& value) override;
  Status remove(std::string_view key) override;
  Result<std::vector<std::string>> keys() const override;
  std::string_view backend_name() const override { return "vault"; }

 private:
  Source source_;
};

// The words of a vault that cannot take or give a secret now.
extern const std::string_view kVaultLockedAdvice;
extern const std::string_view kNoAgentVaultAdvice;

// The agent vault of `cell` while it is unlocked; the advice above otherwise.
VaultSecretStore::Source agent_vault_source(std::shared_ptr<AgentVaultCell> cell);

// Whether a Secret Service answers (credentials::probe_secret_service with the timeout above).
using SecretServiceProbe = std::function<Status()>;
SecretServiceProbe default_secret_service_probe();

struct SecretStoreChoice {
  std::shared_ptr<credentials::KeyringStore> store;
  // For the start-up log: the store, where it is, and why "auto" took it. Never a secret.
  std::string description;
  // Non-empty when the store cannot keep a secret as things stand (a keyring that does not answer, a
  // vault nobody names): why, and the setting that fixes it, for a warning at start-up.
  std::string warning{};
};

// The store `config.credentials_backend` names, for a process whose home folder is `home`; `vault`
// serves backend "vault". An unknown backend is refused with the values it may take.
Result<SecretStoreChoice> choose_secret_store(
    const config::AppConfig& config, const std::filesystem::path& home, VaultSecretStore::Source vault,
    const SecretServiceProbe& probe = default_secret_service_probe());

// The store installed by start-up (once, before anything reads a secret); the Secret Service store
// before that, which only tests that assemble no gateway see.
std::shared_ptr<credentials::KeyringStore> process_secret_store();
void install_process_secret_store(std::shared_ptr<credentials::KeyringStore> store);

}  // namespace qv::gateway
