/*
 * Chooses where the gateway's secrets are kept from the configured backend, and gives a vault the
 * same interface as the other stores. choose_secret_store returns the store with a description
 * and, where it cannot work yet, a warning; one store is then shared process-wide behind a mutex.
 * The vault-backed store holds no vault of its own: it asks its source on each operation, so
 * locking or unlocking takes effect at the next call. Entry names are translated on the way in and
 * back when listed.
 */
#include "gateway/src/vault/secret_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/json/utf8.hpp"
#include "common/text.hpp"
#include "credentials/file_store.hpp"
#include "credentials/scope.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/vault_manager.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;

namespace {

// vault_name strips this prefix and store_key puts it back. It must match what
// credentials::llm_api_key_entry builds, or saved model keys would keep their long names in the
// vault.
constexpr std::string_view kModelKeyPrefix = "llm.api_key.";

// Read from the environment on each call. Unset, non-UTF-8 and blank values all count as no
// principal, and " ops " gives "ops".
std::optional<std::string> agent_vault_principal() {
  const char* raw = std::getenv(std::string(kAgentVaultPrincipalVariable).c_str());
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  std::string principal(trim_ascii(raw));
  if (principal.empty()) return std::nullopt;
  return principal;
}

std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared slot itself, so callers must hold installed_mutex while they
// use it.
std::shared_ptr<credentials::KeyringStore>& installed() {
  static std::shared_ptr<credentials::KeyringStore> store;
  return store;
}

}  // namespace

// Also serves as a marker: CredentialResolver::llm_key_locked_in_vault searches error text for
// this whole sentence to recognise a locked vault.
const std::string_view kVaultLockedAdvice =
    "the vault that keeps the gateway's secrets (`backend = \"vault\"`) is locked: unlock the vault first "
    "(the "
    "dashboard's Vault page), then try again";
const std::string_view kNoAgentVaultAdvice =
    "no vault keeps the gateway's secrets: `backend = \"vault\"` uses the vault of the account that "
    "QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL names, and it is not set; set it and unlock that vault, or set "
    "`backend = \"auto\"` in the [credentials] table";

fs::path file_store_folder(const fs::path& home) {
  return home / ".quorvessan-world" / "secrets";
}

// Gives a path only; the file need not exist. The VaultManager is built just to turn the principal
// into a file name, so the naming rule stays in one place.
std::optional<fs::path> agent_vault_file(const fs::path& home) {
  auto principal = agent_vault_principal();
  if (!principal) return std::nullopt;
  return VaultManager(home / ".quorvessan-world" / "vaults").path_for(*principal);
}

// Without a principal it falls back to a fixed file name, so callers get a path either way.
fs::path gateway_vault_file(const fs::path& home) {
  if (auto own = agent_vault_file(home)) return *own;
  return home / ".quorvessan-world" / "vaults" / "gateway_vault.json";
}

// The source is kept and called by each operation, so it must be callable for as long as the store
// lives.
VaultSecretStore::VaultSecretStore(Source source)
    : KeyringStore(std::string(credentials::kKeyringService)), source_(std::move(source)) {}

// Model keys are kept under the bare variable name, which is what the resolver looks up in the
// vault: "llm.api_key.KEY_A" becomes "KEY_A". Other names pass unchanged, as does the prefix
// alone, which would otherwise leave an empty name.
std::string VaultSecretStore::vault_name(std::string_view key) {
  if (key.starts_with(kModelKeyPrefix) && key.size() > kModelKeyPrefix.size()) {
    return std::string(key.substr(kModelKeyPrefix.size()));
  }
  return std::string(key);
}

// Tells the two kinds apart by the dot: "KEY_A" becomes "llm.api_key.KEY_A", while "a.b" stays as
// it is. This relies on variable names having no dot and other entries having one.
std::string VaultSecretStore::store_key(std::string_view vault_name) {
  if (vault_name.find('.') == std::string_view::npos)
    return std::string(kModelKeyPrefix) + std::string(vault_name);
  return std::string(vault_name);
}

Result<credentials::SecretString> VaultSecretStore::get(std::string_view key) const {
  auto vault = source_();
  // The source's error is passed on unchanged, so its advice text reaches the user and the check
  // for a locked vault.
  if (!vault) return tl::unexpected(std::move(vault.error()));
  auto value = (*vault)->get(vault_name(key));
  if (!value) return tl::unexpected(std::move(value.error()));
  credentials::SecretString out(std::move(*value));
  return out;
}

Status VaultSecretStore::set(std::string_view key, const credentials::SecretString& value) {
  auto vault = source_();
  if (!vault) return tl::unexpected(std::move(vault.error()));
  // Writes to the global scope, where the resolver's global step finds the key under its variable
  // name.
  return (*vault)->set_scoped(credentials::Scope::global(), vault_name(key), value.view());
}

Status VaultSecretStore::remove(std::string_view key) {
  auto vault = source_();
  if (!vault) return tl::unexpected(std::move(vault.error()));
  return (*vault)->delete_scoped(credentials::Scope::global(), vault_name(key));
}

// A locked vault gives an error here, not an empty list; llm_key_locked_in_vault depends on that
// difference.
Result<std::vector<std::string>> VaultSecretStore::keys() const {
  auto vault = source_();
  if (!vault) return tl::unexpected(std::move(vault.error()));
  auto names = (*vault)->list_scoped_keys(credentials::Scope::global());
  if (!names) return tl::unexpected(std::move(names.error()));
  std::vector<std::string> out;
  for (const auto& name : *names) out.push_back(store_key(name));
  // Sorted after the names are translated, because the prefix changes the order: "A_KEY" sorts
  // before "a.b", but "llm.api_key.A_KEY" sorts after it.
  std::sort(out.begin(), out.end());
  return out;
}

