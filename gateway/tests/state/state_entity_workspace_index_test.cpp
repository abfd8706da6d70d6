// The entity -> workspace index follows the entity list's writes: noted appends and changes are taken
// one by one, any other write makes it read the list again, so it never answers a stale workspace.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "gateway/src/state/entity_workspace.hpp"

namespace qv::gateway {
namespace {

Entity entity(std::string id, std::optional<std::string> owner) {
  Entity e;
  e.id = std::move(id);
  e.owner = std::move(owner);
  return e;
}

std::string workspace_of(EntityWorkspaceIndex& index, const std::string& id) {
  return index.read([&](const EntityWorkspaces& w) {
    auto it = w.find(id);
    return it == w.end() ? std::string("<none>") : it->second;
  });
}

TEST(EntityWorkspaceIndex, FollowsNotedWritesAndRereadsAfterAnyOther) {
  Guarded<std::vector<Entity>> entities;
  entities.write([](std::vector<Entity>& list) { list = {entity("a", std::nullopt), entity("b", "team")}; });
  EntityWorkspaceIndex index;
  index.refresh(entities);
  EXPECT_EQ(workspace_of(index, "a"), "default");
  EXPECT_EQ(workspace_of(index, "b"), "team");

  entities.write_noted([](std::vector<Entity>& list, ListEdits&) { list.push_back(entity("c", "other")); });
  entities.write_noted([](std::vector<Entity>& list, ListEdits& edits) {
    list[0].owner = "moved";
    edits.changed(0);
  });
  index.refresh(entities);
  EXPECT_EQ(workspace_of(index, "c"), "other");
  EXPECT_EQ(workspace_of(index, "a"), "moved");

  // A removal says nothing of what it did: the index reads the list again and forgets the entity.
  entities.write([](std::vector<Entity>& list) { list.erase(list.begin() + 1); });
  index.refresh(entities);
  EXPECT_EQ(workspace_of(index, "b"), "<none>");
  EXPECT_EQ(workspace_of(index, "c"), "other");
}

}  // namespace
}  // namespace qv::gateway
