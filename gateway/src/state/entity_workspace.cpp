#include "gateway/src/state/entity_workspace.hpp"

#include <string_view>

namespace qv::gateway {

std::string entity_workspace(const Entity& entity) {
  if (!entity.owner) return "default";
  std::string_view s = *entity.owner;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s.empty() ? std::string("default") : std::string(s);
}

EntityWorkspaces entity_workspaces(const std::vector<Entity>& entities) {
  EntityWorkspaces out;
  out.reserve(entities.size());
  for (const auto& e : entities) out.try_emplace(e.id, entity_workspace(e));
  return out;
}

}  // namespace qv::gateway
