/*
 * Finds the secrets the gateway uses by trying sources in a fixed order and taking the first
 * usable value. For model keys, a source that fails counts as one that holds nothing, so the
 * search goes on to the next. The unlocked vault comes from a mutex-guarded cell that keeps its
 * first registration, so lookups made before that registration see no vault. Saving a key goes to
 * the configured store alone. The gateway's own token takes a separate path that may prompt for a
 * master password, and ensure_vault_ready may create a vault on the way.
 */
#include "gateway/src/vault/credential_resolver.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "common/json/utf8.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "credentials/scope.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/vault/vault_manager.hpp"

namespace qv::gateway {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = qv::logger("quorvessan_world::credentials");
  return logger;
}

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// The result is a view into the argument and must not outlive it. For " \tkey\n" the first kept
// character is at 2 and the last at 4, so the length is 4 - 2 + 1 = 3. Text of whitespace alone
// returns early, because substr would throw on npos.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

// The variable's value; unset and non-UTF-8 values count as unset.
std::optional<std::string> env(std::string_view name) {
  // A string_view need not end in a null character, so the name is copied before getenv reads it.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Folds a failed read and a blank value into "none", so callers can simply go on to their next
// source. A value that passes keeps its surrounding whitespace.
std::optional<std::string> non_blank(Result<std::string> r) {
  if (!r || blank(*r)) return std::nullopt;
  return std::move(*r);
}

// Drops the store's error, so an absent entry and an unreadable store look the same here. Callers
// that must tell them apart ask the store directly.
std::optional<std::string> keyring_get(const credentials::KeyringStore& store, const std::string& entry) {
  auto v = store.get(entry);
  if (!v) return std::nullopt;
  return v->expose_copy();
}

}  // namespace

// Ties the "15 minutes" in the text to the constant: changing the limit stops the build until the
// advice is edited too.
static_assert(kVaultIdleLimit == std::chrono::minutes(15), "the advice below names the idle limit");
const std::string_view kLockedVaultKeyAdvice =
    "the vault is locked at every restart of the gateway and after 15 minutes without use, until someone "
    "unlocks it: unlock it on the dashboard's Vault page (or POST /api/vault/unlock) signed in as the "
    "account "
    "QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL names, or keep the key in the file store instead (`backend = "
    "\"file\"` "
    "under [credentials], then `printf %s \"$KEY\" | quorvessan-world credentials set llm.api_key.<VARIABLE> "
    "-`)";

namespace {

// Whether the store answers that it holds no such entry (rather than failing to be asked).
bool entry_absent(const credentials::KeyringStore& store, const std::string& entry) {
  // A listing that fails gives false, just like a listed entry, so the caller still logs the
  // store's error.
  auto keys = store.keys();
  return keys && std::find(keys->begin(), keys->end(), entry) == keys->end();
}

// Runs `read` on a vault prepared at `path`; the vault (and its keys) go when this returns.
Result<std::string> read_from_prepared_vault(const std::filesystem::path& path, PasswordPrompt& prompt,
                                             std::ostream& terminal,
                                             const credentials::VaultOptions& options) {
  auto vault = ensure_vault_ready(path, prompt, terminal, options);
  if (!vault) return fail(std::move(vault.error()));
  return (*vault)->get(credentials::kGatewayTokenEntry);
}

}  // namespace

// An empty name counts as keyless, so a provider without a key variable gets the placeholder. The
// comparison is exact, case included.
bool is_keyless_key_variable(std::string_view name) {
  return name.empty() || name == "CODEX_CLI" || name == "OLLAMA_API_KEY" || name == "CLAUDE_CODE_CLI";
}

void AgentVaultCell::register_vault(std::shared_ptr<VaultManager> manager, std::string principal) {
  std::lock_guard guard(mutex_);
  // A non-null manager is the only mark of a registration, and manager and principal are set
  // together under the lock, so readers never see one without the other.
  if (manager_) return;
  manager_ = std::move(manager);
  principal_ = std::move(principal);
}

std::shared_ptr<credentials::Vault> AgentVaultCell::unlocked() const {
  std::shared_ptr<VaultManager> manager;
  std::string principal;
  {
    // The lock covers only the two copies. The manager is asked after it is released, so its work
    // does not hold up other users of the cell, and the copied pointer keeps it alive meanwhile.
    std::lock_guard guard(mutex_);
    if (!manager_) return nullptr;
    manager = manager_;
    principal = principal_;
  }
  return manager->unlocked(principal);
}

