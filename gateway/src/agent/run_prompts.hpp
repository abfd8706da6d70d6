#pragma once
// The two texts an in-process run sends its model (system and user), the sections that carry what
// the system knows about the task's entity, the enrichment prompts, and the message of a tool's
// policy refusal. Pure text functions; stored texts are inserted as they are unless noted.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/organisation.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {

// Paragraphs separated by blank lines: the group (when given), the agent, its preferred
// provider/model, mission and profile. Empty fields are printed empty.
std::string build_system_prompt(const Agent& agent, const std::optional<AgentGroup>& group);

// Lines separated by blank lines: task, department, director (group given), roles (when any), and
// the entity's lines (when given); a present but empty entity field still prints its line.
std::string build_user_prompt(const Task& task, const std::optional<AgentGroup>& group,
                              const std::optional<Entity>& entity);

// Appends the short- and long-term memory sections (texts not blank; sent untrimmed), only when the
// task names an entity.
std::string augment_system_with_entity_memory(std::string system, bool task_has_entity,
                                              const std::optional<std::string>& short_term,
                                              const std::optional<std::string>& long_term);

// Appends the entity's narrative (profile, goals, active context, operating rules, content
// pipeline; values trimmed, blank ones left out) when at least one of them is present.
std::string augment_system_with_entity_narrative(std::string system, const std::optional<Entity>& entity);

// The fixed instruction asking for one JSON draft of an entity's profile texts.
std::string build_enrichment_system_prompt();

// The entity's name, description, department and owner, then "Return JSON only."; without an entity,
// "No entity context.".
std::string build_enrichment_user_prompt(const std::optional<Entity>& entity);

// The "message" string of a JSON object (a policy refusal); none for anything else.
std::optional<std::string> extract_policy_message(std::string_view output);

}  // namespace qv::gateway
