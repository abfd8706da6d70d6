#include "gateway/src/config/startup_config.hpp"

#include "common/logging.hpp"

namespace qv::gateway::config {

Result<StartupConfig> settle_startup_config(const std::optional<std::string>& config_option,
                                            std::optional<std::uint16_t> port_option, const EnvLookup& env) {
  auto file = ensure_config_file(effective_config_path(config_option, env), env);
  if (!file) return fail(std::move(file.error()));
  auto loaded = load_config(file->path, env);
  if (!loaded) return fail(std::move(loaded.error()));
  if (port_option) loaded->config.port = *port_option;
  if (env("QUORVESSAN_WORLD_STATIC_PRINCIPALS") == std::optional<std::string>("1")) {
    loaded->config.static_principals = true;
  }
  return StartupConfig{std::move(*file), std::move(*loaded)};
}

void log_startup_config(const StartupConfig& settled) {
  static const auto log = qv::logger("quorvessan_world::config");
  if (settled.file.created) log->info("Created default config file path={}", settled.file.path);
  log_load_messages(settled.loaded);
}

}  // namespace qv::gateway::config