// True even while the vault is locked. agent_vault_source relies on that difference to choose
// between its two error texts.
bool AgentVaultCell::registered() const {
  std::lock_guard guard(mutex_);
  return manager_ != nullptr;
}

const std::shared_ptr<AgentVaultCell>& process_agent_vault() {
  static const auto cell = std::make_shared<AgentVaultCell>();
  return cell;
}

void register_agent_vault(std::shared_ptr<VaultManager> manager, std::string principal) {
  process_agent_vault()->register_vault(std::move(manager), std::move(principal));
}

// The methods dereference both pointers directly, so callers must pass non-null ones. The store is
// fixed here: installing another process-wide store later does not change an existing resolver.
CredentialResolver::CredentialResolver(std::shared_ptr<credentials::KeyringStore> store,
                                       std::shared_ptr<AgentVaultCell> agent_vault)
    : store_(std::move(store)), agent_vault_(std::move(agent_vault)) {}

std::string CredentialResolver::resolve_llm_api_key_for_entity(
    std::string_view key_variable, std::optional<std::string_view> entity_id) const {
  if (is_keyless_key_variable(key_variable)) return std::string(kKeylessPlaceholder);
  // The entity's own key comes before the environment, so it can override a key set for the whole
  // process. An id that gives no valid scope just skips this step.
  if (entity_id) {
    if (auto scope = credentials::Scope::entity(*entity_id)) {
      if (auto vault = agent_vault_->unlocked()) {
        if (auto v = non_blank(vault->get_scoped(*scope, key_variable))) return *v;
      }
    }
  }
  // Blank counts as absent at each step: with the variable set to "  " and "k1" in the vault's
  // global scope, the answer is "k1". Only the test trims; the value is returned as it stands.
  if (auto v = env(key_variable); v && !blank(*v)) return *v;
  if (auto vault = agent_vault_->unlocked()) {
    if (auto v = non_blank(vault->resolve(credentials::Scope::global(), key_variable))) return *v;
  }
  if (auto v = read_llm_keyring_secret(key_variable); v && !blank(*v)) return *v;
  return {};
}

std::optional<std::string> CredentialResolver::vault_copy_in_the_way(std::string_view key_variable) const {
  if (store_->backend_name() == "vault" || is_keyless_key_variable(key_variable)) return std::nullopt;
  auto vault = agent_vault_->unlocked();
  // The same global lookup that resolve_llm_api_key_for_entity makes, so the message speaks of the
  // value that lookup would find. A blank vault entry does not get in the way.
  if (!vault || !non_blank(vault->resolve(credentials::Scope::global(), key_variable))) return std::nullopt;
  return fmt::format(
      "the unlocked vault holds its own {0}, which model calls use before the copy in the {1} store: change "
      "or "
      "remove {0} on the Vault page instead",
      key_variable, store_->backend_name());
}

bool CredentialResolver::llm_secret_configured(std::string_view key_variable) const {
  if (is_keyless_key_variable(key_variable)) return true;
  if (auto v = env(key_variable); v && !blank(*v)) return true;
  auto stored = keyring_get(*store_, credentials::llm_api_key_entry(key_variable));
  return stored && !blank(*stored);
}

bool CredentialResolver::llm_key_locked_in_vault(std::string_view key_variable) const {
  if (is_keyless_key_variable(key_variable) || store_->backend_name() != "vault") return false;
  // A key found in any source settles the question, so the checks below run only when a model call
  // would go without one.
  if (!resolve_llm_api_key_for_entity(key_variable).empty()) return false;
  // A vault never made holds nothing: that key is missing, not locked away.
  const auto home = config::home_folder();
  const auto file = home ? agent_vault_file(*home) : std::optional<std::filesystem::path>();
  std::error_code ec;
  if (!file || !std::filesystem::exists(*file, ec)) return false;
  // The names are listed only for the error this may give. A successful listing means the vault is
  // open and the key is simply missing. A failure counts as locked only if its text contains
  // kVaultLockedAdvice, so that wording must reach this point unchanged.
  auto names = store_->keys();
  return !names && names.error().joined().find(kVaultLockedAdvice) != std::string::npos;
}

// Returns a blank entry as it is; resolve_llm_api_key_for_entity does its own blank test on the
// result.
std::optional<std::string> CredentialResolver::read_llm_keyring_secret(std::string_view key_variable) const {
  if (is_keyless_key_variable(key_variable)) return std::nullopt;
  return keyring_get(*store_, credentials::llm_api_key_entry(key_variable));
}

