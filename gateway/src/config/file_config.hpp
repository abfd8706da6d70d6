#pragma once
// The configuration file as written: every table and key optional, so that "absent" can be told apart
// from any value. Readers are strict about the type of each key they know and skip every key they do
// not know, noting it; they fill in no defaults (the loader does, with its warnings).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "gateway/src/config/app_config.hpp"

namespace qv::gateway::config {

struct ExternalAuthSection {
  std::optional<std::string> issuer;
  std::optional<std::string> audience;
  std::optional<std::string> jwks_url;
};

struct AuthSection {
  std::optional<bool> static_principals;
  std::optional<ExternalAuthSection> external;
};

struct GatewaySection {
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind;
  std::optional<std::string> notes_root;
  std::optional<std::string> projects_root;
  std::optional<std::vector<std::string>> trusted_proxies;
  std::optional<AuthSection> auth;
  // Table form only (not part of the positional form).
  std::optional<std::uint32_t> header_timeout_secs;
  std::optional<std::uint32_t> body_timeout_secs;
  std::optional<std::uint32_t> idle_timeout_secs;
  std::optional<std::uint32_t> max_connections;
  std::optional<std::vector<std::string>> allowed_hosts;
};

struct SubAgentSection {
  std::optional<std::size_t> max_concurrent;
};

struct AgentDefaults {
  std::optional<std::string> model;
  std::optional<std::size_t> max_concurrent;
  std::optional<SubAgentSection> subagents;
  std::optional<bool> coding_agent_permission_bypass;
  std::optional<std::size_t> max_tool_turns;
  std::optional<std::string> claude_root_permission_mode;
  std::optional<std::vector<std::string>> claude_root_allowed_tools;
};

struct AgentsSection {
  std::optional<AgentDefaults> defaults;
  std::optional<std::vector<AgentListEntry>> list;
  std::optional<std::vector<RoutingRuleEntry>> routing;
};

struct MemorySection {
  std::optional<std::string> backend;
  std::optional<std::string> surreal_url;
  std::optional<std::string> surreal_ns;
  std::optional<std::string> surreal_db;
  std::optional<std::string> surreal_user;
  std::optional<std::string> surreal_pass;
  std::optional<bool> vector_search;
  // Table form only (not part of the positional form).
  std::optional<std::string> local_fallback_user;
  std::optional<std::string> local_fallback_pass;
};

struct PluginsSection {
  std::optional<bool> wasm_sandbox;
};

struct CredentialsSection {
  std::optional<std::string> backend;
  std::optional<std::string> vault_path;
};

struct TelemetrySection {
  std::optional<std::string> log_level;
};

struct MissionsSection {
  std::optional<bool> starter_task_auto_queueing_enabled;
  std::optional<bool> followup_task_proposal_enabled;
  std::optional<bool> followup_auto_create_enabled;
  std::optional<std::uint32_t> default_review_cadence_hours;
  std::optional<std::uint32_t> max_concurrent_orchestrator_runs;
};

struct NotificationsSection {
  std::optional<bool> mobile_push;
};

struct HostSection {
  std::optional<std::vector<std::string>> allowed_workspaces;
  std::optional<std::vector<std::string>> run_roots;
};

struct LlmDefaultSection {
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_env;
};

struct LlmProviderEntry {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_env;
};

struct LlmModelEntry {
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

struct LlmSection {
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_env;
  std::optional<LlmDefaultSection> default_section;  // key `default`
  std::optional<std::map<std::string, LlmProviderEntry>> providers;
  std::optional<std::map<std::string, LlmModelEntry>> models;
};

struct RoutingSection {
  std::optional<std::map<std::string, TaskKindRoutingEntry>> task_kinds;
  std::optional<std::map<std::string, ModePreset>> modes;
  std::optional<std::map<std::string, ModelTierRoute>> model_tiers;
};

// Where a key stands in the file (1-based, as an editor counts).
struct FilePosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

// A key, or a whole table, that no section of the configuration reads.
struct UnknownKey {
  std::string path;  // dotted, list entries as "[i]": "gateway.prot", "agents.list[0].nmae"
  bool is_table = false;
  bool is_string = false;
  bool within_unknown = false;  // a key inside an unknown table, listed after that table
  FilePosition at;
};

struct FileConfig {
  std::optional<GatewaySection> gateway;
  std::optional<AgentsSection> agents;
  std::optional<MemorySection> memory;
  std::optional<PluginsSection> plugins;
  std::optional<CredentialsSection> credentials;
  std::optional<TelemetrySection> telemetry;
  std::optional<LlmSection> llm;
  std::optional<RoutingSection> routing;
  std::optional<MissionsSection> missions;
  std::optional<NotificationsSection> notifications;
  std::optional<GlobalPolicyLayer> policy;
  std::optional<HostSection> host;

  // Not tables of the file: what the reader met besides them.
  std::vector<UnknownKey> unknown;                // in the order they stand in the file
  std::map<std::string, FilePosition> positions;  // every key read, by dotted path (list elements too)

  // Where `path` was written; nothing when the file does not hold it.
  std::optional<FilePosition> position_of(std::string_view path) const;
};

// Parses the whole text of a configuration file. Fails on invalid TOML and on the first value (in
// document order) of the wrong type, the wrong range or a short positional form, or a list entry
// missing its required key. The message names the dotted key path, the problem, the line and column
// and shows that line, e.g.
//   gateway.port: invalid type: string "9000", expected u16 at line 2 column 8: `port = "9000"`
Result<FileConfig> parse_file_config(std::string_view text);

}  // namespace qv::gateway::config
