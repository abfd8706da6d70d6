#pragma once
// The one answer to "which workspace does this entity belong to": its `owner`, trimmed, with a blank
// or missing owner meaning "default". Every place that files an entity's records under a workspace
// (mirror folders, feed and action events, visibility) asks this, so they cannot disagree.

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

std::string entity_workspace(const Entity& entity);

// The workspace of each of `entities`, by entity id (the first entity with an id counts).
using EntityWorkspaces = std::unordered_map<std::string, std::string>;
EntityWorkspaces entity_workspaces(const std::vector<Entity>& entities);

// `entity_workspaces` of the world's entity list, kept from one use to the next and brought up to
// date from the list's noted writes (a create adds one entry, not a rebuild of every one); a write
// that did not say what it did makes it read the list whole again.
class EntityWorkspaceIndex {
 public:
  // Brings the index up to date with `entities`, under the list's read lock.
  void refresh(const Guarded<std::vector<Entity>>& entities);
  // Runs `f(const EntityWorkspaces&)` on the index as the last refresh left it.
  template <class F>
  auto read(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(workspaces_));
  }

 private:
  std::mutex mutex_;
  EntityWorkspaces workspaces_;
  unsigned long long version_ = 0;
  bool built_ = false;
};

}  // namespace qv::gateway
