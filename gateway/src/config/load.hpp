#pragma once
// Finding, creating and loading the configuration file.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"
#include "gateway/src/config/app_config.hpp"

namespace qv::gateway::config {

inline constexpr const char* kDefaultConfigPath = "~/.quorvessan-world/quorvessan_world.toml";

// Reads one environment variable: its value, or nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup process_env();

// The user's home folder: HOME when set, else the password database's entry for this user; nothing
// when neither gives one.
std::optional<std::string> home_folder(const EnvLookup& env = process_env());

// "~/rest" becomes the home folder, exactly one "/" and "rest" (an empty HOME gives "/rest"). Every
// other path ("~" alone, "~user/x", a tilde further in, "") and any path when no home folder is
// known comes back unchanged. Touches no file.
std::string expand_tilde(std::string_view path, const EnvLookup& env = process_env());

// The configuration path: QUORVESSAN_WORLD_CONFIG trimmed when set and not blank, else `option`
// (the --config value, or the default path) unchanged. No tilde expansion.
std::string effective_config_path(const std::optional<std::string>& option,
                                  const EnvLookup& env = process_env());

using qv::make_private_folders;

// Takes group's and others' rights off the folder `dir` (a folder, not followed through a link):
// true when it had any, false when it was private already. Fails with the system's message.
Result<bool> keep_folder_private(const std::string& dir);

struct ConfigFile {
  std::string path;      // tilde-expanded
  bool created = false;  // the template was written just now
  bool named = false;    // the path was given (--config, QUORVESSAN_WORLD_CONFIG), not the default one
};

// Makes sure something exists at the (expanded) path. Only when nothing is there (not even a
// dangling symbolic link) creates the missing folders (mode 0700) and writes the built-in template,
// created exclusively with mode 0600 and never through a symbolic link. Any other trouble looking
// at the path is an error; an existing file is never touched. Fails with "Create config directory
// <dir>" / "Write default config to <path>" around the system error, or when "~/" cannot be
// expanded (no home folder: no folder named "~" is ever made).
// A path that was `named` (given on the command line or in QUORVESSAN_WORLD_CONFIG) gets no folder
// made: a misspelt folder is an error naming it, "Refusing to start: the folder <dir> of the
// configuration file <path> does not exist", and nothing is made anywhere.
Result<ConfigFile> ensure_config_file(std::string_view path, const EnvLookup& env = process_env(),
                                      bool named = false);

struct LoadedConfig {
  AppConfig config;
  // The warnings of loading, in order, for the caller to log once logging is installed.
  std::vector<std::string> warnings;
  // Settings left off for safety, the gateway running without them (logged at error level), e.g. an
  // external identity without audience.
  std::vector<std::string> errors;
  // Settings that can only do harm, each naming its key and line and what to do instead: start-up
  // stops on any (settle_startup_config). Commands that only need the credential store go on.
  std::vector<std::string> refused;
};

// Loads the file into an `AppConfig`: built-in defaults, then the file's tables (a blank file gives
// the defaults with a warning; missing tables and keys give their defaults, warned where the
// configuration says so; unknown keys and tables are skipped, each warned about with its line; the
// settings of setting_checks.hpp and a limit of 0 are refused into `refused`), then the environment
// overrides (SURREAL_URL, SURREAL_NS, SURREAL_DB, QUORVESSAN_WORLD_PORT, QUORVESSAN_WORLD_BIND; a
// QUORVESSAN_WORLD_PORT that is no port is warned about and ignored), then "~/" of `vault_path`
// expanded. The file must be there (see ensure_config_file): one that cannot be read (missing, a
// folder, no permission) fails with "Failed to read configuration file <path>" around the system's
// message; text that is not UTF-8, invalid TOML or a malformed value fails with "Failed to parse
// configuration file <path>" around the reader's message.
Result<LoadedConfig> load_config(const std::string& path, const EnvLookup& env = process_env());

// QUORVESSAN_WORLD_PORT's rule: decimal digits with an optional leading "+", 0 to 65535, nothing
// else (no spaces); nothing when the value does not qualify.
std::optional<std::uint16_t> parse_port_override(std::string_view raw);

// Logs the warnings and errors of loading under the configuration's log target.
void log_load_messages(const LoadedConfig& loaded);

}  // namespace qv::gateway::config
