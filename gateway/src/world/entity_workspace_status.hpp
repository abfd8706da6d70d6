#pragma once
// Where an entity's work happens, read from the entity record and the file system alone: a folder of
// its own outside the gateway's data, the notes folder of the workspace mirror, or nothing decided
// yet. The task executor asks before it runs a coding agent; the entity workspace routes show it to
// the user with the question and the four answers they may give.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

enum class WorkspaceKind : uint8_t { Repo, LocalFolder, VaultOnly, Unset };

// One answer offered to the user.
struct WorkspaceOption {
  std::string choice;
  std::string label;
  std::string detail;
  bool needs_path = false;
  std::optional<std::string> via;  // an API path the client visits first

  bool operator==(const WorkspaceOption&) const = default;
};

struct WorkspaceStatus {
  std::string entity_id;
  WorkspaceKind kind = WorkspaceKind::Unset;
  std::optional<std::string> path;
  bool exists = false;
  bool is_vault_fallback = false;       // the only folder is inside the gateway's own data
  bool needs_decision = false;          // the user has not said where the project lives
  std::optional<std::string> choice;    // the recorded choice, trimmed and lower-cased
  std::optional<std::string> asked_at;  // when the user was asked, trimmed
  std::optional<std::string> question;  // present exactly when a decision is needed
  std::vector<WorkspaceOption> options;

  bool operator==(const WorkspaceStatus&) const = default;
};

// The path a folder setting names: not blank, not a web address, `~` expanded, absolute (a bare
// name would be looked up in whatever folder the gateway was started from), something there.
std::optional<std::filesystem::path> existing_local_path(const std::optional<std::string>& text);

// The folders of the gateway's own data: the mirror root and `~/.quorvessan-world`, sorted, without
// a repeat. A folder inside one of them is no project folder.
std::vector<std::filesystem::path> workspace_vault_roots();

// "Does <name> have a repo? If not — …": the question put to the user, with the name trimmed.
std::string workspace_question(const Entity& entity);

// The four answers, in the order local_folder, new_project, vault_only, github (the last one sends
// the client to the entity's connection sessions first).
std::vector<WorkspaceOption> workspace_options(const std::string& entity_id);

// The status against the given vault roots. The first existing folder setting (the setup's
// `repoPath`, then `localPath`, then `defaultWorkspaceRoot`) outside every root decides; folders only
// inside the roots are a fallback that still needs a decision unless the user chose "vault_only";
// with none, "vault_only" points at the mirror folder and anything else is "unset". Never fails.
WorkspaceStatus workspace_status_with(const Entity& entity,
                                      const std::vector<std::filesystem::path>& vault_roots);

// The status against `workspace_vault_roots()`.
WorkspaceStatus workspace_status(const Entity& entity);

}  // namespace qv::gateway

template <>
struct qv::json::EnumWire<qv::gateway::WorkspaceKind> {
  static constexpr std::string_view type_name = "WorkspaceKind";
  static constexpr std::array<std::string_view, 4> wire = {"repo", "local_folder", "vault_only", "unset"};
  static constexpr std::array<std::string_view, 4> names = {"Repo", "LocalFolder", "VaultOnly", "Unset"};
};

QV_JSON_CODEC(qv::gateway::WorkspaceOption);
QV_JSON_CODEC(qv::gateway::WorkspaceStatus);
