/*
 * Persists entities as JSON rows and keeps a shared sync state beside them, with a ledger of
 * digests, a lock and a hydrated flag. list_all fills that state from the table, and the writing
 * methods pass it to the common sync helpers or update it themselves. Writers receive callbacks
 * instead of finished entities, so the content can be fetched when the write takes place. sync_all
 * holds the lock for writing, while upsert_latest and remove hold it for reading, so those two can
 * overlap each other but not a full sync.
 */
#include "gateway/src/store/entity_store.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/digest.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// The four placeholders must match the order of the parameters built in entity_row.
constexpr const char* kUpsertEntity =
    "INSERT INTO entities (id, workspace_id, personal_user_id, data) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, "
    "personal_user_id = excluded.personal_user_id, data = excluded.data";

constexpr const char* kEntityUpsertError = "upsert entity {}: {}";

// Puts the row key into the object before decoding, because entity_upsert_body leaves the id out
// of the stored JSON.
Result<Entity> entity_from_row(const std::string& key, const std::string& body) {
  Json obj = Json::parse(body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return fail("stored entity is not a JSON object");
  obj["id"] = key;
  return json::from_json_value<Entity>(obj);
}

// The digest covers the entity's full JSON including its id, not the stored body. list_all
// computes it the same way, and the two must stay alike for ledger entries to be comparable.
RowWrite entity_row(const Entity& e) {
  return RowWrite{e.id,
                  digest_text(json::to_json(e)),
                  {e.id, memory::text_or_null(e.workspace_id), memory::text_or_null(e.personal_user_id),
                   entity_upsert_body(e).dump(-1, ' ', false, Json::error_handler_t::replace)}};
}

PrunePlan entity_prune_plan() {
  PrunePlan plan;
  plan.select_sql = "SELECT id, data FROM entities";
  plan.delete_sql = "DELETE FROM entities WHERE id = $1";
  // Only success or failure of the decoding matters here, so any id will do. It is the same
  // decoder list_all uses, so both agree on which rows are readable.
  plan.readable = [](const std::string& data) { return entity_from_row("x", data).has_value(); };
  plan.store_name = "EntityStore";
  plan.select_error = "select entities for prune: {}";
  plan.delete_error = "delete entity {}: {}";
  return plan;
}

}  // namespace

Json entity_upsert_body(const Entity& entity) {
  Json body = json::to_json_value(entity);
  body.erase("id");
  return body;
}

EntityStore::EntityStore(std::shared_ptr<Database> db)
    : db_(std::move(db)), sync_(std::make_shared<ListSync>()) {}

asio::awaitable<Status> EntityStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS entities (id TEXT PRIMARY KEY, workspace_id TEXT, personal_user_id TEXT, "
      "data TEXT)",
      "CREATE INDEX IF NOT EXISTS entities_workspace_idx ON entities (workspace_id)",
      "CREATE INDEX IF NOT EXISTS entities_personal_idx ON entities (personal_user_id)"};
  co_return co_await memory::define_schema(*db_, "entities", 1, std::move(statements), "EntityStore");
}

asio::awaitable<Result<std::vector<Entity>>> EntityStore::list_all() {
  auto rows = co_await db_->query("SELECT id, data FROM entities");
  if (!rows) co_return fail("select entities: {}", rows.error().joined());
  std::vector<Entity> out;
  for (const auto& row : *rows) {
    const std::string* id = row.text(0);
    // A row without an id fails the whole listing, unlike a malformed body, which costs just that
    // row.
    if (!id) co_return fail("select entities: a row has no id");
    auto entity = entity_from_row(*id, memory::content_text(row, 1));
    if (!entity) {
      store_log()->warn("EntityStore: dropping malformed row entity_id={} error={}", *id,
                        entity.error().joined());
      // The id of a row that could not be decoded is recorded in the sync state, so the row is not
      // simply forgotten when it is left out of the result.
      sync_->quarantine(*id);
      continue;
    }
    sync_->ledger.note(entity->id, digest_text(json::to_json(*entity)), 0);
    out.push_back(std::move(*entity));
  }
  // Set only once the loop has gone through all rows; an early error return does not reach it.
  sync_->hydrated = true;
  co_return out;
}

