/*
 * Copies the settings to be shown out of the loaded configuration into a plain struct, so that
 * code using the struct need not know AppConfig.
 */
#include <utility>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/mirror/environment.hpp"

namespace qv::gateway::mirror {

RuntimeEnvironment runtime_environment_from(std::string config_path, const config::AppConfig& config) {
  // The three database variable names keep their defaults, as nothing below sets them.
  RuntimeEnvironment env;
  env.config_path = std::move(config_path);
  env.bind = config.bind;
  env.port = config.port;
  env.database_url = config.surreal_url;
  env.database_namespace = config.surreal_ns;
  env.database_name = config.surreal_db;
  env.memory_backend = config.memory_backend;
  env.llm_provider = config.llm_provider;
  env.llm_base_url = config.llm_base_url;
  env.llm_api_key_env = config.llm_api_key_env;
  env.default_model = config.agent_default_model;
  env.credentials_backend = config.credentials_backend;
  // The braces fill Provider by member order; both members are strings, so a swap would still
  // compile.
  for (const auto& [name, p] : config.llm_providers) env.providers[name] = {p.base_url, p.api_key_env};
  for (const auto& [alias, m] : config.llm_models) env.models[alias] = {m.provider, m.model};
  return env;
}

}  // namespace qv::gateway::mirror