std::optional<std::string> CredentialResolver::read_entity_connection_secret(
    std::string_view connection_key) const {
  return keyring_get(*store_, credentials::entity_connection_entry(connection_key));
}

std::optional<std::string> CredentialResolver::read_llm_vault_secret(std::string_view key_variable) const {
  if (is_keyless_key_variable(key_variable)) return std::nullopt;
  auto vault = agent_vault_->unlocked();
  if (!vault) return std::nullopt;
  // Blank secrets count as none here, unlike in read_llm_keyring_secret.
  return non_blank(vault->get(key_variable));
}

Result<std::string> CredentialResolver::store_llm_api_key(std::string_view key_variable,
                                                          std::string_view key) const {
  if (is_keyless_key_variable(key_variable))
    return fail("This provider is keyless; API key storage does not apply");
  // Checked before trimming for storage, so an empty secret never replaces a stored key. A pasted
  // " k1\n" is saved as "k1".
  if (blank(key)) return fail("API key must not be empty");
  // One copy only: a key that could not be written where lookups read it is refused, never parked in
  // another store from which an older copy would come back.
  if (auto stored =
          store_->set(credentials::llm_api_key_entry(key_variable), credentials::SecretString(trim(key)));
      !stored) {
    return fail(std::move(stored.error()));
  }
  return std::string(store_->backend_name());
}

Result<bool> CredentialResolver::adopt_wizard_key(std::string_view key_variable) const {
  // The keyless test catches only the empty name, so a name made of spaces is turned away
  // separately, before it could become part of an entry name.
  if (is_keyless_key_variable(key_variable) || trim(key_variable).empty()) return false;
  auto old = keyring_get(*store_, std::string(kWizardKeyEntry));
  if (!old) return false;
  // llm_secret_configured also counts a non-blank environment variable. In that case, or when the
  // old value is blank, nothing is copied and the old entry is only removed.
  if (!blank(*old) && !llm_secret_configured(key_variable)) {
    // Written before the old entry is removed: if this fails, the function returns with the old
    // key still in place and a later call can try again.
    if (auto moved =
            store_->set(credentials::llm_api_key_entry(key_variable), credentials::SecretString(trim(*old)));
        !moved) {
      return fail(std::move(moved.error()));
    }
  }
  // One copy only: the old entry is read by nothing.
  if (auto removed = store_->remove(kWizardKeyEntry); !removed) return fail(std::move(removed.error()));
  // True means that the old entry was found and removed, whether or not its value was copied.
  return true;
}

Result<std::optional<std::string>> CredentialResolver::resolve_gateway_auth_token(
    const config::AppConfig& config, PasswordPrompt& prompt, std::ostream& terminal,
    const credentials::VaultOptions& vault_options) const {
  // Trimmed, since a token from the environment often carries a stray newline. Tokens from the
  // stores below are returned as stored.
  if (auto v = env("GATEWAY_AUTH_TOKEN"); v && !blank(*v)) return std::string(trim(*v));
  const std::string& backend = config.credentials_backend;
  const std::string entry(credentials::kGatewayTokenEntry);
  if (backend == "vault") {
    if (!config.vault_path) {
      log()->warn(
          "credentials.backend is 'vault' but credentials.vault_path is not set: no vault is opened for the "
          "gateway token (set vault_path to the vault file that holds it, or GATEWAY_AUTH_TOKEN)");
      return std::optional<std::string>();
    }
    // Failing to open or create the configured vault is returned as an error. Once it is open, a
    // token that cannot be read is only logged, and the store is tried instead.
    auto vault = ensure_vault_ready(*config.vault_path, prompt, terminal, vault_options);
    if (!vault) return fail(std::move(vault.error()));
    auto token = (*vault)->get(entry);
    if (token) return std::optional<std::string>(std::move(*token));
    log()->warn("Could not read gateway auth token from vault: {}", token.error().joined());
    return keyring_get(*store_, entry);
  }
  if (backend == "keyring" || backend == "file" || backend == "auto") {
    auto token = store_->get(entry);
    if (token) return std::optional<std::string>(token->expose_copy());
    // No entry is the usual case (the token lives in its file); only a store that failed is worth a word.
    if (!entry_absent(*store_, entry)) {
      log()->warn("Could not read gateway auth token from the {} store: {}", store_->backend_name(),
                  token.error().joined());
    }
    std::error_code ec;
    // With nothing at the path the function ends here, before any password prompt. symlink_status
    // looks at the link itself, so a link whose target is gone still counts as present.
    if (!config.vault_path ||
        !std::filesystem::exists(std::filesystem::symlink_status(*config.vault_path, ec))) {
      return std::optional<std::string>();
    }
    // The vault is only a fallback in this branch, so its failure is logged and answered as "no
    // token" rather than returned as an error.
    auto from_vault = read_from_prepared_vault(*config.vault_path, prompt, terminal, vault_options);
    if (!from_vault) {
      log()->warn("Vault fallback also failed: {}", from_vault.error().joined());
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*from_vault));
  }
  log()->warn("Unknown credentials backend '{}'; gateway auth token not resolved", backend);
  return std::optional<std::string>();
}

