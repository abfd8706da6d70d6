#pragma once
// The gateway's resolved configuration: one flat record with a value for every setting of the
// configuration file, after defaults, file and environment were folded together. Built once at
// start-up, then shared read-only (`std::shared_ptr<const AppConfig>`); nothing writes it afterwards.
//
// A default-constructed `AppConfig` holds the built-in defaults of every setting.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/capabilities.hpp"
#include "gateway/src/config/ip_network.hpp"
#include "gateway/src/config/routing_records.hpp"
#include "tools/claude_permissions.hpp"

namespace qv::gateway::config {

inline constexpr std::uint16_t kDefaultPort = 18800;
inline constexpr const char* kDefaultBind = "127.0.0.1";
inline constexpr const char* kDefaultDatabaseUrl = "surrealkv://~/.quorvessan-world/db";
inline constexpr const char* kAnthropicBaseUrl = "https://api.anthropic.com/v1";

// The outside identity provider whose tokens are accepted. Present in `AppConfig` only when an
// issuer and an audience are configured; the JWKS URL is always filled.
struct ExternalIdentityConfig {
  std::string issuer;  // never blank, trimmed
  std::optional<std::string> audience{};
  std::string jwks_url{};
  bool operator==(const ExternalIdentityConfig&) const = default;
};

// One runtime agent declared in `[[agents.list]]`.
struct AgentListEntry {
  std::string id{};
  std::optional<std::string> name{};
  std::optional<std::string> model{};
  std::optional<std::string> workspace{};
  std::optional<std::string> persona_path{};
  std::optional<std::size_t> max_concurrent{};
  bool operator==(const AgentListEntry&) const = default;
};

// The global tool and capability policy layer (`[policy]`).
struct GlobalPolicyLayer {
  std::vector<CapabilityId> allowed_capabilities{};
  std::vector<ExecutionLevel> allowed_execution_levels{};
  std::vector<CapabilityId> approval_required_capabilities{};
  bool operator==(const GlobalPolicyLayer&) const = default;
};

// How a named model provider is reached.
struct LlmProviderSettings {
  std::string base_url{};
  std::string api_key_env;  // name of the variable / credential entry holding its key
  bool operator==(const LlmProviderSettings&) const = default;
};

// What a model alias stands for.
struct LlmModelAlias {
  std::string provider{};
  std::string model{};
  bool operator==(const LlmModelAlias&) const = default;
};

// Who besides the operator may have this machine run programs or read its files (`[host]`); the
// rule itself is gateway/src/config/host_access.hpp.
struct HostSettings {
  // Workspace ids, byte for byte as written.
  std::vector<std::string> allowed_workspaces{};
  // The folders under which a workspace other than the operator's may keep its run folders, as
  // written ("~/" allowed); none: no folder of its own choosing (gateway/src/policy/host_gate.hpp).
  std::vector<std::string> run_roots{};
  bool operator==(const HostSettings&) const = default;
};

// The four mode presets every configuration holds (a file may change them, never remove them).
std::map<std::string, ModePreset> builtin_mode_presets();

struct AppConfig {
  // [gateway]
  std::uint16_t port = kDefaultPort;
  std::string bind = kDefaultBind;
  std::optional<std::string> auth_token;  // never in the file; settled by start-up
  std::vector<IpNetwork> trusted_proxies{};
  std::optional<std::string> notes_root;     // as written; start-up expands "~/"
  std::optional<std::string> projects_root;  // as written; start-up expands "~/"
  std::optional<ExternalIdentityConfig> external_identity{};
  bool static_principals = false;
  // How long a client may take over the parts of a request, and how many connections may be open.
  // A slow or silent client is cut off at these, so that it cannot hold a connection for ever.
  std::uint32_t header_timeout_secs =
      15;  // from connecting (or a kept-alive request's first byte) to the header's end
  std::uint32_t body_timeout_secs = 60;  // for the whole body, and for writing each answer
  std::uint32_t idle_timeout_secs = 75;  // a kept-alive connection waiting for its next request
  std::uint32_t max_connections = 512;   // loopback clients get a few more, so the operator can still get in
  // Names a request may address the gateway by besides loopback and the bound address (a reverse
  // proxy's or a LAN name), in served_name_form (gateway/src/config/served_names.hpp).
  std::vector<std::string> allowed_hosts{};

  // [telemetry]
  std::string log_level = "info";

  // [agents]
  std::string agent_default_model = "operator-default";
  std::size_t agent_max_concurrent = 4;
  std::size_t subagent_max_concurrent = 8;
  // Lets runtime agents start coding-agent programs whose command line switches off the program's
  // own permission checks, without a person's approval. Off unless the operator turns it on.
  bool coding_agent_permission_bypass = false;
  // How unattended `claude` runs get their permissions when the gateway runs as root, where the
  // program refuses to skip its checks (agents.defaults.claude_root_permission_mode and
  // claude_root_allowed_tools). Unset: such runs fail at once with a reason naming the setting.
  tools::coding_agent::ClaudeRootPermissions claude_root_permissions{};
  // The model calls one attempt of an in-process task run may make (agents.defaults.max_tool_turns).
  std::size_t agent_max_tool_turns = 40;
  std::vector<AgentListEntry> agent_list{};
  std::vector<RoutingRuleEntry> agent_routing{};

  // [memory]. The key names are historical; the URL names a SQLite file or a PostgreSQL server.
  std::string memory_backend = "surreal";
  std::string surreal_url = kDefaultDatabaseUrl;
  std::string surreal_ns = "quorvessan-world";
  std::string surreal_db = "main";
  std::optional<std::string> surreal_user{};
  std::optional<std::string> surreal_pass{};
  // The login used for a database server on this machine when nothing else gives one.
  std::string local_fallback_user = "root";
  std::string local_fallback_pass = "vurn";
  bool vector_search = true;

  // [plugins]
  bool wasm_sandbox = true;

  // [credentials]. The store of every secret: "auto", "keyring", "file" or "vault"
  // (gateway/src/vault/secret_store.hpp); start-up refuses any other value.
  std::string credentials_backend = "auto";
  std::optional<std::string> vault_path;  // "~/" already expanded

  // [llm]
  std::string llm_provider = "anthropic";
  std::string llm_base_url = kAnthropicBaseUrl;
  std::string llm_api_key_env = "ANTHROPIC_API_KEY";
  std::map<std::string, LlmProviderSettings> llm_providers;
  std::map<std::string, LlmModelAlias> llm_models;

  // [routing]
  std::map<std::string, TaskKindRoutingEntry> task_kinds;
  std::map<std::string, ModePreset> modes = builtin_mode_presets();
  std::map<std::string, ModelTierRoute> model_tiers;

  // [missions]
  std::uint32_t default_review_cadence_hours = 24;
  bool starter_task_auto_queueing_enabled = true;
  bool followup_task_proposal_enabled = true;
  bool followup_auto_create_enabled = true;
  // How many in-process agent runs the orchestrator keeps alive at once, across all directors.
  std::uint32_t max_concurrent_orchestrator_runs = 4;

  // [notifications]
  bool mobile_push = false;

  // [policy]
  GlobalPolicyLayer policy;

  // [host]
  HostSettings host;

  bool operator==(const AppConfig&) const = default;
};

}  // namespace qv::gateway::config
