/*
 * Works out the workspace of an entity and keeps a map from entity id to workspace in step with a
 * changing list. A refresh patches the entries that the list's journal reports, or rebuilds the
 * map.
 */
#include "gateway/src/state/entity_workspace.hpp"

#include <optional>
#include <string_view>

namespace qv::gateway {

std::string entity_workspace(const Entity& entity) {
  if (!entity.owner) return "default";
  std::string_view s = *entity.owner;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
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

void EntityWorkspaceIndex::refresh(const Guarded<std::vector<Entity>>& entities) {
  entities.read_journaled(
      [&](const std::vector<Entity>& list, unsigned long long version, const ListJournal& journal) {
        // The list's lock is taken first and this mutex second, so a callback given to `read` must
        // not lock the list, or the two orders could deadlock.
        std::lock_guard lock(mutex_);
        // `built_` matters for a list still at version 0, which would otherwise match the initial
        // `version_` and leave the map empty.
        if (built_ && version == version_) return;
        std::optional<ListChanges> changes;
        if (built_) changes = journal.since(version_, list.size());
        if (changes) {
          for (size_t i : changes->changed)
            workspaces_.insert_or_assign(list[i].id, entity_workspace(list[i]));
          for (size_t i = changes->appended_from; i < list.size(); ++i) {
            workspaces_.try_emplace(list[i].id, entity_workspace(list[i]));
          }
        } else {
          workspaces_ = entity_workspaces(list);
          built_ = true;
        }
        version_ = version;
      });
}

}  // namespace qv::gateway