Result<std::unique_ptr<credentials::Vault>> ensure_vault_ready(const std::filesystem::path& path,
                                                               PasswordPrompt& prompt, std::ostream& terminal,
                                                               const credentials::VaultOptions& options) {
  auto vault = std::make_unique<credentials::Vault>(path, options);
  auto ask = [&](std::string_view text) -> Result<credentials::SecretString> {
    return with_context(prompt.read_hidden(text), "vault master password");
  };
  if (vault->exists()) {
    // An existing vault gets one attempt: a wrong password returns the error from unlock, and
    // asking again is left to the caller.
    auto password = ask("Vault master password");
    if (!password) return fail(std::move(password.error()));
    if (auto unlocked = vault->unlock(password->view()); !unlocked) return fail(std::move(unlocked.error()));
    return vault;
  }
  credentials::SecretString password;
  // An empty entry starts the round again without a message, and a mismatch says so first. A
  // failing prompt returns from the function, so closed input cannot keep the loop going.
  while (true) {
    auto first = ask("Create master password for credentials vault");
    if (!first) return fail(std::move(first.error()));
    if (first->empty()) continue;
    auto second = ask("Confirm master password");
    if (!second) return fail(std::move(second.error()));
    if (second->empty()) continue;
    if (*first == *second) {
      password = std::move(*first);
      break;
    }
    terminal << "Passwords do not match\n";
  }
  auto code = vault->init(password.view());
  if (!code) return fail(std::move(code.error()));
  terminal << "Vault initialized at \"" << path.string() << "\"\n"
           << "Recovery code: " << *code << "\n"
           << "Write this recovery code down and keep it somewhere safe. It opens the vault if the master "
              "password is lost, and it will not be shown again.\n";
  // Pushes the recovery code out to the terminal now, since it is shown only once.
  terminal.flush();
  // The code was held in an ordinary string, so it is overwritten as soon as it has been printed.
  credentials::wipe_string(*code);
  return vault;
}

namespace {

// Keeps no state between calls: each one opens the terminal, restores its settings and closes it
// again.
class TerminalPasswordPrompt final : public PasswordPrompt {
 public:
  Result<credentials::SecretString> read_hidden(std::string_view prompt) override {
    // Opens the controlling terminal rather than standard input, so a password can still be typed
    // when input is piped.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("no terminal to ask for a password on");
    std::string text = std::string(prompt) + ": ";
    (void)!::write(fd, text.data(), text.size());
    termios old{};
    const bool is_tty = ::tcgetattr(fd, &old) == 0;
    if (is_tty) {
      // Works on a copy, so `old` stays intact for restoring. ECHONL still shows the newline of
      // the Enter key, which keeps later output off the prompt's line. TCSAFLUSH discards anything
      // typed before echo went off.
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line;
    char c = 0;
    bool got_newline = false;
    while (true) {
      // One byte at a time, so nothing after the newline is consumed.
      const ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) break;
      if (c == '\n') {
        got_newline = true;
        break;
      }
      line += c;
    }
    if (is_tty) ::tcsetattr(fd, TCSAFLUSH, &old);
    ::close(fd);
    // End of input with nothing typed is an error, but "abc" followed by end of input is accepted
    // as "abc". Enter alone gives an empty password, which ensure_vault_ready asks for again when
    // creating a vault.
    if (!got_newline && line.empty()) return fail("input closed");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return credentials::SecretString(std::move(line));
  }
};

}  // namespace

std::unique_ptr<PasswordPrompt> terminal_password_prompt() {
  return std::make_unique<TerminalPasswordPrompt>();
}

}  // namespace qv::gateway
