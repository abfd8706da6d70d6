#pragma once
// The durable mirror of the world's entity list: table `entities`, one row per entity with the
// workspace and personal-owner ids in their own columns and the entity's JSON without `id` as the
// document. Changes reach the table through passes over the world's list, and one entity's row
// through `upsert_latest` and `remove` when a request changes that entity alone.

#include <functional>
#include <memory>
#include <vector>

#include "gateway/src/state/entity.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class EntityStore {
 public:
  explicit EntityStore(std::shared_ptr<Database> db);

  // Creates the table and its indexes when missing.
  boost::asio::awaitable<Status> init_schema();
  // Every entity that reads, in the database's order; an unreadable row is skipped with the warning
  // "EntityStore: dropping malformed row" and kept in the table. Marks the store hydrated.
  // Error: "select entities: <database error>".
  boost::asio::awaitable<Result<std::vector<Entity>>> list_all();
  // Makes the table equal to the world's entities (see `TaskStore::sync_all` for the guarantees).
  // Errors: "upsert entity <id>: …", "select entities for prune: …", "delete entity <id>: …".
  boost::asio::awaitable<Status> sync_all(std::function<std::vector<Entity>()> current);
  // Writes the rows of the entities `current` answers for `refs`, as `TaskStore::write_rows` does.
  // Error: "<n> of <m> entity rows failed to write: upsert entity <id>: …".
  boost::asio::awaitable<Status> write_rows(std::vector<RowRef> refs,
                                            std::function<std::optional<Entity>(const RowRef&)> current);
  // Writes the row of the entity `latest` answers (nothing when it answers none), asked inside the
  // database's job so the row never goes back to an older copy than one written before it.
  // `alongside`, when given, runs in the row's transaction right after it: both are written or
  // neither is. Error: "upsert entity <id>: …", or `alongside`'s.
  boost::asio::awaitable<Status> upsert_latest(std::function<std::optional<Entity>()> latest,
                                               std::function<Status(memory::DbConnection&)> alongside = {});
  // The entities whose rows have the ids `ids` (a few), as stored now; an id without a readable row
  // is left out. Error: "read entity <id>: …".
  boost::asio::awaitable<Result<std::vector<Entity>>> read_rows(std::vector<std::string> ids);
  // Deletes the entity's row; a missing row is no error. Error: "delete entity <id>: …".
  boost::asio::awaitable<Status> remove(std::string id);
  // Deletes the rows of entities gone from the world (see `prune_rows`). Errors: "select entities
  // for prune: …", "delete entity <id>: …".
  boost::asio::awaitable<Status> prune(std::unordered_set<uint64_t> seen,
                                       std::function<bool(const std::string& id)> in_world);

  // What this store knows of its rows, and the marks of its passes.
  ListSync& sync() { return *sync_; }

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<ListSync> sync_;
};

// The entity's JSON form without its `id`.
Json entity_upsert_body(const Entity& entity);

}  // namespace qv::gateway
