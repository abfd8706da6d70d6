#pragma once
// The user's answer to "where does this entity's work happen?": checked and planned without touching
// anything, then carried out (the folder made, `git init` run when asked, the entity's fields set and
// written through). The status it leads to is world/entity_workspace_status.hpp.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/files.hpp"
#include "common/json/record.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/world/entity_workspace_status.hpp"

namespace qv::gateway {

class ControlState;

// The body of a decision: `choice` (required), `path` (string or null), `gitInit` (default false;
// null refused). Other keys are ignored.
struct WorkspaceDecision {
  std::string choice;
  std::optional<std::string> path;
  bool git_init = false;

  bool operator==(const WorkspaceDecision&) const = default;
};

// Why a decision failed. The first four are faults of the request, the others of the machine.
struct WorkspaceError {
  enum class Kind : uint8_t {
    UnknownChoice,
    MissingPath,
    RelativePath,
    NotADirectory,
    CreateFailed,
    GitMissing,
    GitInitFailed
  };
  Kind kind = Kind::UnknownChoice;
  std::string text;  // the argument of the message; unused by GitMissing

  // The sentence shown to the user.
  std::string message() const;
  // 400 for the request's faults, 424 for the machine's.
  int http_status() const;
};

// What a decision means; made by `plan_decision`, carried out by `apply_workspace_decision`.
struct WorkspacePlan {
  std::string message;
  std::optional<std::string> local_path;        // for the entity's `localPath`
  std::optional<std::string> repo_path;         // for the setup's `repoPath`
  std::optional<std::string> workspace_choice;  // "repo", "local_folder" or "vault_only"
  std::optional<std::filesystem::path> ensure_dir;
  std::optional<std::string> next_endpoint;
  bool init_git = false;
};

// The path text trimmed and `~/`-expanded. Refused when it is not absolute then (RelativePath, the
// trimmed text; a blank text as given) or names something that is not a folder (NotADirectory, the
// expanded text). A folder that does not exist yet is fine.
tl::expected<std::filesystem::path, WorkspaceError> resolve_decision_path(std::string_view text);

// The plan of `decision` for the entity `entity_id`. The choice is trimmed and lower-cased; "repo"
// is "local_folder"; "github" with a path is "local_folder" too. Reads file metadata, changes nothing.
tl::expected<WorkspacePlan, WorkspaceError> plan_decision(const std::string& entity_id,
                                                          const WorkspaceDecision& decision);

// The git program: the first regular file of "git" in each folder of PATH, `$HOME/.local/bin/git`,
// /usr/local/bin/git, /opt/homebrew/bin/git, /usr/bin/git.
std::optional<std::filesystem::path> locate_git();

inline constexpr std::chrono::seconds kGitInitTimeLimit{60};

// Makes the opened `folder` (as make_folder_exactly opened it) a git repository unless an entry
// ".git" is already there: `git init` runs in a private folder of the gateway's and the `.git` it made
// is copied into `folder` from its descriptor, so it lands there whatever the folder's path has
// become meanwhile, and is looked at there afterwards. GitMissing without git; GitInitFailed without
// a folder, when git cannot start, fails (its standard error, else its exit status) or outlives
// `limit` (its process group is then killed and reaped), or when the copy fails or is not there
// afterwards.
boost::asio::awaitable<tl::expected<void, WorkspaceError>> git_init(
    std::shared_ptr<const FileDescriptor> folder, std::chrono::milliseconds limit = kGitInitTimeLimit);

// The answer of a carried-out decision.
struct WorkspaceDecisionResponse {
  bool ok = true;
  std::string message;
  bool git_initialized = false;
  std::optional<std::string> next_endpoint;
  WorkspaceStatus status;
};

// A decision that could not be carried out: the HTTP status and the user's sentence, or the host
// gate's refusal as the gate gave it (its status is the API's to choose).
struct WorkspaceDecisionFailure {
  int status = 500;
  std::string message;
  std::optional<policy::HostRefusalKind> host_refusal;
};

// Carries out `decision` for `entity` (a copy the caller found visible): has the host gate
// (gateway/src/policy/host_gate.hpp) decide a path for the entity's workspace and plans the folder it
// resolved, makes the folder (on the blocking pool), runs `git init` when asked, ensures the mirror
// folder for "vault_only", then sets the stored entity's `localPath`, the setup's `repoPath`,
// `workspaceChoice` and `workspaceAskedAt` as the plan says, refreshes its readiness and writes the
// entities through. Failures: the gate's 403 (the workspace may not use this machine) and 400 (a
// folder refused), the plan's 400s, 424 for the folder and git, 404 when the entity left the world
// meanwhile (what was made on disk stays), 500 when the change could not be written to the table (it
// stays in the world, and the periodic pass writes it).
boost::asio::awaitable<tl::expected<WorkspaceDecisionResponse, WorkspaceDecisionFailure>>
apply_workspace_decision(const ServerState& state, ControlState& world, Entity entity,
                         WorkspaceDecision decision);

// One entity of the pending list.
struct PendingWorkspaceQuestion {
  std::string entity_id;
  std::string entity_name;
  std::string question;
  std::optional<std::string> asked_at;
  WorkspaceStatus status;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::WorkspaceDecision);
QV_JSON_CODEC(qv::gateway::WorkspaceDecisionResponse);
QV_JSON_CODEC(qv::gateway::PendingWorkspaceQuestion);
