#pragma once
// The configuration as start-up settles it, before anything else reads a setting.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "gateway/src/config/load.hpp"

namespace qv::gateway::config {

struct StartupConfig {
  ConfigFile file;      // the expanded path; whether the template was just written
  LoadedConfig loaded;  // the record and the messages of loading, not yet logged
};

// Resolves the path (QUORVESSAN_WORLD_CONFIG, else `config_option`, else the default), writes the
// template when nothing is there, loads the file with its environment overrides, then applies the
// command-line port (beating QUORVESSAN_WORLD_PORT, which beats the file) and switches static
// principals on when QUORVESSAN_WORLD_STATIC_PRINCIPALS is exactly "1". Any error ends start-up:
// only a path with nothing at it is filled from the template; a file that is there but cannot be
// read or parsed is an error naming it, never a start on the defaults.
Result<StartupConfig> settle_startup_config(const std::optional<std::string>& config_option,
                                            std::optional<std::uint16_t> port_option,
                                            const EnvLookup& env = process_env());

// Logs what settling produced (the template creation, then the warnings and errors of loading);
// call once logging is installed.
void log_startup_config(const StartupConfig& settled);

}  // namespace qv::gateway::config
