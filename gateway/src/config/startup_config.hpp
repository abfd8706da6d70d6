#pragma once
// The configuration as start-up settles it, before anything else reads a setting.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "gateway/src/config/load.hpp"

namespace qv::gateway::config {

struct StartupConfig {
  ConfigFile file;      // the expanded path; whether the template was just written
  LoadedConfig loaded;  // the record and the messages of loading, not yet logged
};

// Resolves the path (QUORVESSAN_WORLD_CONFIG, else `config_option`, else the default), writes the
// template when nothing is there (a path other than the default one only into a folder that exists,
// the template then named in a warning), loads the file with its environment overrides, then applies the
// command-line port (beating QUORVESSAN_WORLD_PORT, which beats the file) and switches static
// principals on when QUORVESSAN_WORLD_STATIC_PRINCIPALS is exactly "1" (another non-blank value is
// warned about). Any error ends start-up: only a path with nothing at it is filled from the
// template; a file that is there but cannot be read or parsed is an error naming it, never a start
// on the defaults, and so is a file with settings that loading refused (all of them named, under
// "Refusing to start: the configuration file <path> has …").
Result<StartupConfig> settle_startup_config(const std::optional<std::string>& config_option,
                                            std::optional<std::uint16_t> port_option,
                                            const EnvLookup& env = process_env());

// Logs what settling produced (the template creation, then the warnings and errors of loading),
// then what installing the log filter said of SPDLOG_LEVEL and `telemetry.log_level` (init_tracing's
// answer); call once logging is installed. `settled.loaded.config` is not read.
void log_startup_config(const StartupConfig& settled, const std::vector<std::string>& log_filter_warnings);

}  // namespace qv::gateway::config
