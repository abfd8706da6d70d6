#include "gateway/src/mirror/layout.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"

namespace qv::gateway::mirror {
namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  bool e = fs::exists(p, ec);
  return !ec && e;  // a failed probe counts as missing, so the read-me is written
}

struct AreaText {
  std::string_view area, title, description, policy;
};

constexpr AreaText kAreas[] = {
    {"raw", "Raw Capture", "Untrusted captured material, uploads, transcripts, imports, and possible junk.",
     "Do not inject by default. Classify first."},
    {"working", "Working Memory", "Temporary plans, drafts, command output, and execution scratch space.",
     "Use only for the active operation or when explicitly referenced."},
    {"canonical", "Canonical Truth",
     "Durable facts and references the AI may treat as trusted context after promotion.",
     "Eligible for prompt injection through controlled entity docs or mission notes."},
    {"narrative", "Narrative", "Story-so-far summaries, strategic continuity, and current direction.",
     "Inject compact summaries, not every underlying raw event."},
    {"rules", "Rules", "Standing instructions, constraints, preferences, and operating principles.",
     "High priority context when scoped to the active workspace/entity/director."},
    {"lessons", "Lessons", "Reusable corrections and learned behavior from previous runs.",
     "Recall selectively by director, entity, mission, or task type."},
    {"skills", "Skills", "Repeatable procedures that agents and directors can reuse.",
     "Load only the relevant skill for the current operation."},
    {"audit", "Audit", "Evidence of actions, approvals, model choices, tool calls, and verification.",
     "Use for review and accountability, not as creative context by default."},
};
constexpr AreaText kOtherArea = {"", "Knowledge Area", "Quorvessan knowledge pipeline area.",
                                 "Use according to the local promotion policy."};

}  // namespace

const std::vector<std::string>& named_dirs() {
  static const std::vector<std::string> v = {"actions", "missions", "recurring", "outputs", "runs"};
  return v;
}

const std::vector<std::string>& knowledge_areas() {
  static const std::vector<std::string> v = {"raw",       "working", "canonical", "narrative",
                                             "rules",     "lessons", "skills",    "audit"};
  return v;
}

Status ensure_named_dirs(const fs::path& base, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto s = make_dirs(base / name); !s) return s;
  }
  return {};
}

Status ensure_knowledge_layout(const fs::path& base, const std::vector<std::string>& areas, const Clock& clock) {
  for (const auto& area : areas) {
    fs::path dir = base / area;
    if (auto s = make_dirs(dir); !s) return s;
    fs::path readme = dir / "README.md";
    if (present(readme)) continue;
    if (auto s = write_file(readme, knowledge_dir_readme(area, clock)); !s) return s;
  }
  return {};
}

Status ensure_workspace_layout_inner(std::string_view workspace_id, const Clock& clock) {
  fs::path root = workspace_root(workspace_id);
  for (const char* sub : {"chats", "entities", "consolidations", "environments", "inbox/notes", "inbox/tasks",
                          "inbox/reminders"}) {
    if (auto s = make_dirs(root / sub); !s) return s;
  }
  if (auto s = ensure_named_dirs(root, named_dirs()); !s) return s;
  if (auto s = ensure_knowledge_layout(root, knowledge_areas(), clock); !s) return s;
  fs::path readme = root / "README.md";
  if (present(readme)) return {};
  return write_file(readme, workspace_readme_markdown(workspace_id, clock));
}

void ensure_workspace_layout(std::string_view workspace_id, const Clock& clock) {
  if (auto s = ensure_workspace_layout_inner(workspace_id, clock); !s) {
    static const auto log = qv::logger("quorvessan_world::local_vault");
    log->warn("local vault: failed to create workspace layout workspace_id={} error={}", workspace_id,
              s.error().message());
  }
}

std::string knowledge_dir_readme(std::string_view area, const Clock& clock) {
  const AreaText* t = &kOtherArea;
  for (const auto& a : kAreas) {
    if (a.area == area) t = &a;
  }
  return fmt::format(
      "---\n"
      "type: knowledge-area\n"
      "area: {}\n"
      "created_at: {}\n"
      "---\n"
      "\n"
      "# {}\n"
      "\n"
      "{}\n"
      "\n"
      "## Prompt Policy\n"
      "\n"
      "{}\n",
      yaml_escape(area), now_rfc3339(clock), t->title, t->description, t->policy);
}

std::string workspace_readme_markdown(std::string_view workspace_id, const Clock& clock) {
  return fmt::format(
      "---\n"
      "type: workspace\n"
      "workspace: {}\n"
      "created_at: {}\n"
      "---\n"
      "\n"
      "# Quorvessan Workspace\n"
      "\n"
      "This folder is the local Markdown mirror for workspace `{}`.\n"
      "\n"
      "The embedded database remains the canonical database. These files exist so you can inspect chats, "
      "notes, tasks, reminders, heartbeat consolidations, local runtime settings, and the knowledge "
      "promotion pipeline directly on disk.\n"
      "\n"
      "## Folders\n"
      "\n"
      "- `chats/` general chat transcripts\n"
      "- `entities/` entity/project folders with notes, tasks, entity-scoped chats, actions, and consolidations\n"
      "- `actions/` workspace-level action records\n"
      "- `missions/` workspace-level mission task records\n"
      "- `recurring/` recurring job notes and generated task traces\n"
      "- `outputs/` generated deliverables that do not belong in source projects\n"
      "- `consolidations/` workspace-level heartbeat consolidation summaries\n"
      "- `inbox/notes/` saved notes without an entity\n"
      "- `inbox/tasks/` saved tasks without an entity\n"
      "- `inbox/reminders/` saved reminders without an entity\n"
      "- `environments/` local runtime env files without secrets\n"
      "\n"
      "## Knowledge Pipeline\n"
      "\n"
      "- `raw/` captured material before trust decisions\n"
      "- `working/` temporary plans, drafts, command output, and scratch context\n"
      "- `canonical/` durable workspace truths that can be promoted into model context\n"
      "- `narrative/` story-so-far summaries and strategic continuity\n"
      "- `rules/` standing instructions, constraints, and operating principles\n"
      "- `lessons/` reusable corrections and behavior learned from previous work\n"
      "- `skills/` repeatable procedures agents/directors can reuse\n"
      "- `audit/` evidence of actions, model choices, approvals, and verification\n"
      "\n"
      "Promotion should be deliberate: raw material can become a note, narrative update, rule, lesson, "
      "skill, or canonical reference only after classification or user/director approval.\n",
      yaml_escape(workspace_id), now_rfc3339(clock), workspace_id);
}

}  // namespace qv::gateway::mirror
