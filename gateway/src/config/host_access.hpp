#pragma once
// The one rule for everything that runs programs, or reads files, on this machine as the gateway's
// own user: the operator may (workspace "default": the gateway token, this machine's own anonymous
// caller and the local operator's accounts), and so may each workspace the operator names under
// `[host] allowed_workspaces`; nobody else, whatever their account may do in their own workspace.
//
// Ask it with the workspace the work is done for, at the moment the work would start:
//   - a route answers 403 with `kHostUseRefused` (api::refuse_host_use does both);
//   - a background run of a workspace's task skips the run and says why.
// Today it guards shell verifications, the mission engine's coding-agent beats, schedules for the
// runtime agents (which carry shell, system and coding-agent tools), the task executor's coding-agent
// runs, the orchestrator's shell and file tools, and the chat's machine tools. A coding-agent run of
// an entity, or an analysis of a local source folder, calls it the same way.

#include <array>
#include <string>
#include <string_view>

#include "gateway/src/config/app_config.hpp"

namespace qv::gateway::config {

// The machine's own folders: no run, and no folder the assistant writes to, may lie in one. /root is
// among them: it is root's home, and a gateway running as root keeps its own home's rules there.
inline constexpr std::array<std::string_view, 15> kSystemFolders = {
    "/bin",  "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
    "/proc", "/root", "/run", "/sbin", "/sys", "/usr",   "/var"};

// The operator's own workspace.
inline constexpr std::string_view kOperatorWorkspace = "default";

// The reason a refused caller is given.
inline constexpr std::string_view kHostUseRefused =
    "Running programs or reading files on this computer is reserved to the operator and to the workspaces "
    "named in [host] allowed_workspaces";

// Whether work for `workspace_id` may run programs or read files on this machine: the operator's
// workspace, or one listed in `host.allowed_workspaces` (byte for byte) while its programs can be
// sealed in a sandbox (common/sandbox.hpp): unsealed, they would reach the gateway's data as the
// operator's do.
bool may_use_host(const HostSettings& host, std::string_view workspace_id);

// Why `workspace_id` may not use the host: kHostUseRefused, or, for a listed workspace, that no
// sandbox can be made and what is missing. For a caller `may_use_host` refused.
std::string host_use_refusal(const HostSettings& host, std::string_view workspace_id);

}  // namespace qv::gateway::config