VaultSecretStore::Source agent_vault_source(std::shared_ptr<AgentVaultCell> cell) {
  return [cell = std::move(cell)]() -> Result<std::shared_ptr<credentials::Vault>> {
    // Tested first, because unlocked() answers null both for an empty cell and for a locked vault,
    // and the two need different advice. The lambda shares ownership of the cell and checks it
    // afresh on each call.
    if (!cell->registered()) return fail(std::string(kNoAgentVaultAdvice));
    auto vault = cell->unlocked();
    if (!vault) return fail(std::string(kVaultLockedAdvice));
    return vault;
  };
}

// Nothing is probed until the returned function is called, and the timeout is handed to that
// probe.
SecretServiceProbe default_secret_service_probe() {
  return [] { return credentials::probe_secret_service(kSecretServiceProbeTimeout); };
}

Result<SecretStoreChoice> choose_secret_store(const config::AppConfig& config, const fs::path& home,
                                              VaultSecretStore::Source vault,
                                              const SecretServiceProbe& probe) {
  const std::string& backend = config.credentials_backend;
  // Built only by the branches that need it, so an unknown home folder does not stop the keyring
  // or vault backends.
  auto file_store = [&]() -> Result<std::shared_ptr<credentials::FileSecretStore>> {
    if (home.empty())
      return fail("the encrypted file store lives in the home folder, and no home folder is known");
    return std::make_shared<credentials::FileSecretStore>(file_store_folder(home));
  };
  if (backend == "keyring") {
    std::string description = "the Secret Service keyring (backend = \"keyring\")";
    std::string warning;
    // The probe changes only the texts. The keyring store is returned even when the service is
    // silent, so it can be used once the service answers.
    if (auto answers = probe(); !answers) {
      description +=
          fmt::format("; it does not answer now ({}), so no secret can be saved or read until it does",
                      answers.error().message());
      // Typically a home upgraded from when the template said "keyring", now on a server without a
      // desktop session.
      warning = fmt::format(
          "the Secret Service keyring that `backend = \"keyring\"` names does not answer ({}): no secret can "
          "be "
          "saved or read. Without a desktop session, set `backend = \"auto\"` in the [credentials] table (it "
          "keeps them in the encrypted file store {})",
          answers.error().message(),
          home.empty() ? std::string("of the data folder") : file_store_folder(home).string());
    }
    return SecretStoreChoice{std::make_shared<credentials::SecretServiceStore>(), std::move(description),
                             std::move(warning)};
  }
  if (backend == "file") {
    auto file = file_store();
    if (!file) return tl::unexpected(std::move(file.error()));
    return SecretStoreChoice{*file, fmt::format("the encrypted file store in {} (backend = \"file\")",
                                                (*file)->folder().string())};
  }
  if (backend == "vault") {
    // A missing principal does not fail the choice: the store is still returned, with a warning,
    // and whether an operation succeeds is up to the source.
    const auto principal = agent_vault_principal();
    std::string description =
        principal
            ? fmt::format("the vault of principal {} (backend = \"vault\"), while it is unlocked", *principal)
            : fmt::format(
                  "the vault (backend = \"vault\"), but {} is not set: no secret can be saved or read",
                  kAgentVaultPrincipalVariable);
    std::string warning =
        principal ? std::string()
                  : fmt::format(
                        "`backend = \"vault\"` uses the vault of the account {} names, and it is not set: no "
                        "secret can be saved or read. Set it, or set `backend = \"auto\"` in the "
                        "[credentials] table",
                        kAgentVaultPrincipalVariable);
    return SecretStoreChoice{std::make_shared<VaultSecretStore>(std::move(vault)), std::move(description),
                             std::move(warning)};
  }
  if (backend == "auto") {
    auto file = file_store();
    // Comes before the probe: once the file store holds secrets it stays the choice, even if a
    // Secret Service starts answering later, so the saved secrets do not drop out of sight.
    if (file && (*file)->in_use()) {
      return SecretStoreChoice{
          *file, fmt::format("the encrypted file store in {} (backend = \"auto\": it holds this "
                             "gateway's secrets)",
                             (*file)->folder().string())};
    }
    auto answers = probe();
    if (answers) {
      return SecretStoreChoice{std::make_shared<credentials::SecretServiceStore>(),
                               "the Secret Service keyring (backend = \"auto\": a Secret Service answers)"};
    }
    // Reached when no service answers and no home folder is known. The error carries both reasons.
    if (!file) return tl::unexpected(std::move(file.error()).context(answers.error().message()));
    return SecretStoreChoice{*file, fmt::format("the encrypted file store in {} (backend = \"auto\": {})",
                                                (*file)->folder().string(), answers.error().message())};
  }
  return fail("credentials.backend is `{}`; it must be one of \"auto\", \"keyring\", \"file\" or \"vault\"",
              backend);
}

// Creates a Secret Service store if nothing was installed before the first call. The returned
// pointer keeps that store alive even if another is installed later.
std::shared_ptr<credentials::KeyringStore> process_secret_store() {
  std::lock_guard guard(installed_mutex());
  if (!installed()) installed() = std::make_shared<credentials::SecretServiceStore>();
  return installed();
}

// Affects later calls of process_secret_store only; whoever already holds the earlier store goes
// on using it.
void install_process_secret_store(std::shared_ptr<credentials::KeyringStore> store) {
  std::lock_guard guard(installed_mutex());
  installed() = std::move(store);
}

}  // namespace qv::gateway
