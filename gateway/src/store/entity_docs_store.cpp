/*
 * Lists and deletes the document rows of entities. Each row is decoded on its own from its JSON
 * and its key, so a damaged one is logged and left out while the rest are returned. init_schema
 * must have created the table before either is used.
 */
#include "gateway/src/store/entity_docs_store.hpp"

#include <spdlog/logger.h>

namespace qv::gateway {

namespace asio = boost::asio;

EntityDocsStore::EntityDocsStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> EntityDocsStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS entity_docs (id TEXT PRIMARY KEY, entity_id TEXT, created_at TEXT, data "
      "TEXT)",
      "CREATE INDEX IF NOT EXISTS entity_docs_entity_idx ON entity_docs (entity_id, created_at)"};
  co_return co_await memory::define_schema(*db_, "entity_docs", 1, std::move(statements), "EntityDocsStore");
}

asio::awaitable<Result<std::vector<EntityDoc>>> EntityDocsStore::list_for_entity(std::string entity_id) {
  DbParams params{std::move(entity_id)};
  auto rows = co_await db_->query(
      "SELECT id, data FROM entity_docs WHERE entity_id = $1 ORDER BY created_at DESC", std::move(params));
  if (!rows) co_return fail("list entity docs: {}", rows.error().joined());
  std::vector<EntityDoc> out;
  for (const auto& row : *rows) {
    std::string key = row.text(0) ? *row.text(0) : std::string();
    // A null data column is treated as an empty object, so the decoder decides whether a document
    // with nothing but an id is acceptable. Text that is not JSON gives a discarded value instead
    // of an exception.
    Json obj = row.text(1) ? Json::parse(*row.text(1), nullptr, false) : Json::object();
    // Starts out as a failure that only a successful parse replaces, so both kinds of error reach
    // the same warning below.
    Result<EntityDoc> doc = fail("stored document is not a JSON object");
    if (!obj.is_discarded() && obj.is_object()) {
      // The row key replaces any id found in the JSON.
      obj["id"] = key;
      doc = json::from_json_value<EntityDoc>(obj);
    }
    if (!doc) {
      store_log()->warn("EntityDocsStore: dropping malformed row doc_id={} error={}", key,
                        doc.error().joined());
      continue;
    }
    out.push_back(std::move(*doc));
  }
  co_return out;
}

asio::awaitable<Status> EntityDocsStore::remove(std::string id) {
  // Copied, because id is used again in the error message.
  DbParams params{id};
  auto r = co_await db_->execute("DELETE FROM entity_docs WHERE id = $1", std::move(params));
  if (!r) co_return fail("delete entity doc {}: {}", id, r.error().joined());
  co_return Status{};
}

}  // namespace qv::gateway
