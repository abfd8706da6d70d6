#pragma once
// The durable copy of the world's missions: table `missions`, one row per mission with the entity
// and the status in their own columns (the by-entity readers filter on them) and the mission's
// fields other than `id` as a JSON document.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/src/state/mission.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class MissionStore {
 public:
  explicit MissionStore(std::shared_ptr<Database> db);

  // Creates the table and its entity and status indexes when missing.
  boost::asio::awaitable<Status> init_schema();
  // Replaces the mission's row whole. Error: "upsert mission <id>: <database error>".
  boost::asio::awaitable<Status> upsert(const Mission& mission);
  // `upsert` with `alongside` run in the same transaction right after the row: both are written or
  // neither is (a mission's cancel and its tasks).
  boost::asio::awaitable<Status> upsert_with(const Mission& mission,
                                             std::function<Status(memory::DbConnection&)> alongside);
  // The database the rows go to: work run alongside must be on this one.
  const Database* database() const { return db_.get(); }
  // Writes a new mission's row and, only once it is durable, runs `publish` (which puts the mission
  // into the world) before any whole-table pass can start, so that no pass sees the row without the
  // world's mission and deletes it. On an error nothing was written and `publish` has not run.
  // `alongside`, when given, runs in the row's transaction right after it: both are written or
  // neither is. Error: "upsert mission <id>: <database error>", or `alongside`'s.
  boost::asio::awaitable<Status> insert_then(const Mission& mission, std::function<void()> publish,
                                             std::function<Status(memory::DbConnection&)> alongside = {});
  // The missions whose rows have the ids `ids` (a few), as stored now; an id without a readable row
  // is left out. Error: "read mission <id>: <database error>".
  boost::asio::awaitable<Result<std::vector<Mission>>> read_rows(std::vector<std::string> ids);
  // A missing row is no error. Error: "delete mission <id>: <database error>".
  boost::asio::awaitable<Status> remove(std::string id);
  // Every mission that reads; unreadable rows are skipped with a warning and kept. Marks the store
  // hydrated. Error: "select missions: <database error>".
  boost::asio::awaitable<Result<std::vector<Mission>>> list_all();
  // The entity's missions. Error: "query missions by entity: <database error>".
  boost::asio::awaitable<Result<std::vector<Mission>>> list_by_entity(std::string entity_id);
  // The entity's missions whose stored status is exactly "active", oldest first by `created_at`
  // (then by id; a time that does not parse comes last).
  // Error: "query active missions: <database error>".
  boost::asio::awaitable<Result<std::vector<Mission>>> list_active_for_entity(std::string entity_id);
  // Makes the table equal to the world's missions (see `TaskStore::sync_all` for the guarantees).
  boost::asio::awaitable<Status> sync_all(std::function<std::vector<Mission>()> current);
  // Writes the rows of the missions `current` answers for `refs`, as `TaskStore::write_rows` does.
  // Error: "<n> of <m> mission rows failed to write: upsert mission <id>: …".
  boost::asio::awaitable<Status> write_rows(std::vector<RowRef> refs,
                                            std::function<std::optional<Mission>(const RowRef&)> current);
  // Deletes the rows of missions gone from the world (see `prune_rows`). Errors: "select missions for
  // prune: …", "delete mission <id>: …".
  boost::asio::awaitable<Status> prune(std::unordered_set<uint64_t> seen,
                                       std::function<bool(const std::string& id)> in_world);

  // What this store knows of its rows, and the marks of its passes.
  ListSync& sync() { return *sync_; }

 private:
  boost::asio::awaitable<Result<std::vector<Mission>>> select(std::string sql, DbParams params,
                                                              std::string error_prefix);

  std::shared_ptr<Database> db_;
  std::shared_ptr<ListSync> sync_;
};

// The mission's fields other than `id`, in declaration order, absent optionals left out.
Json mission_upsert_body(const Mission& mission);
// Reads a mission from a stored body with `key` as its id (replacing any stored `id`).
Result<Mission> mission_from_row(const std::string& key, const std::string& body);

}  // namespace qv::gateway
