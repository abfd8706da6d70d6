// Where an entity's work lives, which tasks the executor may take, and the prompt it gives them.

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/missions/director_rules.hpp"

#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/world/task_approvals.hpp"
#include "tools/host_process.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;

namespace {}  // namespace

std::string entity_workspace_id(const Entity& entity) {
  return trimmed_or_none(entity.owner).value_or("default");
}

std::variant<RunFolder, int> resolve_entity_agent_run_cwd(const Entity& entity,
                                                          const std::optional<std::string>& requested,
                                                          const config::HostSettings& host) {
  // Every folder a run may work in passes the host gate at the moment the run starts, whenever and
  // however it was stored: a value kept from before the gate, or changed on disk since, is judged now.
  const policy::HostGate gate(host);
  const std::string workspace = entity_workspace_id(entity);
  std::vector<fs::path> candidates;
  bool refused = false;
  for (const auto* text : {&entity.local_path, &entity.default_workspace_root, &entity.setup.repo_path}) {
    auto p = existing_local_path(*text);
    if (!p) continue;
    if (auto admitted = gate.run_folder(workspace, p->string())) {
      candidates.push_back(std::move(*admitted));
    } else {
      refused = true;
    }
  }
  // The entity's own mirror folder stands in only for folders that are not there, never for ones
  // refused: the run would otherwise go on somewhere the user did not choose.
  if (candidates.empty() && refused) return 403;
  if (candidates.empty()) {
    if (auto folder = mirror::ensure_entity_folder(workspace, entity)) {
      if (!gate.run_folder(workspace, folder->string())) return 403;
      candidates.push_back(*folder);
    }
  }
  RunFolder folder;
  for (const auto& c : candidates) {
    std::error_code ec;
    auto canonical = fs::canonical(c, ec);
    if (!ec) folder.roots.push_back(std::move(canonical));
  }
  if (folder.roots.empty()) return 424;
  const auto wanted = trimmed_or_none(requested);
  if (!wanted) {
    folder.cwd = folder.roots.front();
    return folder;
  }
  std::error_code ec;
  folder.cwd = fs::canonical(config::expand_tilde(*wanted), ec);
  if (ec) return 400;
  const bool inside_a_root = std::any_of(folder.roots.begin(), folder.roots.end(), [&](const fs::path& root) {
    return tools::path_within(folder.cwd, root);
  });
  // Inside an admitted folder is not always admitted: a root of the operator's may hold the home
  // folder's hidden folders or the gateway's data.
  if (!inside_a_root || !gate.run_folder(workspace, folder.cwd.string())) return 403;
  return folder;
}

namespace task_executor {

bool is_executable(const Task& task) {
  return marked_executable(task);
}

bool selectable(const Task& task, const Entity& entity, Timestamp now) {
  if (!is_executable(task)) return false;
  if (task.task_kind == kPersonalTaskKind || task.task_kind == kToDoTaskKind) return false;
  if (task.status != TaskStatus::Queued || task.requires_human_approval) return false;
  if (attempt_count(task) > 1) return false;
  if (meta_marker(task, "autoRunAttempted")) return false;
  if (executor_needs_approval(task, entity) && !meta_marker(task, "approvedAt")) return false;
  // Compared as instants: texts with other offsets or fractions do not sort like times.
  if (auto next = meta_marker(task, "nextAttemptAt")) {
    if (auto at = parse_rfc3339(*next); at && *at > now) return false;
  }
  return true;
}

std::string build_task_prompt(const Task& task, const std::optional<Mission>& mission) {
  std::string out =
      "You are completing one task for the operator, unattended. Nobody is watching, so finish it or say "
      "precisely "
      "why you cannot.\n\n";
  out += fmt::format("TASK: {}\n", trim_unicode(task.title));
  std::optional<std::string> details;
  if (auto d = meta_marker(task, "description")) {
    details = std::string(trim_unicode(*d));
  } else if (auto r = trimmed_or_none(task.result)) {
    details = *r;
  }
  if (details) out += fmt::format("DETAILS: {}\n", *details);
  if (mission) {
    out += fmt::format("\nPARENT MISSION: {}\n", trim_unicode(mission->title));
    if (!trim_unicode(mission->goal).empty())
      out += fmt::format("MISSION GOAL: {}\n", trim_unicode(mission->goal));
  }
  out +=
      "\nHOW TO WORK:\n"
      "1. Work only inside the current project directory. Never read or write files outside it, and never "
      "run "
      "commands that reach beyond it.\n"
      "2. Check the current state first (`git status`, the relevant files) before changing anything.\n"
      "3. Do the smallest complete change that finishes this task, and leave the tree working \u2014 never "
      "half-migrated.\n"
      "4. Do not send anything outward (email, posts, messages, deploys). Anything outward-facing belongs to "
      "the "
      "operator's approval queue, not to you.\n";
  out +=
      "\nEnd your reply with exactly one line:\n"
      "TASK_STATUS: done|blocked \u2014 <one sentence>\n"
      "Use `done` only if the task is actually finished. Use `blocked` if you need a decision, a credential, "
      "or "
      "anything outside this directory.\n";
  return out;
}

std::string critic_prompt(const std::optional<std::string>& persona, std::string_view review_prompt,
                          std::string_view evidence) {
  std::string out;
  if (persona) out = fmt::format("{}\n\n---\n\n", *persona);
  out += fmt::format("{}\n\n## Evidence from the working directory\n{}\n", review_prompt, evidence);
  return out;
}

}  // namespace task_executor

}  // namespace qv::gateway
