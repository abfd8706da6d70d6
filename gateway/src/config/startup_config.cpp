#include "gateway/src/config/startup_config.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace qv::gateway::config {

Result<StartupConfig> settle_startup_config(const std::optional<std::string>& config_option,
                                            std::optional<std::uint16_t> port_option, const EnvLookup& env) {
  const std::string path = effective_config_path(config_option, env);
  // The default path's folder is the data folder, made on first start; any other is the operator's.
  auto file = ensure_config_file(path, env, expand_tilde(path, env) != expand_tilde(kDefaultConfigPath, env));
  if (!file) return fail(std::move(file.error()));
  auto loaded = load_config(file->path, env);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!loaded->refused.empty()) {
    // Every refusal at once, so that one start names all there is to fix.
    const auto& refused = loaded->refused;
    Error error(refused.back());
    for (auto it = refused.rbegin() + 1; it != refused.rend(); ++it) error.context(*it);
    return fail(std::move(error).context(
        fmt::format("Refusing to start: the configuration file {} has {} that can only do harm", file->path,
                    refused.size() == 1 ? "a setting" : "settings")));
  }
  if (port_option) loaded->config.port = *port_option;
  if (auto switch_on = env("QUORVESSAN_WORLD_STATIC_PRINCIPALS")) {
    if (*switch_on == "1") {
      loaded->config.static_principals = true;
    } else if (!trim_ascii(*switch_on).empty()) {
      loaded->warnings.push_back(fmt::format(
          "QUORVESSAN_WORLD_STATIC_PRINCIPALS is `{}`; only `1` turns static principals on, so they stay {}",
          *switch_on, loaded->config.static_principals ? "on (the configuration file says so)" : "off"));
    }
  }
  return StartupConfig{std::move(*file), std::move(*loaded)};
}

void log_startup_config(const StartupConfig& settled, const std::vector<std::string>& log_filter_warnings) {
  static const auto log = qv::logger("quorvessan_world::config");
  if (settled.file.created && settled.file.named) {
    // Likely a misspelt name in a real folder: the gateway now runs on defaults, which should not pass
    // unseen.
    log->warn(
        "No configuration file was at {}, the path given with --config or QUORVESSAN_WORLD_CONFIG: the "
        "default configuration was written there and is used. If you meant another file, stop the gateway, "
        "remove this one and give the right path",
        settled.file.path);
  } else if (settled.file.created) {
    log->info("Created default config file path={}", settled.file.path);
  }
  log_load_messages(settled.loaded);
  for (const auto& w : log_filter_warnings) log->warn("{}", w);
}

}  // namespace qv::gateway::config
