#pragma once
// The prompt interpreter's texts: the request to turn a task into one machine-readable routing
// brief, and the reader of the brief the model answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::interpreter {

struct PromptInterpretationBrief {
  std::optional<std::string> entity;
  std::optional<std::string> task_kind;
  std::optional<std::string> goal;
  std::vector<std::string> constraints;
  std::optional<std::string> suggested_worker;
  std::optional<std::string> urgency;

  bool operator==(const PromptInterpretationBrief&) const = default;
};

std::string build_interpretation_system_prompt();

// The request: task title, department and role hints, and the linked entity when there is one.
std::string build_interpretation_user_prompt(const Task& task, const std::optional<Entity>& entity);

// Trims the answer, unwraps one code fence ("```json" or "```") and reads the brief; fails with
// "invalid interpretation JSON: <reader's message>".
Result<PromptInterpretationBrief> parse_prompt_interpretation_brief(std::string_view answer);

}  // namespace qv::gateway::interpreter

QV_JSON_CODEC(qv::gateway::interpreter::PromptInterpretationBrief);
