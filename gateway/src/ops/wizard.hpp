#pragma once
// The first-run set-up (`quorvessan-world --onboard`): asks for the model provider and how to reach
// it, keeps the API key in the credential store and a gateway token chosen now in the data folder's
// token file (where the first sign-in looks), optionally creates the vault of the account
// QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL names (showing its recovery code once; without the variable
// the store stays the one in use) and a persona file, writes the configuration file (mode 0600; no
// key, token or password in it), tests that the model answers and reports the coding agents.
// Everything is written on `err` (the terminal's standard error).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/ops/prompts.hpp"

namespace qv {
class HttpClient;
}

namespace qv::gateway::wizard {

inline constexpr std::string_view kGatewayTokenEntry = "quorvessan_world.gateway.auth_token";

// What the written configuration says.
struct WizardResult {
  std::string config_path;
  std::string provider;
  std::string base_url;
  std::string api_key_env;
  std::string model;
  std::string database_url;
  std::string database_namespace;
  std::string database_name;
  std::uint16_t port = 18800;
};

// The answers the configuration file is made of.
struct TomlAnswers {
  std::string provider;
  std::string base_url;
  std::string api_key_env;
  std::string model;
  bool token_stored = false;
  std::string credentials_backend;        // "keyring" or "vault"
  std::optional<std::string> vault_path;  // with "vault"
  std::string database_url;
  std::string database_namespace;
  std::string database_name;
};

// The configuration text, every inserted text a TOML basic string.
std::string build_toml(const TomlAnswers& answers);

struct WizardContext {
  ops::Prompter& prompts;
  credentials::KeyringStore& keyring;
  HttpClient& http;
  std::FILE* err = stderr;
  config::EnvLookup env = config::process_env();  // HOME, PATH, EDITOR
  // Where a vault chosen in the wizard is made (startup: gateway_vault_file); empty:
  // ~/.quorvessan-world/vaults/gateway_vault.json.
  std::string vault_file{};
};

// Runs the wizard for the configuration file at `config_path` ("~" already expanded).
Result<WizardResult> run(const std::string& config_path, WizardContext& context);

// The first regular file called `program` in the folders of PATH, in order; none without PATH.
std::optional<std::string> which_cli(std::string_view program, const config::EnvLookup& env);

// Whether the model server answers: for "claude-code" and "codex" whether their program is on PATH;
// for "ollama" a 2xx of GET <base>/api/tags; otherwise a 2xx or 401 of a two-token chat completion
// (a server that refuses the key is still reachable). Ten seconds at most.
bool test_llm(HttpClient& http, std::string_view base_url, std::string_view api_key,
              std::string_view provider, std::string_view model, const config::EnvLookup& env);

// The model names a local Ollama server lists (GET <base>/api/tags), in its order.
Result<std::vector<std::string>> fetch_ollama_models(HttpClient& http, std::string_view base_url);

// Prints which of claude, codex, opencode and cursor-agent are installed, with their versions.
void report_coding_agents(std::FILE* err);

}  // namespace qv::gateway::wizard
