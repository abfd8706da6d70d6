#pragma once
// The fixed folder tree of a workspace (and, with the same lists, of an entity folder): activity
// folders, the eight knowledge areas with their read-mes, and the workspace read-me. Idempotent:
// missing pieces are made, existing files are never rewritten. Blocking.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/mirror/paths.hpp"

namespace qv::gateway::mirror {

// [actions, missions, recurring, outputs, runs]
const std::vector<std::string>& named_dirs();
// [raw, working, canonical, narrative, rules, lessons, skills, audit]
const std::vector<std::string>& knowledge_areas();

// Lays out workspace_root(id): chats, entities, consolidations, environments, inbox/{notes,tasks,
// reminders}, the named folders, the knowledge areas and README.md. The first failure ends it with
// the operating system's message; what was made stays.
Status ensure_workspace_layout_inner(std::string_view workspace_id, const Clock& clock = *system_clock());

// As the inner form; a failure is logged as a warning and otherwise ignored.
void ensure_workspace_layout(std::string_view workspace_id, const Clock& clock = *system_clock());

// Creates base/name for each name, in order.
Status ensure_named_dirs(const fs::path& base, const std::vector<std::string>& names);

// Creates base/area and base/area/README.md (when missing) for each area, in order.
Status ensure_knowledge_layout(const fs::path& base, const std::vector<std::string>& areas,
                               const Clock& clock = *system_clock());

// The README.md text of a knowledge area; names are matched exactly, unknown ones get a generic one.
std::string knowledge_dir_readme(std::string_view area, const Clock& clock = *system_clock());

// The workspace README.md text; shows the id exactly as given.
std::string workspace_readme_markdown(std::string_view workspace_id, const Clock& clock = *system_clock());

}  // namespace qv::gateway::mirror
