#pragma once
// The pure half of mission planning: the prompt that asks the operations model for a mission's
// first tasks, the reader of its reply, and the keyword-scored template plan used when the model
// gives nothing usable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

// One task proposed for a mission, by the model or by the templates.
struct PlannedTask {
  std::string title;
  std::string description;
  uint32_t due_offset_days = 0;
  bool executable = false;
  bool requires_approval = false;
  std::optional<std::string> task_kind;

  bool operator==(const PlannedTask&) const = default;
};

// Reads one element of a model's plan: an object under the accepted key spellings (one field given
// under two spellings fails), or an array of the fields by position (at most six). Types are strict;
// `task_kind` may be null. Fails with a short message naming what was wrong.
Result<PlannedTask> read_planned_task(const Json& value);

// `text` without the lines that open or close a fenced code block.
std::string strip_markdown_fences(std::string_view text);

// The plan in a model's reply: the JSON array from the first '[' to the last ']' after the fences
// are dropped; unreadable or untitled elements are skipped, titles and descriptions trimmed, due
// offsets capped at 90 days, at most 8 kept. None when nothing usable is there.
std::optional<std::vector<PlannedTask>> parse_planned_tasks(std::string_view reply);

// The planner's prompt; a blank goal is replaced by the title, a context is cut to 600 characters.
std::string build_planner_prompt(std::string_view title, std::string_view goal, std::string_view entity_name,
                                 const std::optional<std::string>& context);

// "Profile: …", "Goals: …" and "Active context: …" of the entity, those present and not blank,
// joined by " | "; none when all are missing.
std::optional<std::string> entity_narrative_snippet(const Entity& entity);

// One row of the template plan.
struct StarterWorkstream {
  std::string_view title;
  std::string_view slug;
  std::string_view description;
  std::vector<std::string_view> keywords;
};

// The template rows that apply to the mission, best-scoring first (ties keep table order).
std::vector<StarterWorkstream> mission_starter_workstreams(std::string_view title, std::string_view goal);

// The template plan: 3 tasks, or 5 for a long title or goal, with staggered due days.
std::vector<PlannedTask> fallback_tasks(std::string_view title, std::string_view goal);

}  // namespace qv::gateway
