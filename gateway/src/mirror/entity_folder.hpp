#pragma once
// One folder per entity in its workspace's "entities" folder, named "<name segment>--<id segment>",
// with the workspace's activity folders and knowledge areas, a read-me written once, and an operating
// brief (`quorvessan_world.md`) rewritten from the entity on every call. Blocking.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway::mirror {

// workspace_root(workspace_id)/entities/<safe_segment(name)>--<safe_segment(id)>. Touches no disk.
fs::path entity_dir(std::string_view workspace_id, const Entity& entity);

// Makes the folder and whatever of its layout is missing, writes README.md when missing and the
// operating brief always (showing the folder as "Local path"); returns the folder. The first failure
// ends it with the operating system's message.
Result<fs::path> ensure_entity_folder_inner(std::string_view workspace_id, const Entity& entity,
                                            const Clock& clock = *system_clock());

// As the inner form; a failure is logged as a warning and gives none.
std::optional<fs::path> ensure_entity_folder(std::string_view workspace_id, const Entity& entity,
                                             const Clock& clock = *system_clock());

// README.md of the entity folder.
std::string entity_index_markdown(const Entity& entity, std::string_view workspace_id);

// quorvessan_world.md; its "Local path" line shows `entity.local_path`.
std::string entity_operating_brief_markdown(const Entity& entity, std::string_view workspace_id,
                                            const Clock& clock = *system_clock());

}  // namespace qv::gateway::mirror
