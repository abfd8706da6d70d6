#pragma once
// The small rules every creator of tasks shares: how a task kind is written, which priorities and
// status words are understood, how a mission decides a task's entity, and what the feed says about a
// new task. Plain functions on copies; none touches the world.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/statuses.hpp"

namespace qv::gateway {

// Trimmed (Unicode white space) and ASCII-lower-cased; empty becomes none; "followup", "follow-up"
// and "reminder" all become "reminder". Every other kind stays in that folded form.
std::optional<std::string> canonicalize_task_kind(const std::optional<std::string>& kind);

// "low", "medium", "high" or "critical" in any ASCII case, with nothing around it.
bool is_valid_priority(std::string_view value);

// The loose status reader of filters: Unicode-lower-cased, untrimmed; "in-queue", "in_progress",
// "error" and "canceled" are understood too, and every unknown word means backlog.
TaskStatus task_status_from_str(std::string_view value);

// The entity and mission a task is filed under.
struct TaskPlacement {
  std::optional<std::string> entity_id;
  std::optional<std::string> mission_id;
};
// Without a mission id the ids come back as given. With one, the mission must exist (first match
// by exact id) and, when an entity id is given too, belong to it; a task naming only the mission
// takes the mission's entity. Refusals are the HTTP status 400.
tl::expected<TaskPlacement, int> resolve_task_entity_and_validate_mission(
    const std::vector<Mission>& missions, std::optional<std::string> entity_id,
    std::optional<std::string> mission_id);

// The detail of the "task_created" feed event for a task of this kind (exact match), if any.
std::optional<std::string> task_created_detail(const std::optional<std::string>& kind);

}  // namespace qv::gateway
