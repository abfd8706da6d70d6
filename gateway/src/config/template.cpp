/*
 * Holds the TOML text that a first start writes to disk and then loads back like an operator's own
 * file, so it is both the starting settings and the manual the operator edits.
 * settle_startup_config has it written through ensure_config_file and then parses the result with
 * load_config, so a mistake in the text shows up when a fresh installation starts. A file already
 * at the path is kept, so a value changed here does not reach existing installations. The header
 * must stay included: its extern declaration gives the constant external linkage, which a const at
 * namespace scope otherwise lacks.
 */
#include "gateway/src/config/template.hpp"

namespace qv::gateway::config {

// The toml delimiter is needed because the text itself has a parenthesis followed by a quote, in
// "Bash(git:*)", which would end a plain raw string. Sections refer to each other by name, so
// rename an alias, mode or provider everywhere at once: the operator tier names operator-default,
// which gives claude-code and opus in place of the tier's own ollama, and its mode deep gives
// temperature 0.2 and 8192 tokens. Commented keys need their commented header too:
// static_principals enabled without [gateway.auth] would be read as gateway.static_principals,
// since [gateway] is the last open table there.
const std::string_view kConfigTemplate = R"toml(# Quorvessan: default configuration, created on first run.
# Edit this file, or run `quorvessan-world --onboard` to set it up interactively.
#
# Architecture: two semantic model tiers (see "Model tiers" below).
#   operator    - the strongest model: deep reasoning, entity-aware work
#                 (alias operator-default: claude-code / opus).
#   interpreter - a quick model: intake, fast classification, prompt interpretation
#                 (alias interpreter-default: claude-code / sonnet; fallback: Gemini Flash).
#
# A key this file does not know is named in the start-up log with its line; a model key or a
# token is refused here: keep it in the credential store (`quorvessan-world credentials set KEY -`)
# or the environment.

[gateway]
port = 18800
bind = "127.0.0.1"

# Proxies whose X-Forwarded-For header is believed when rate limiting, as IP addresses or CIDR
# networks. Unset means the header is ignored and the socket peer is used: the only safe default,
# since otherwise any client could pick its own rate-limit bucket.
# trusted_proxies = ["10.0.0.0/8"]

# Names besides localhost, loopback addresses and the bound address that requests may address the
# gateway by (the Host header; the Origin of a page that changes something): a reverse proxy's name,
# a LAN name. A request under any other name is refused with 421, so a web page cannot reach the
# gateway by pointing a name of its own at this machine. The relay's name and the tailnet name
# (Tailscale serve) are added by themselves.
# allowed_hosts = ["gateway.example.lan"]

# Slow or silent clients are cut off: seconds to send a request's header, seconds to send its body
# (also the time an answer may take to write), and seconds a kept-alive connection may wait for its
# next request. At most max_connections are open at once (the oldest idle ones make way first);
# clients on this machine get a few more, so the operator can always reach /health.
# header_timeout_secs = 15
# body_timeout_secs = 60
# idle_timeout_secs = 75
# max_connections = 512

# Where the assistant may write on this machine. Loopback binds only: on a network-bound gateway
# these tools are not offered at all.
#   notes_root    receives notes ("put a note on my desktop"); default: the desktop folder.
#   projects_root receives the folders and files it creates; default: ~/Quorvessan.
# Nothing outside these two is writable, and no setting widens that.
# notes_root = "~/Desktop"
# projects_root = "~/Quorvessan"

# [gateway.auth]
# The static auth token normally authenticates as one fixed service principal. Turning this on also
# accepts tokens of the form <secret>.<workspace>.<principal>, which impersonate any principal in any
# workspace with no account behind them. The desktop sidecar and multi-tenant development set-ups
# work that way. Anywhere reachable from a network it is a skeleton key; it is also required to bind
# off-localhost with a static token at all.
# static_principals = false

# [gateway.auth.external]
# An outside identity provider, for accounts that follow you between machines. Strictly additive
# and off by default: without it a local user name and password is the only way in, which is what a
# self-hosted instance runs. Setting `issuer` turns on a third bearer path: an EdDSA JWT verified
# against the issuer's JWKS and mapped onto a local account. Set `audience` too: without it the
# path stays disabled, since a token this issuer minted for a different service would be accepted.
# issuer = "https://id.example.com"
# audience = "quorvessan-gateway"
# jwks_url = "https://id.example.com/.well-known/jwks.json"   # the default

# [host]
# Who may have this computer run programs or read its files as the gateway's own user: shell
# verifications, the mission engine, schedules for the runtime agents, the task executor's coding
# agent, the agents' shell and file tools and the chat's machine tools. The operator (the gateway
# token, this machine's own caller and the accounts of workspace "default") always may. Anybody else
# who registers an account gets a workspace of their own (its id is their user id, shown as
# `workspaceId` by /api/auth/me) and is refused with 403 unless that workspace is named here.
# allowed_workspaces = []
# The folders under which those workspaces may keep the folders their agents work in (an entity's
# local path and repository path, a new project folder, `git init`). Without any, they get only the
# project folders the gateway makes for them. Nobody, the operator included, may use "/", a system
# folder, the home folder itself, its hidden folders (~/.ssh, ~/.config, ...) or ~/.quorvessan-world.
# run_roots = ["~/client-projects"]

[agents.defaults]
# The default model alias for runtime agents. It resolves through [llm.models.operator-default], so
# chat and runtime work use the strongest model unless an agent overrides it.
model = "operator-default"
max_concurrent = 4
# Unattended `claude` runs (task executor, mission beats, resumed sessions, the critic, the
# coding_agent tool) normally run with the program's permission checks off. The program refuses that
# to root, so a gateway running as root uses this non-bypass mode instead (acceptEdits, default,
# dontAsk or plan), with the tools listed in claude_root_allowed_tools allowed without asking.
# Unset as root, such runs fail at once and start-up warns.
# claude_root_permission_mode = "acceptEdits"
# claude_root_allowed_tools = ["Read", "Edit", "Write", "Bash(git:*)"]

[agents.defaults.subagents]
max_concurrent = 8

[memory]
backend = "surreal"
# The embedded persistent store is the default: the database (SQLite, the file quorvessan.sqlite3
# in this folder) runs in-process, needs no container, and its data survives restarts. The folder
# is created on first run.
surreal_url = "surrealkv://~/.quorvessan-world/db"
surreal_ns = "quorvessan-world"
surreal_db = "main"
# For a PostgreSQL server instead, point surreal_url at it and give its login outside this file:
# SURREAL_USER and SURREAL_PASS in the environment, or the password in the credential store
# (`quorvessan-world credentials set quorvessan_world.database.password -`). No password is built in.
# surreal_url = "postgresql://db.example:5432/quorvessan"
# surreal_user = "quorvessan"
vector_search = true
# The database is the only memory backend: if it is unreachable at start-up, the gateway exits.

[plugins]
wasm_sandbox = true

[credentials]
# Where secrets (model keys, connection and webhook secrets, the gateway token) are kept:
# "auto" takes the encrypted file store in ~/.quorvessan-world/secrets/ once it holds secrets, else
# the desktop's keyring (Secret Service) when one answers unlocked, else the file store; "keyring"
# or "file" takes that one only ("keyring" saves nothing on a server without a desktop session);
# "vault" the unlocked vault of the account QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL names. Move
# secrets between them with `quorvessan-world credentials migrate --from ... --to ...`.
backend = "auto"

[telemetry]
log_level = "info"

# ---------------------------------------------------------------------------
# LLM providers
# ---------------------------------------------------------------------------
# Keyless first, like the desktop application: the default rides an installed `claude` command-line
# program (your existing Claude subscription, no API key). Chat answers only through the provider
# chosen here; the directors' check-ins that cannot reach it try a local Ollama once. Adding
# ANTHROPIC_API_KEY, GEMINI_API_KEY and the like to the environment graduates individual tiers to
# cloud APIs.

[llm]
provider = "claude-code"
base_url = "claude-code://"
api_key_env = "CLAUDE_CODE_CLI"

# The locally installed `claude` program is driven as a provider without an API key, using your
# Claude subscription. When it is not installed, chat cannot answer and the start-up log says so
# and what to do.
[llm.providers.claude-code]
base_url = "claude-code://"
api_key_env = "CLAUDE_CODE_CLI"

[llm.providers.codex]
base_url = "codex://"
api_key_env = "CODEX_CLI"

[llm.providers.ollama]
base_url = "http://127.0.0.1:11434"
api_key_env = "OLLAMA_API_KEY"

[llm.providers.anthropic]
base_url = "https://api.anthropic.com/v1"
api_key_env = "ANTHROPIC_API_KEY"

[llm.providers.openai]
base_url = "https://api.openai.com/v1"
api_key_env = "OPENAI_API_KEY"

[llm.providers.google]
base_url = "https://generativelanguage.googleapis.com/v1beta"
api_key_env = "GEMINI_API_KEY"

# ---------------------------------------------------------------------------
# Semantic model aliases
# ---------------------------------------------------------------------------
# Use these aliases everywhere instead of raw model names: swapping a model is a one-line change
# here, and nothing in the application or in the per-task routing needs to move.

[llm.models.operator-default]
provider = "claude-code"
model = "opus"

[llm.models.operator-fallback]
provider = "ollama"
model = "gemma4:latest"

[llm.models.interpreter-default]
provider = "claude-code"
model = "sonnet"

[llm.models.interpreter-fallback]
provider = "google"
model = "gemini-2.5-flash"

# ---------------------------------------------------------------------------
# Mode presets (temperature / max_tokens)
# ---------------------------------------------------------------------------

[routing.modes.deep]
temperature = 0.2
max_tokens = 8192

[routing.modes.fast]
temperature = 0.2
max_tokens = 2048

# ---------------------------------------------------------------------------
# Model tiers: the two semantic lanes the runtime resolves against
# ---------------------------------------------------------------------------
# A tier's model may be an alias above; the alias then names the provider as well, and `provider`
# here counts only for a plain model name. Every provider a tier names must be one of
# [llm.providers] (or [llm] provider): start-up refuses a tier naming any other.

[routing.model_tiers.operator]
provider = "ollama"
model = "operator-default"
mode = "deep"

[routing.model_tiers.interpreter]
provider = "ollama"
model = "interpreter-default"
mode = "fast"

# ---------------------------------------------------------------------------
# Task-kind routing
# ---------------------------------------------------------------------------

# Lightweight intake and classification go to the interpreter tier. The orchestrator
# uses prompt interpretation as the gate before deeper work, so this is the load-bearing route of
# the fast layer.
[routing.task_kinds.prompt-interpretation]
generation_tier = "interpreter"
review_tier     = "interpreter"
fallback_tiers  = ["operator"]
mode            = "fast"

# Anything else runs on the operator tier by default; a task kind that should route elsewhere gets
# its own entry.
[routing.task_kinds.entity-enrichment]
generation_tier = "operator"
review_tier     = "operator"
fallback_tiers  = ["interpreter"]
mode            = "deep"

# Optional: mission policy controls
# [missions]
# starter_task_auto_queueing_enabled = true
# followup_task_proposal_enabled = true
# followup_auto_create_enabled = true
# default_review_cadence_hours = 24
# max_concurrent_orchestrator_runs = 4

# How the companion reaches you. Reminders, approvals, heartbeat summaries and finished agent runs
# always land on the operator feed; these settings control whether they also chase you.
# mobile_push = false (the default) keeps everything on your own machines: the mobile app raises
# alerts by polling the feed while it is open, and the desktop shell raises native notifications
# while it runs. true lets the gateway push to registered phones even with the app closed, which
# routes each notification's title and body through Expo's push service.
# [notifications]
# mobile_push = false
)toml";

}  // namespace qv::gateway::config
