#include "gateway/src/agent/run_prompts.hpp"

#include <fmt/format.h>

#include "common/json/value.hpp"
#include "common/text.hpp"

namespace qv::gateway {
namespace {

bool is_blank(std::string_view s) {
  return trim_ascii(s).empty();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string build_system_prompt(const Agent& agent, const std::optional<AgentGroup>& group) {
  std::vector<std::string> parts;
  if (group)
    parts.push_back(
        fmt::format("You are part of the {} director group ({}).", group->name, group->description));
  parts.push_back(fmt::format("You are {}, a {} ({}).", agent.name, agent.role, agent.kind));
  parts.push_back(
      fmt::format("Preferred provider/model: {} / {}.", agent.preferredProvider, agent.preferredModel));
  parts.push_back("Mission: " + agent.mission);
  parts.push_back("Profile: " + agent.profile);
  return join(parts, "\n\n");
}

std::string build_user_prompt(const Task& task, const std::optional<AgentGroup>& group,
                              const std::optional<Entity>& entity) {
  std::vector<std::string> lines;
  lines.push_back("Task: " + task.title);
  lines.push_back("Department: " + task.dept);
  if (group) lines.push_back(fmt::format("Director: {} — {}", group->name, group->description));
  if (!task.roles.empty()) lines.push_back("Roles: " + join(task.roles, ", "));
  if (entity) {
    auto opt = [&](std::string_view label, const std::optional<std::string>& v) {
      if (v) lines.push_back(fmt::format("{}: {}", label, *v));
    };
    lines.push_back("Entity: " + entity->name);
    opt("Entity stage", entity->stage);
    if (!entity->domains.empty()) lines.push_back("Entity domains: " + join(entity->domains, ", "));
    if (!entity->markets.empty()) lines.push_back("Entity markets: " + join(entity->markets, ", "));
    opt("Entity profile", entity->profile);
    opt("Entity goals", entity->goals);
    opt("Operating rules", entity->operating_rules);
    opt("Active context", entity->active_context);
  }
  return join(lines, "\n\n");
}

std::string augment_system_with_entity_memory(std::string system, bool task_has_entity,
                                              const std::optional<std::string>& short_term,
                                              const std::optional<std::string>& long_term) {
  if (!task_has_entity) return system;
  if (short_term && !is_blank(*short_term)) {
    system += "\n\n[Entity memory context — stay consistent with these notes]:\n";
    system += *short_term;
  }
  if (long_term && !is_blank(*long_term)) {
    system += "\n\n[Entity long-term memory — durable facts]:\n";
    system += *long_term;
  }
  return system;
}

std::string augment_system_with_entity_narrative(std::string system, const std::optional<Entity>& entity) {
  if (!entity) return system;
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"Profile", &entity->profile},
      {"Goals", &entity->goals},
      {"Active context", &entity->active_context},
      {"Operating rules", &entity->operating_rules},
      {"Content pipeline", &entity->content_pipeline},
  };
  bool any = false;
  for (const auto& [label, value] : fields) any = any || value->has_value();
  if (!any) return system;
  system += "\n\n[Entity narrative — long-term purpose; bias work toward these]:";
  for (const auto& [label, value] : fields) {
    if (!*value || is_blank(**value)) continue;
    system += fmt::format("\n{}: {}", label, trim_ascii(**value));
  }
  return system;
}

std::string build_enrichment_system_prompt() {
  return "You are the Entity Intake Assistant. Given minimal metadata about an entity, create a realistic "
         "editable draft.\n"
         "Do not invent specific real-world claims unless directly supported by the input.\n"
         "Prefer defaults, assumptions, and placeholders. Return a single JSON object with exactly these "
         "string "
         "fields (use empty string if no value): profile, goals, activeContext, operatingRules, notes, "
         "contentPipeline.\n"
         "No markdown, no explanation outside the JSON. Example: "
         R"({"profile":"...","goals":"...","activeContext":"...","operatingRules":"...","notes":"...","contentPipeline":"..."})";
}

std::string build_enrichment_user_prompt(const std::optional<Entity>& entity) {
  if (!entity) return "No entity context.";
  std::vector<std::string> lines;
  lines.push_back("Entity name: " + entity->name);
  if (entity->description) lines.push_back("Description: " + *entity->description);
  if (!entity->dept.empty()) lines.push_back("Department: " + entity->dept);
  if (entity->owner) lines.push_back("Owner: " + *entity->owner);
  lines.push_back("Return JSON only.");
  return join(lines, "\n");
}

std::optional<std::string> extract_policy_message(std::string_view output) {
  Json value = Json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("message");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qv::gateway
