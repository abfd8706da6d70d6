/*
 * Works as a small journal of deletions in progress: begin adds a row, finish takes it away, and
 * pending lists what is left. The caller must call begin before its first deletion step and finish
 * only after the last, since a row still present is the sole sign of unfinished work.
 */
#include "gateway/src/store/entity_deletion_store.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

EntityDeletionStore::EntityDeletionStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> EntityDeletionStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS entity_deletions (entity_id TEXT PRIMARY KEY, started_at TEXT NOT NULL)"};
  co_return co_await memory::define_schema(*db_, "entity_deletions", 1, std::move(statements),
                                           "EntityDeletionStore");
}

asio::awaitable<Status> EntityDeletionStore::begin(std::string entity_id) {
  DbParams params{entity_id, store_now()};
  // A second begin for the same entity keeps the first started_at, so retrying does not move it
  // back in the order of pending.
  auto r = co_await db_->execute(
      "INSERT INTO entity_deletions (entity_id, started_at) VALUES ($1, $2) ON CONFLICT (entity_id) DO "
      "NOTHING",
      std::move(params));
  if (!r) co_return fail("record entity deletion {}: {}", entity_id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Status> EntityDeletionStore::finish(std::string entity_id) {
  DbParams params{entity_id};
  // Deleting a row that is not there still succeeds, so finish can be repeated.
  auto r = co_await db_->execute("DELETE FROM entity_deletions WHERE entity_id = $1", std::move(params));
  if (!r) co_return fail("finish entity deletion {}: {}", entity_id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<std::vector<std::string>>> EntityDeletionStore::pending() {
  // The id breaks ties between equal start times, which keeps the order stable from call to call.
  auto rows = co_await db_->query("SELECT entity_id FROM entity_deletions ORDER BY started_at, entity_id");
  if (!rows) co_return fail("list entity deletions: {}", rows.error().joined());
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    if (const std::string* id = row.text(0)) ids.push_back(*id);
  }
  co_return ids;
}

}  // namespace qv::gateway
