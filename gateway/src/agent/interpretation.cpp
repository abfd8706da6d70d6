#include "gateway/src/agent/interpretation.hpp"

#include <fmt/format.h>

#include "common/code_fence.hpp"

namespace qv::gateway::interpreter {

std::string build_interpretation_system_prompt() {
  return "You are the prompt interpreter. Read the request and answer with one JSON object only, no markdown and "
         "no explanation, with these keys: entity (string or null), task_kind (string), goal (string), "
         "constraints (array of strings), suggested_worker (string or null), urgency (\"low\", \"normal\" or "
         "\"high\").";
}

std::string build_interpretation_user_prompt(const Task& task, const std::optional<Entity>& entity) {
  std::string out = "Request: " + task.title;
  if (!task.dept.empty()) out += "\nDepartment hint: " + task.dept;
  if (!task.roles.empty()) {
    out += "\nRole hints: ";
    for (size_t i = 0; i < task.roles.size(); ++i) out += (i ? ", " : "") + task.roles[i];
  }
  if (entity) out += fmt::format("\nLinked entity: {} ({})", entity->name, entity->id);
  return out;
}

Result<PromptInterpretationBrief> parse_prompt_interpretation_brief(std::string_view answer) {
  const std::string_view text = strip_code_fences(answer);
  auto decoded = json::decode<PromptInterpretationBrief>(text);
  if (!decoded) return fail("invalid interpretation JSON: {}", decoded.error().render());
  return std::move(*decoded);
}

}  // namespace qv::gateway::interpreter

template <>
struct qv::json::RecordFields<qv::gateway::interpreter::PromptInterpretationBrief> {
  using T = qv::gateway::interpreter::PromptInterpretationBrief;
  static constexpr std::string_view name = "PromptInterpretationBrief";
  static constexpr auto fields = std::make_tuple(
      optional("entity", &T::entity), optional("task_kind", &T::task_kind), optional("goal", &T::goal),
      defaulted("constraints", &T::constraints), optional("suggested_worker", &T::suggested_worker),
      optional("urgency", &T::urgency));
};

QV_JSON_RECORD_CODEC(qv::gateway::interpreter::PromptInterpretationBrief)
