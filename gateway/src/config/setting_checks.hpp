#pragma once
// What loading says about a configuration file beyond the types of its values: the keys and tables
// nothing reads (a misspelling passes no other check), and the settings refused because they can
// only do harm. Internal to config/ (the loader runs it after folding).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/file_config.hpp"

namespace qv::gateway::config {

// Why an embedded database URL's folder cannot be used (relative, or none), and what to write; nothing
// for an absolute or "~/" folder, a server and the in-memory database.
std::optional<std::string> relative_database_folder(std::string_view url);

// " at line N" for a key the file holds, "" otherwise.
std::string at_line(const FileConfig& file, std::string_view path);

// Adds a warning naming each unknown key or table and its line, and a refusal (the key, its line and
// what to do instead) for:
//   - a secret written into the file (a string under a name such as `api_key`, `token`, `secret` or
//     `password` that no section reads): it belongs in the credential store or the environment;
//   - `gateway.notes_root` / `gateway.projects_root` naming a relative path, the root folder, the
//     home folder or a folder holding it, the data folder or anything in it, a hidden folder of the
//     home folder, or a system folder: the assistant could write anywhere there;
//     (also a folder holding other people's home folders: /home, or another account's home);
//   - a `host.run_roots` entry that is blank or relative (it would never match, or match by chance),
//     or a folder the rule above refuses (the allowed workspaces' agents may work anywhere in it);
//   - `agents.defaults.claude_root_permission_mode` naming a mode `claude` does not take;
//   - `memory.surreal_url` naming an embedded database in a relative folder (or in none);
//   - a `[routing.model_tiers.*]` provider that names no configured provider (its runs would quietly
//     go to the default provider instead).
// `config` is the folded record; `home` the home folder, when one is known.
void check_settings(const FileConfig& file, const AppConfig& config, const std::optional<std::string>& home,
                    std::vector<std::string>& warnings, std::vector<std::string>& refused);

}  // namespace qv::gateway::config
