/*
 * Builds the system prompt from optional parts in a fixed order: operating contract, director
 * block, entity, mission. Helpers trim the texts and drop blank ones, so a part with nothing to
 * say leaves no heading behind. The director's text comes from a callback in the input, and the
 * remaining sections are built here. Sections are separated by one blank line.
 */
#include "gateway/src/world/entity_prompt.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace qv::gateway::prompt_assembly {
namespace {

// This text goes to the model word for word, so an edit changes the prompt of each chat that
// includes it.
constexpr std::string_view kOperatingContract =
    "## Agent operating contract\n"
    "- Treat Quorvessan as the ledger and the tools/runtime as the executor.\n"
    "- Before acting, use the active entity, mission, pinned notes, docs, lessons, and recent memory as your "
    "source of truth.\n"
    "- Do not claim you created, changed, saved, scheduled, or sent anything unless a tool/API call actually "
    "performed that side effect.\n"
    "- When a user asks for durable work, prefer creating or updating local artifacts tied to the "
    "workspace/entity instead of leaving the result only in chat.\n"
    "- If context is missing, capture the gap as a note/task/question rather than rushing into irreversible "
    "action.\n"
    "- After a useful outcome or correction, make the result easy to learn from: summarize the durable "
    "artifact, decision, or next action clearly.";

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode(text));
}

// Puts the separator between parts only; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::optional<std::string> entity_block(const Entity& entity) {
  std::vector<std::string> lines{fmt::format("- Name: {}", trim_unicode(entity.name))};
  push_field(lines, "Description", entity.description);
  push_field(lines, "Profile", entity.profile);
  push_field(lines, "Goals", entity.goals);
  push_field(lines, "Active context", entity.active_context);
  push_field(lines, "Operating rules", entity.operating_rules);
  // Size 1 means that no field was added after the name. A blank name with a goal still yields a
  // block, while a blank name alone yields none.
  if (lines.size() == 1 && is_blank_unicode(entity.name)) return std::nullopt;
  return "## Active entity (canonical)\n" + join(lines, "\n");
}

std::vector<std::string> pinned_notes(const Mission& mission) {
  std::vector<std::string> notes;
  for (const auto& note : mission.canonical_notes) {
    if (!is_blank_unicode(note)) notes.push_back(trimmed(note));
  }
  return notes;
}

std::optional<std::string> mission_block(const Mission& mission) {
  const std::string narrative = mission.narrative ? trimmed(*mission.narrative) : std::string();
  const auto notes = pinned_notes(mission);
  // Title and goal alone do not make a block; they only accompany a narrative or a pinned note.
  if (narrative.empty() && notes.empty()) return std::nullopt;
  std::string block = "## Active mission\n";
  if (const auto title = trimmed(mission.title); !title.empty()) block += fmt::format("- Title: {}\n", title);
  if (const auto goal = trimmed(mission.goal); !goal.empty()) block += fmt::format("- Goal: {}\n", goal);
  if (!narrative.empty()) block += fmt::format("\n### Story so far\n{}\n", narrative);
  if (!notes.empty()) {
    block += "\n### Pinned notes (canonical)\n";
    for (const auto& note : notes) block += fmt::format("- {}\n", note);
  }
  // The block never ends with a line break.
  block.erase(block.find_last_not_of(" \t\r\n\f\v") + 1);
  return block;
}

// Must agree with the early return in `mission_block`; otherwise the contract could appear for a
// mission that adds no section, or be missing for one that does.
bool mission_has_story(const Mission& mission) {
  return (mission.narrative && !is_blank_unicode(*mission.narrative)) || !pinned_notes(mission).empty();
}

}  // namespace

// Adds nothing for an absent or blank value, which lets `entity_block` judge by the line count
// whether any field was filled.
void push_field(std::vector<std::string>& lines, std::string_view label,
                const std::optional<std::string>& value) {
  if (!value) return;
  const auto v = trim_unicode(*value);
  if (v.empty()) return;
  lines.push_back(fmt::format("- {}: {}", label, v));
}

std::string assemble_system_prompt(const PromptInput& input) {
  const bool has_lessons = input.lessons && !input.lessons->empty();
  std::vector<std::string> sections;
  // A mission counts only when it has a story, but an entity counts by its presence, even if its
  // block turns out empty. Lessons without a director bring in the contract alone, since only the
  // director callback receives them.
  if (input.director || input.entity || (input.mission && mission_has_story(*input.mission)) || has_lessons) {
    sections.emplace_back(kOperatingContract);
  }
  // The callback may be unset; the director then adds no block, though the contract is still
  // included.
  if (input.director && input.director_block) {
    // A lasting empty list lets the callback get a list even when the input has none.
    static const std::vector<DirectorLesson> kNone;
    std::optional<std::string> entity_id;
    if (input.entity) entity_id = input.entity->id;
    std::string block =
        input.director_block(*input.director, entity_id, input.lessons ? *input.lessons : kNone);
    if (!is_blank_unicode(block)) sections.push_back(std::move(block));
  }
  if (input.entity) {
    if (auto block = entity_block(*input.entity)) sections.push_back(std::move(*block));
  }
  if (input.mission) {
    if (auto block = mission_block(*input.mission)) sections.push_back(std::move(*block));
  }
  // With no sections the result is an empty string.
  return join(sections, "\n\n");
}

}  // namespace qv::gateway::prompt_assembly