asio::awaitable<Status> EntityStore::sync_all(std::function<std::vector<Entity>()> current) {
  // Taken before current() is called, so the snapshot is made after any wait for the lock and not
  // before it. The guard lives in the coroutine frame until run_sync has finished.
  auto guard = co_await sync_->lock.write();
  SyncPlan plan;
  for (const auto& e : current()) {
    RowWrite w = entity_row(e);
    plan.upserts.push_back({std::move(w.id), kUpsertEntity, std::move(w.params), w.digest});
  }
  plan.upsert_error = kEntityUpsertError;
  plan.prune = entity_prune_plan();
  co_return co_await run_sync(*db_, *sync_, std::move(plan));
}

asio::awaitable<Status> EntityStore::write_rows(std::vector<RowRef> refs,
                                                std::function<std::optional<Entity>(const RowRef&)> current) {
  return write_record_rows<Entity>(*db_, *sync_, kUpsertEntity, std::move(refs), std::move(current),
                                   entity_row, kEntityUpsertError, "entity");
}

asio::awaitable<Status> EntityStore::upsert_latest(std::function<std::optional<Entity>()> latest,
                                                   std::function<Status(memory::DbConnection&)> alongside) {
  // Held to the end of the coroutine on both paths, which keeps sync_all from running in the
  // middle of this write.
  auto guard = co_await sync_->lock.read();
  if (alongside) {
    std::optional<RowWrite> written;
    uint64_t sequence = 0;
    // Capturing by reference works because the locals live in this coroutine's frame, which stays
    // alive while the transaction is awaited.
    std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
      sequence = sync_->ledger.next_sequence();
      // Clears what an earlier run may have left, so if the work is run more than once, only the
      // last run counts.
      written.reset();
      if (std::optional<Entity> entity = latest()) {
        RowWrite row = entity_row(*entity);
        if (auto r = c.execute(kUpsertEntity, row.params); !r)
          return fail(fmt::format(fmt::runtime(kEntityUpsertError), row.id, r.error().joined()));
        written = std::move(row);
      }
      // Runs even when latest() gave no entity, so the accompanying change does not depend on
      // there being a row to write. Its failure becomes the result of the whole transaction work.
      return alongside(c);
    };
    Status committed = co_await db_->transaction(std::move(work));
    // The ledger learns the digest only after the commit; noting it inside the work would record a
    // row that a failed transaction did not keep.
    if (committed && written) {
      sync_->ledger.note(written->id, written->digest, sequence);
      sync_->release(written->id);
    }
    if (written) sync_->note_if_unknown(committed, {written->id});
    co_return committed;
  }
  // Without an accompanying change this is a batch of one, so the index argument is ignored;
  // nullopt means there is nothing to write.
  std::function<std::optional<RowWrite>(size_t)> row = [&](size_t) -> std::optional<RowWrite> {
    std::optional<Entity> entity = latest();
    if (!entity) return std::nullopt;
    return entity_row(*entity);
  };
  // The qualified name is needed because the member write_rows hides the free function inside this
  // class.
  co_return co_await qv::gateway::write_rows(*db_, *sync_, kUpsertEntity, 1, std::move(row),
                                             kEntityUpsertError, "entity");
}

asio::awaitable<Result<std::vector<Entity>>> EntityStore::read_rows(std::vector<std::string> ids) {
  std::vector<Entity> out;
  // One query per id, so the result follows the order of ids and an id given twice is returned
  // twice. Missing and unreadable rows are left out without a warning, and the sync state is not
  // changed.
  for (auto& id : ids) {
    DbParams params{id};
    auto rows = co_await db_->query("SELECT id, data FROM entities WHERE id = $1", std::move(params));
    if (!rows) co_return fail("read entity {}: {}", id, rows.error().joined());
    for (const auto& row : *rows) {
      const std::string* key = row.text(0);
      if (!key) continue;
      auto entity = entity_from_row(*key, memory::content_text(row, 1));
      if (!entity) continue;
      out.push_back(std::move(*entity));
    }
  }
  co_return out;
}

asio::awaitable<Status> EntityStore::remove(std::string id) {
  auto guard = co_await sync_->lock.read();
  co_return co_await remove_row(*db_, *sync_, "DELETE FROM entities WHERE id = $1", std::move(id),
                                "delete entity {}: {}");
}

asio::awaitable<Status> EntityStore::prune(std::unordered_set<uint64_t> seen,
                                           std::function<bool(const std::string& id)> in_world) {
  // Uses the same plan as sync_all, so both prune with the same statements and the same test for
  // readable rows.
  co_return co_await prune_rows(*db_, *sync_, entity_prune_plan(), std::move(seen), std::move(in_world));
}

}  // namespace qv::gateway
