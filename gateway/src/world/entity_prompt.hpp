#pragma once
// The canonical context a model reads about the entity at hand, its director and its active mission,
// as one markdown text. Pure: it builds text from its inputs and never fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/state/director.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/mission.hpp"

namespace qv::gateway::prompt_assembly {

// The director's own block (its brief and the lessons shown with it); owned by the directors, so it
// is handed in. May answer blank text.
using DirectorBlock =
    std::function<std::string(const Director& director, const std::optional<std::string>& entity_id,
                              const std::vector<DirectorLesson>& lessons)>;

// Every input is borrowed and may be absent or empty.
struct PromptInput {
  const std::vector<DirectorLesson>* lessons = nullptr;
  const Director* director = nullptr;
  const Entity* entity = nullptr;
  const Mission* mission = nullptr;
  // Used only with a director; without one the director section is left out.
  DirectorBlock director_block{};
};

// The sections that apply (operating contract, director block, entity block, mission block),
// separated by one blank line; empty when none applies.
std::string assemble_system_prompt(const PromptInput& input);

// Appends "- <label>: <trimmed value>" when the trimmed value is not empty.
void push_field(std::vector<std::string>& lines, std::string_view label,
                const std::optional<std::string>& value);

}  // namespace qv::gateway::prompt_assembly
