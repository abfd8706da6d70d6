/*
 * Runs one credentials action against stores that are built here and used through the KeyringStore
 * interface. run_credentials_from_terminal picks the path: migrate takes the gateway's lock,
 * builds two stores by name and hands them to migrate_secrets, while the other actions load the
 * configuration, let choose_secret_store pick one store and go through run_credentials_command. A
 * vault store gets a source that asks for the master password only when called and keeps the
 * opened vault for later calls. Errors go back to the caller as Result or Status values and are
 * not printed here.
 */
#include "gateway/src/startup/credentials_command.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "credentials/file_store.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/startup/home_lock.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = "~/.quorvessan-world/gateway.lock";

// The configuration the gateway would read, or the built-in one when there is no file yet.
Result<config::AppConfig> command_config(const std::optional<std::string>& config_option) {
  const std::string path = config::expand_tilde(config::effective_config_path(config_option));
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as a file that is there and
  // goes to load_config instead of quietly giving the built-in configuration.
  if (!fs::exists(fs::symlink_status(path, ec))) return config::AppConfig{};
  auto loaded = config::load_config(path);
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  return std::move(loaded->config);
}

// The vault that backend "vault" names, unlocked at the terminal on first use (one prompt per
// command); never made here: the dashboard's Vault page sets a vault up.
VaultSecretStore::Source terminal_vault_source(fs::path home) {
  // A pointer to a pointer: the closure and any copies of it share this one slot, so a vault
  // unlocked through one is found by the others.
  auto opened = std::make_shared<std::shared_ptr<credentials::Vault>>();
  return [home = std::move(home), opened]() -> Result<std::shared_ptr<credentials::Vault>> {
    if (*opened) return *opened;
    auto path = agent_vault_file(home);
    if (!path) {
      return fail(
          "no vault keeps the gateway's secrets: `backend = \"vault\"` uses the vault of the account that {} "
          "names, and it is not set",
          kAgentVaultPrincipalVariable);
    }
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
      return fail("there is no vault at {}: set it up on the dashboard's Vault page first", path->string());
    }
    auto vault = std::make_shared<credentials::Vault>(*path);
    auto password = terminal_password_prompt()->read_hidden("Vault master password");
    if (!password) return tl::unexpected(std::move(password.error()).context("vault master password"));
    // Only an unlocked vault reaches the slot: after a wrong password it stays empty, and the next
    // call prompts again.
    if (auto unlocked = vault->unlock(password->view()); !unlocked)
      return tl::unexpected(std::move(unlocked.error()));
    *opened = vault;
    return vault;
  };
}

// More than any key, token or password is; a file sent by mistake is refused rather than stored.
constexpr std::size_t kMaxSecretInput = 64 * 1024;

