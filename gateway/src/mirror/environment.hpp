#pragma once
// The picture of the runtime settings written into the "environments" folder of the workspace
// "default" at every start: `local.env` (meant to be sourced by a shell) and `README.md`. No secret
// is written: key settings name their environment variable, and a database URL's password is
// redacted. Blocking.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/time.hpp"

namespace qv::gateway::config {
struct AppConfig;
}  // namespace qv::gateway::config

namespace qv::gateway::mirror {

// The settings shown, taken from the loaded configuration (environment overrides and --port applied).
struct RuntimeEnvironment {
  struct Provider {
    std::string base_url;
    std::string api_key_env;
  };
  struct ModelAlias {
    std::string provider;
    std::string model;
  };

  std::string config_path;
  std::string bind;
  uint16_t port = 0;
  // The variables through which the configuration loader overrides the database settings.
  std::string database_url_var = "SURREAL_URL";
  std::string database_namespace_var = "SURREAL_NS";
  std::string database_name_var = "SURREAL_DB";
  std::string database_url;
  std::string database_namespace;
  std::string database_name;
  std::string memory_backend;
  std::string llm_provider;
  std::string llm_base_url;
  std::string llm_api_key_env;
  std::string default_model;
  std::string credentials_backend;
  std::map<std::string, Provider> providers;  // name -> entry
  std::map<std::string, ModelAlias> models;   // alias -> entry
};

// The settings of a loaded configuration, read from the file at `config_path`.
RuntimeEnvironment runtime_environment_from(std::string config_path, const config::AppConfig& config);

// The default provider's key variable and every provider's, without blanks and "OLLAMA_API_KEY",
// sorted and unique.
std::vector<std::string> expected_secret_vars(const RuntimeEnvironment& env);

// The text of `local.env`: every value double-quoted by `shell_escape`, so sourcing it assigns
// variables and runs nothing.
std::string environment_file(const RuntimeEnvironment& env);

// The text of the environment README.md.
std::string environment_readme_markdown(const RuntimeEnvironment& env, const Clock& clock = *system_clock());

// Lays out the workspace "default" and writes both files; a failure is logged and otherwise ignored.
void mirror_runtime_environment(const RuntimeEnvironment& env, const Clock& clock = *system_clock());

}  // namespace qv::gateway::mirror
