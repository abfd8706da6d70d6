#pragma once
// The two prompts that ask a model to turn a messy request (a task's title) into one routing brief,
// and the reader of the brief it answers. The brief's fields are taken as the model gives them.
// It sits beside the agent runtime, which runs interpretation tasks, so that the runtime writing the
// brief and the engine's follow-up reading it back share one shape.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::interpreter {

// Six texts, each empty when the model left its key out; written pretty in this order.
struct PromptInterpretationBrief {
  std::string entity;            // id, name or product; "unknown" when none
  std::string task_kind;         // short kebab-case label
  std::string goal;              // one sentence
  std::string constraints;       // bullet-style text, or empty
  std::string suggested_worker;  // "content", "code", "research", "ops" …
  std::string urgency;           // "low", "normal" or "high", unchecked

  bool operator==(const PromptInterpretationBrief&) const = default;
};

std::string build_interpretation_system_prompt();

// Blocks joined by an empty line: the title (untrimmed), a department hint (unless empty or exactly
// "General"), a roles hint, the linked entity and its description when it has one (even empty), and
// "Return JSON only.".
std::string build_interpretation_user_prompt(const Task& task, const std::optional<Entity>& entity);

// One code fence unwrapped, then exactly one brief object; no search inside surrounding prose. Fails
// with "invalid interpretation JSON: " and the reader's description (line and column).
Result<PromptInterpretationBrief> parse_prompt_interpretation_brief(std::string_view answer);

}  // namespace qv::gateway::interpreter

QV_JSON_CODEC(qv::gateway::interpreter::PromptInterpretationBrief);