// Terminal echo off for as long as it lives (on `fd` when that is a terminal), the line end still
// shown so that the next output starts on a line of its own.
class EchoOff {
 public:
  // saved_ is filled by tcgetattr while active_ is being initialised, so saved_ must stay declared
  // before active_; otherwise its own initialiser would zero the settings to restore. When fd is
  // no terminal the call fails, active_ is false and the destructor changes nothing.
  explicit EchoOff(int fd) : fd_(fd), active_(::tcgetattr(fd, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    // TCSAFLUSH drops unread input as it switches, here and in the constructor, so keys typed
    // before the echo went off do not become part of the secret.
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_;
};

// The secret of `credentials set KEY -`, never echoed nor passed on the command line (where `ps` and
// the shell's history would show it): one line typed at a terminal, or everything piped in, less one
// line end ("\n" or "\r\n").
Result<credentials::SecretString> read_secret_input(std::FILE* in, std::FILE* err, std::string_view key) {
  const int fd = ::fileno(in);
  if (fd < 0) return fail("standard input cannot be read");
  const bool terminal = ::isatty(fd) == 1;
  std::string text;
  {
    std::optional<EchoOff> quiet;
    if (terminal) {
      // Echo goes off before the prompt invites typing.
      quiet.emplace(fd);
      std::fprintf(err, "Secret for %.*s (not shown): ", static_cast<int>(key.size()), key.data());
      std::fflush(err);
    }
    char buf[4096];
    // Reading goes on at exactly the limit so that one byte more can be told from the end: 65536
    // bytes and then the end pass, 65537 are refused. A line end counts towards this, as it is cut
    // off later.
    while (text.size() <= kMaxSecretInput) {
      // At a terminal one byte is read at a time, so nothing after the line end is taken from it.
      // Other input is read to its end, so a piped secret may span several lines.
      const ssize_t n = ::read(fd, buf, terminal ? 1 : sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        credentials::wipe_string(text);
        return fail("standard input cannot be read: {}", std::strerror(errno));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (terminal && text.back() == '\n') break;
    }
    credentials::wipe_bytes(buf, sizeof buf);
  }
  if (text.size() > kMaxSecretInput) {
    credentials::wipe_string(text);
    return fail("standard input holds more than {} KiB, more than any secret; nothing is stored",
                kMaxSecretInput / 1024);
  }
  // At most one of each goes: "abc\r\n" gives "abc", and "abc\n\n" keeps one "\n". A lone "\n"
  // leaves nothing and is refused below.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) return fail("no secret was given on standard input; nothing is stored");
  return credentials::SecretString(std::move(text));
}

Result<std::shared_ptr<credentials::KeyringStore>> named_store(std::string_view name, const fs::path& home) {
  if (name == "keyring") return std::make_shared<credentials::SecretServiceStore>();
  if (name == "file") return std::make_shared<credentials::FileSecretStore>(file_store_folder(home));
  if (name == "vault") return std::make_shared<VaultSecretStore>(terminal_vault_source(home));
  return fail("unknown credential store `{}`", name);
}

}  // namespace

Status run_credentials_command(const CredentialsCommand& command, credentials::KeyringStore& store,
                               std::FILE* out, std::FILE* err, std::FILE* in) {
  switch (command.action) {
    case CredentialsCommand::Action::Set: {
      // The argument is taken first and replaced when it is "-"; a secret that is itself a single
      // dash can still be given by piping it in.
      Result<credentials::SecretString> value = credentials::SecretString(command.value);
      if (command.value == kFromStandardInput) value = read_secret_input(in, err, command.key);
      if (!value) return tl::unexpected(std::move(value.error()));
      auto stored = store.set(command.key, *value);
      if (!stored) return stored;
      std::fputs("OK\n", out);
      return {};
    }
    case CredentialsCommand::Action::Get: {
      auto value = store.get(command.key);
      if (!value) return tl::unexpected(value.error());
      // Written by length, so a value with a zero byte comes out whole; the line end added after
      // it is not part of the secret.
      std::fwrite(value->view().data(), 1, value->size(), out);
      std::fputc('\n', out);
      return {};
    }
    case CredentialsCommand::Action::List: {
      auto keys = store.keys();
      if (!keys) {
        return tl::unexpected(
            std::move(keys.error())
                .context(fmt::format("list the keys of the {} store", store.backend_name())));
      }
      for (const auto& key : *keys) std::fprintf(out, "%s\n", key.c_str());
      // The notice goes to err, so a script reading out gets no lines rather than a sentence it
      // could take for a key. An empty store is still a success.
      if (keys->empty())
        std::fprintf(err, "the %s store holds no secrets\n", std::string(store.backend_name()).c_str());
      return {};
    }
    // Migrating needs two stores and this function has one; run_credentials_from_terminal takes
    // that action down its own path before getting here.
    case CredentialsCommand::Action::Migrate:
      return fail("migrate names its own stores");
  }
  return {};
}

Status migrate_secrets(const credentials::KeyringStore& from, std::string_view from_name,
                       credentials::KeyringStore& to, std::string_view to_name, std::FILE* out) {
  // With one store on both sides each read back would compare a value with itself, and following
  // the closing advice to remove the old copies would lose the only ones.
  if (from_name == to_name) return fail("--from and --to name the same store ({})", from_name);
  auto keys = from.keys();
  if (!keys)
    return tl::unexpected(std::move(keys.error()).context(fmt::format("list the {} store", from_name)));
  size_t copied = 0;
  for (const auto& key : *keys) {
    auto value = from.get(key);
    if (!value)
      return tl::unexpected(
          std::move(value.error()).context(fmt::format("read `{}` from the {} store", key, from_name)));
    if (auto stored = to.set(key, *value); !stored) {
      return tl::unexpected(
          std::move(stored.error()).context(fmt::format("write `{}` to the {} store", key, to_name)));
    }
    // A failed read and a differing value are treated alike. With keys a, b and c and b failing
    // here, a is in both stores, b may already have replaced an older value in the new one, and c
    // has not been read; running again starts over from a.
    auto back = to.get(key);
    if (!back || !(*back == *value)) {
      return fail("`{}` did not read back from the {} store as it was written; it stays in the {} store", key,
                  to_name, from_name);
    }
    std::fprintf(out, "copied %s\n", key.c_str());
    ++copied;
  }
  std::fprintf(
      out,
      "%zu secret%s copied from the %.*s store to the %.*s store; they stay in the %.*s store too. Set "
      "`backend = \"%.*s\"` in the [credentials] table, start the gateway, and remove the old copies once "
      "all is well.\n",
      copied, copied == 1 ? "" : "s", static_cast<int>(from_name.size()), from_name.data(),
      static_cast<int>(to_name.size()), to_name.data(), static_cast<int>(from_name.size()), from_name.data(),
      static_cast<int>(to_name.size()), to_name.data());
  return {};
}

Status run_credentials_from_terminal(const CredentialsCommand& command,
                                     const std::optional<std::string>& config_option, std::FILE* out,
                                     std::FILE* err) {
  // An unknown home becomes an empty path; migrate refuses it below, while the other actions pass
  // it on to choose_secret_store.
  const fs::path home = config::home_folder().value_or("");
  if (command.action == CredentialsCommand::Action::Migrate) {
    if (home.empty())
      return fail("no home folder is known (HOME is unset and the password database has no entry)");
    // Nothing may write to either store meanwhile: a secret saved to the old store after it was read
    // would be left behind.
    auto lock = HomeLock::acquire(config::expand_tilde(kLockFile));
    if (!lock)
      return tl::unexpected(std::move(lock.error()).context("stop the gateway before moving its secrets"));
    auto from = named_store(command.from, home);
    if (!from) return tl::unexpected(std::move(from.error()));
    auto to = named_store(command.to, home);
    if (!to) return tl::unexpected(std::move(to.error()));
    return migrate_secrets(**from, command.from, **to, command.to, out);
  }
  auto config = command_config(config_option);
  if (!config) return tl::unexpected(std::move(config.error()));
  auto chosen = choose_secret_store(*config, home, terminal_vault_source(home));
  if (!chosen) return tl::unexpected(std::move(chosen.error()));
  return run_credentials_command(command, *chosen->store, out, err, stdin);
}

}  // namespace qv::gateway
