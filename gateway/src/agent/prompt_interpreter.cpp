#include "gateway/src/agent/prompt_interpreter.hpp"

#include "common/code_fence.hpp"

namespace qv::gateway::interpreter {

std::string build_interpretation_system_prompt() {
  return "You are the Prompt Interpreter. You turn a messy user request into a single machine-readable brief "
         "for "
         "downstream routing.\n"
         "\n"
         "Rules:\n"
         "- Infer entity from the text (id, name, or product). If none, use \"unknown\".\n"
         "- task_kind must be a short kebab-case label (e.g. entity-enrichment, content-draft, code-task, "
         "extract-task, follow-up-planning, entity-review, general).\n"
         "- goal: one clear sentence.\n"
         "- constraints: bullet-style text in a single string if needed; empty string if none.\n"
         "- suggested_worker: short label (e.g. \"content\", \"code\", \"research\", \"ops\").\n"
         "- urgency: one of low, normal, high (default normal if unclear).\n"
         "\n"
         "Return exactly one JSON object with these keys (all strings): entity, task_kind, goal, "
         "constraints, "
         "suggested_worker, urgency.\n"
         "No markdown fences, no commentary outside the JSON.";
}

std::string build_interpretation_user_prompt(const Task& task, const std::optional<Entity>& entity) {
  std::string out = "User prompt (task title):\n" + task.title;
  if (!task.dept.empty() && task.dept != "General") out += "\n\nDepartment hint: " + task.dept;
  if (!task.roles.empty()) {
    out += "\n\nRoles hint: ";
    for (size_t i = 0; i < task.roles.size(); ++i) out += (i ? ", " : "") + task.roles[i];
  }
  if (entity) {
    out += "\n\nLinked entity: id=" + entity->id + " name=" + entity->name;
    if (entity->description) out += "\n\nEntity description: " + *entity->description;
  }
  out += "\n\nReturn JSON only.";
  return out;
}

Result<PromptInterpretationBrief> parse_prompt_interpretation_brief(std::string_view answer) {
  auto decoded = json::decode<PromptInterpretationBrief>(strip_code_fences(answer));
  if (!decoded) return fail("invalid interpretation JSON: {}", decoded.error().render());
  return std::move(*decoded);
}

}  // namespace qv::gateway::interpreter
