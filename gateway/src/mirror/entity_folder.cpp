/*
 * Brings an entity's folder on disk up to date and renders the two documents at its top. Control
 * runs from the logging wrapper to the inner function, which makes all directories first, then the
 * read-me of each knowledge area, the entity's read-me and last the operating brief. Nothing is
 * rolled back on failure; a later call finds what exists and fills in the rest. The read-me keeps
 * its content once it has any, whereas the brief is replaced on each successful call.
 */
#include "gateway/src/mirror/entity_folder.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/mirror/layout.hpp"
#include "gateway/src/mirror/text_util.hpp"

namespace qv::gateway::mirror {

// The path depends on the name as well as the id: segments "a" and "b" give entities/a--b, so an
// entity whose name segment changes resolves to a different folder.
fs::path entity_dir(std::string_view workspace_id, const Entity& entity) {
  return workspace_root(workspace_id) / "entities" /
         fmt::format("{}--{}", safe_segment(entity.name), safe_segment(entity.id));
}

Result<fs::path> ensure_entity_folder_inner(std::string_view workspace_id, const Entity& entity,
                                            const Clock& clock) {
  fs::path dir = entity_dir(workspace_id, entity);
  // A Status cannot be returned as a Result<fs::path>, so the error is taken out and wrapped
  // again, keeping its message for the caller.
  auto failed = [](const Status& s) { return tl::unexpected(s.error()); };
  // Every folder in one step: each parent synced once.
  std::vector<fs::path> dirs;
  // These four belong to the entity layout itself; the two shared lists below add five activity
  // folders and eight knowledge areas, seventeen directories in all.
  for (const char* sub : {"notes", "tasks", "chats", "consolidations"}) dirs.push_back(dir / sub);
  for (const auto& name : named_dirs()) dirs.push_back(dir / name);
  for (const auto& area : knowledge_areas()) dirs.push_back(dir / area);
  if (auto s = make_dirs(dirs); !s) return failed(s);
  // Goes over the knowledge areas again, now existing, to write the README.md of each one where it
  // is missing or empty. It has to follow the folder step, so that its own directory pass finds
  // nothing left to make.
  if (auto s = ensure_knowledge_layout(dir, knowledge_areas(), clock); !s) return failed(s);
  fs::path readme = dir / "README.md";
  std::error_code ec;
  // Missing, or emptied by a cut just after it was written.
  if (fs::file_size(readme, ec) == 0 || ec) {
    // Both tests above are needed: for a missing file file_size reports an error and returns the
    // largest value, not 0. Any other failed probe leads here too. A read-me with content is left
    // alone, so edits made by hand survive.
    if (auto s = write_file(readme, entity_index_markdown(entity, workspace_id)); !s) return failed(s);
  }
  // Works on a copy, so that the folder can be shown as the local path without changing the
  // caller's entity.
  Entity shown = entity;
  // A path may hold bytes that are not valid UTF-8, while the brief is text, hence the lossy
  // conversion.
  shown.local_path = lossy_utf8(dir.string());
  // Written without looking at the existing file, so edits made in it by hand last only until the
  // next call; lasting changes belong in the entity's fields.
  if (auto s = write_file(dir / "quorvessan_world.md",
                          entity_operating_brief_markdown(shown, workspace_id, clock));
      !s) {
    return failed(s);
  }
  return dir;
}

// An empty result does not tell the caller why it failed; callers that need the cause use the
// inner form.
std::optional<fs::path> ensure_entity_folder(std::string_view workspace_id, const Entity& entity,
                                             const Clock& clock) {
  auto r = ensure_entity_folder_inner(workspace_id, entity, clock);
  if (r) return *r;
  // The logger is created at the first failure and then reused; initialisation of a function-local
  // static is thread-safe.
  static const auto log = qv::logger("quorvessan_world::local_vault");
  log->warn("local vault: failed to create entity folder entity_id={} error={}", entity.id,
            r.error().message());
  return std::nullopt;
}

// Contains no time, so the text depends on the entity and workspace id alone. As the file is
// normally written once, later changes of name or description show up in the brief, not here.
std::string entity_index_markdown(const Entity& entity, std::string_view workspace_id) {
  return fmt::format(
      "---\n"
      "type: entity\n"
      "id: {}\n"
      "workspace: {}\n"
      "promotion_status: \"canonical\"\n"
      "read_policy: \"read_by_default\"\n"
      "canonical: true\n"
      "---\n"
      "\n"
      "# {}\n"
      "\n"
      "{}\n"
      "\n"
      "## Project Operating Picture\n"
      "\n"
      "Use this entity folder as the project-local operating layer. Record the goal, narrative, stack, local "
      "roots, deployment targets, chats, actions, recurring jobs, and director handoffs here as "
      "human-readable "
      "files.\n"
      "\n"
      "## Knowledge Pipeline\n"
      "\n"
      "This entity has the same promotion layout as the workspace:\n"
      "\n"
      "- `raw/` for untrusted captures and possible junk\n"
      "- `working/` for temporary execution material\n"
      "- `canonical/` for durable entity truth\n"
      "- `narrative/` for story-so-far and strategy continuity\n"
      "- `rules/` for entity-specific operating rules\n"
      "- `lessons/` for director/agent learnings scoped to this entity\n"
      "- `skills/` for reusable entity procedures\n"
      "- `audit/` for action evidence and verification\n"
      "\n"
      "Activity folders:\n"
      "\n"
      "- `actions/` for action records created by agents/tools\n"
      "- `missions/` for mission-scoped work records\n"
      "- `recurring/` for heartbeat and recurring-job traces\n"
      "- `outputs/` for generated deliverables\n"
      "\n"
      "Keep promotion deliberate. The agent loop should not treat raw files as truth until they are "
      "classified and promoted.\n",
      yaml_escape(entity.id), yaml_escape(workspace_id), trim_text(entity.name),
      trimmed_or_empty(entity.description));
}

std::string entity_operating_brief_markdown(const Entity& entity, std::string_view workspace_id,
                                            const Clock& clock) {
  // Keeps the line even when the value is absent or blank, giving "- Type: " with nothing after
  // it, so the brief shows which fields are still open.
  auto field = [](std::string_view label, const std::optional<std::string>& v) {
    std::string value = trimmed_or_empty(v);
    return fmt::format("- {}: {}\n", label, value);
  };
  // Presence decides, not content: an empty primary_goal still hides goals, and goals is used only
  // when primary_goal is absent.
  const auto& goal = entity.setup.primary_goal ? entity.setup.primary_goal : entity.goals;
  // Status is not optional, so it bypasses field and is trimmed directly.
  std::string identity = field("Type", entity.type) + field("Description", entity.description) +
                         field("What it is", entity.setup.what_it_is) + field("Primary goal", goal) +
                         field("Success criteria", entity.setup.success_criteria) +
                         fmt::format("- Status: {}\n", trim_text(entity.status));
  std::string roots = field("Local path", entity.local_path) +
                      field("Default workspace root", entity.default_workspace_root) +
                      field("Repo path", entity.setup.repo_path) + field("Memory scope", entity.memory_scope);
  return fmt::format(
      "---\n"
      "type: entity-operating-brief\n"
      "id: {id}\n"
      "workspace: {ws}\n"
      "canonical: false\n"
      "source_of_truth: database\n"
      "updated_at: {now}\n"
      "---\n"
      "\n"
      "# {name}\n"
      "\n"
      "This is the local operating brief for the entity. The embedded database remains the canonical "
      "structured source of truth; this file is the readable working layer for humans and agents.\n"
      "\n"
      "## Identity\n"
      "\n"
      "{identity}"
      "\n"
      "## Working Roots\n"
      "\n"
      "{roots}"
      "\n"
      "## Current Context\n"
      "\n"
      "{context}\n"
      "\n"
      "## Operating Rules\n"
      "\n"
      "{rules}\n"
      "\n"
      "## Memory And Execution\n"
      "\n"
      "- Keep durable facts in canonical entity fields, mission notes, or promoted docs.\n"
      "- Store raw captures in `raw/` until reviewed.\n"
      "- Store working plans and command output in `working/`.\n"
      "- Store reusable corrections in `lessons/`.\n"
      "- Store evidence and approvals in `audit/`.\n"
      "- Generated deliverables belong in `outputs/` unless they are part of the source project.\n",
      fmt::arg("id", yaml_escape(entity.id)), fmt::arg("ws", yaml_escape(workspace_id)),
      fmt::arg("now", now_rfc3339(clock)), fmt::arg("name", trim_text(entity.name)),
      fmt::arg("identity", identity), fmt::arg("roots", roots),
      fmt::arg("context", entity.active_context ? *entity.active_context
                                                : std::string("No active context has been captured yet.")),
      fmt::arg("rules", entity.operating_rules
                            ? *entity.operating_rules
                            : std::string("No entity-specific operating rules have been captured yet.")));
}

}  // namespace qv::gateway::mirror
