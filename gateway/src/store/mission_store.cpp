/*
 * Keeps missions in a table, each row holding the id, entity and status beside a JSON body without
 * the id. Single-row writes and removals hold the shared side of the lock in `sync_` and
 * `sync_all` the exclusive side, so that a full pass never overlaps them. Reads go through
 * `select`, which quarantines unreadable bodies so that pruning keeps them. Pruning deletes
 * nothing until the store is marked hydrated, which `list_all` does when it succeeds.
 */
#include "gateway/src/store/mission_store.hpp"

#include <spdlog/logger.h>

#include <algorithm>

#include "common/digest.hpp"
#include "common/time.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr const char* kUpsertMission =
    "INSERT INTO missions (id, entity_id, status, data) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (id) DO UPDATE SET entity_id = excluded.entity_id, status = excluded.status, data = "
    "excluded.data";

constexpr const char* kMissionUpsertError = "upsert mission {}: {}";

// The order must match $1 to $4 of `kUpsertMission`. The status column gets the wire text, which
// `list_active_for_entity` compares with "active".
DbParams upsert_params(const Mission& m) {
  return {m.id, m.entity_id, std::string(json::to_wire(m.status)), mission_upsert_body(m).dump()};
}

// The ledger files a mission under the digest of its compact JSON, as the world's passes see it.
uint64_t mission_digest(const Mission& m) {
  return digest_text(json::to_json(m));
}

RowWrite mission_row(const Mission& m) {
  return RowWrite{m.id, mission_digest(m), upsert_params(m)};
}

PrunePlan mission_prune_plan() {
  PrunePlan plan;
  plan.select_sql = "SELECT id, data FROM missions";
  plan.delete_sql = "DELETE FROM missions WHERE id = $1";
  // The id given here is arbitrary, as only whether the body decodes matters. A row that fails
  // this is quarantined by the prune instead of deleted.
  plan.readable = [](const std::string& data) { return mission_from_row("x", data).has_value(); };
  plan.store_name = "MissionStore";
  plan.select_error = "select missions for prune: {}";
  plan.delete_error = "delete mission {}: {}";
  return plan;
}

// Oldest first by creation time; a time that does not parse sorts after those that do, then by id.
bool created_earlier(const Mission& a, const Mission& b) {
  auto ta = parse_rfc3339(a.created_at);
  auto tb = parse_rfc3339(b.created_at);
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  if (ta && *ta != *tb) return *ta < *tb;
  return a.id < b.id;
}

}  // namespace

Json mission_upsert_body(const Mission& mission) {
  Json body = json::to_json_value(mission);
  // The id lives in the row's key alone, which lets `mission_from_row` put it back by joining
  // text.
  body.erase("id");
  return body;
}

Result<Mission> mission_from_row(const std::string& key, const std::string& body) {
  // A stored body is the mission without its id, which is the row's key: read with the key put in
  // front, the text is decoded once, where a tree of it would be built, given the key, written out
  // and read again. A body that does not read so (one that holds an id of its own, say) goes that
  // long way, on which the key wins.
  if (const size_t first = body.find_first_not_of(" \t\r\n", 1);
      !body.empty() && body[0] == '{' && first != std::string::npos) {
    std::string text;
    // The 16 spare bytes cover the prefix, the key's two quotes and the comma; only a key with
    // many escapes needs more.
    text.reserve(body.size() + key.size() + 16);
    text += "{\"id\":";
    text += json::to_json(key);
    // With key m1, the body {"status":"active"} becomes {"id":"m1","status":"active"}. An empty
    // object gets no comma, since {"id":"m1",} is not valid JSON.
    if (body[first] != '}') text += ',';
    text.append(body, 1);
    if (auto mission = json::decode<Mission>(text)) return std::move(*mission);
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, so malformed text ends
  // in the error below and not in a throw.
  Json obj = Json::parse(body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return fail("stored mission is not a JSON object");
  obj["id"] = key;
  return json::from_json_value<Mission>(obj);
}

MissionStore::MissionStore(std::shared_ptr<Database> db)
    : db_(std::move(db)), sync_(std::make_shared<ListSync>()) {}

asio::awaitable<Status> MissionStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS missions (id TEXT PRIMARY KEY, entity_id TEXT NOT NULL, status TEXT NOT "
      "NULL, "
      "data TEXT)",
      "CREATE INDEX IF NOT EXISTS missions_entity_idx ON missions (entity_id)",
      "CREATE INDEX IF NOT EXISTS missions_status_idx ON missions (status)"};
  co_return co_await memory::define_schema(*db_, "missions", 1, std::move(statements), "MissionStore");
}

asio::awaitable<Status> MissionStore::upsert(const Mission& mission) {
  auto guard = co_await sync_->lock.read();
  // `write_rows` asks for rows by index; the count is 1, so the index is ignored. `mission` is
  // held by reference and must outlive the awaited call.
  std::function<std::optional<RowWrite>(size_t)> row = [&mission](size_t) { return mission_row(mission); };
  co_return co_await qv::gateway::write_rows(*db_, *sync_, kUpsertMission, 1, std::move(row),
                                             kMissionUpsertError, "mission");
}

asio::awaitable<Status> MissionStore::upsert_with(const Mission& mission,
                                                  std::function<Status(memory::DbConnection&)> alongside) {
  auto guard = co_await sync_->lock.read();
  RowWrite row = mission_row(mission);
  uint64_t sequence = 0;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    // Drawn as the job runs. The ledger refuses a note whose sequence is lower than the one it
    // holds, so an older write whose note arrives late cannot replace a newer one.
    sequence = sync_->ledger.next_sequence();
    if (auto r = c.execute(kUpsertMission, row.params); !r) {
      return fail("upsert mission {}: {}", row.id, r.error().joined());
    }
    // An error from `alongside` fails the whole transaction, so the mission's row does not stay
    // either.
    return alongside ? alongside(c) : Status{};
  };
  Status committed = co_await db_->transaction(std::move(work));
  if (committed) {
    sync_->ledger.note(row.id, row.digest, sequence);
    sync_->release(row.id);
  }
  // Called on every outcome: it keeps the id only when no answer came after the commit was sent,
  // since the row may then be stored despite the error.
  sync_->note_if_unknown(committed, {row.id});
  co_return committed;
}

asio::awaitable<Status> MissionStore::write_rows(
    std::vector<RowRef> refs, std::function<std::optional<Mission>(const RowRef&)> current) {
  return write_record_rows<Mission>(*db_, *sync_, kUpsertMission, std::move(refs), std::move(current),
                                    mission_row, kMissionUpsertError, "mission");
}

asio::awaitable<Status> MissionStore::prune(std::unordered_set<uint64_t> seen,
                                            std::function<bool(const std::string& id)> in_world) {
  // A row stays when its key is in `seen` or `in_world` claims it when checked, so a mission added
  // after `seen` was gathered is kept. An empty `seen` beside a table with rows deletes nothing.
  co_return co_await prune_rows(*db_, *sync_, mission_prune_plan(), std::move(seen), std::move(in_world));
}

asio::awaitable<Status> MissionStore::insert_then(const Mission& mission, std::function<void()> publish,
                                                  std::function<Status(memory::DbConnection&)> alongside) {
  // The guard lives until the coroutine returns, past `publish`, which is what holds `sync_all`
  // back until the mission is in the world.
  auto guard = co_await sync_->lock.read();
  auto params = upsert_params(mission);
  if (alongside) {
    std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
      if (auto r = c.execute(kUpsertMission, params); !r)
        return fail("upsert mission {}: {}", mission.id, r.error().joined());
      return alongside(c);
    };
    if (Status s = co_await db_->transaction(std::move(work)); !s) {
      sync_->note_if_unknown(s, {mission.id});
      co_return s;
    }
    sync_->release(mission.id);
    publish();
    co_return Status{};
  }
  // A single statement needs no explicit transaction around it.
  auto r = co_await db_->execute(kUpsertMission, std::move(params));
  if (!r) {
    // The error is copied into a `Status` because `r` carries a row count, and the next line still
    // needs it.
    sync_->note_if_unknown(Status(tl::unexpected(r.error())), {mission.id});
    co_return fail(Error(r.error()).context(fmt::format("upsert mission {}", mission.id)));
  }
  sync_->release(mission.id);
  publish();
  co_return Status{};
}

asio::awaitable<Result<std::vector<Mission>>> MissionStore::read_rows(std::vector<std::string> ids) {
  std::vector<Mission> out;
  for (auto& id : ids) {
    DbParams params{id};
    // One query per id, in the order given. The first database error ends the read and drops the
    // missions already gathered.
    auto found = co_await select("SELECT id, data FROM missions WHERE id = $1", std::move(params),
                                 fmt::format("read mission {}", id));
    if (!found) co_return fail(std::move(found.error()));
    for (auto& m : *found) out.push_back(std::move(m));
  }
  co_return out;
}

asio::awaitable<Status> MissionStore::remove(std::string id) {
  auto guard = co_await sync_->lock.read();
  // The ledger marks the id as absent after a successful delete, even when no row matched.
  co_return co_await remove_row(*db_, *sync_, "DELETE FROM missions WHERE id = $1", std::move(id),
                                "delete mission {}: {}");
}

asio::awaitable<Result<std::vector<Mission>>> MissionStore::select(std::string sql, DbParams params,
                                                                   std::string error_prefix) {
  auto rows = co_await db_->query(std::move(sql), std::move(params));
  if (!rows) co_return fail("{}: {}", error_prefix, rows.error().joined());
  std::vector<Mission> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    const std::string* id = row.text(0);
    // A row without an id fails the whole read, unlike a malformed body, because there is no key
    // to quarantine it under.
    if (!id) co_return fail("{}: a row has no id", error_prefix);
    auto mission = mission_from_row(*id, memory::content_text(row, 1));
    if (!mission) {
      store_log()->warn("MissionStore: dropping malformed row mission_id={} error={}", *id,
                        mission.error().joined());
      // Keeps prune passes from deleting a row that the world has no mission for. A later
      // successful write of the same id lifts the quarantine.
      sync_->quarantine(*id);
      continue;
    }
    out.push_back(std::move(*mission));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Mission>>> MissionStore::list_all() {
  DbParams none;
  auto r = co_await select("SELECT id, data FROM missions", std::move(none), "select missions");
  if (r) {
    // The digest is taken from the decoded mission, as `mission_row` does, so the two can be
    // compared. Sequence 0 marks a row read back: it fills in an unknown id but never replaces an
    // existing note.
    for (const auto& m : *r) sync_->ledger.note(m.id, mission_digest(m), 0);
    // Set only after a successful read: pruning against a world that never received these missions
    // could delete their rows.
    sync_->hydrated = true;
  }
  co_return r;
}

asio::awaitable<Result<std::vector<Mission>>> MissionStore::list_by_entity(std::string entity_id) {
  DbParams params{std::move(entity_id)};
  co_return co_await select("SELECT id, data FROM missions WHERE entity_id = $1", std::move(params),
                            "query missions by entity");
}

asio::awaitable<Result<std::vector<Mission>>> MissionStore::list_active_for_entity(std::string entity_id) {
  DbParams params{std::move(entity_id), std::string("active")};
  auto found = co_await select("SELECT id, data FROM missions WHERE entity_id = $1 AND status = $2",
                               std::move(params), "query active missions");
  // The database returns rows in no promised order; readers take the first as "the" active mission.
  if (found) std::stable_sort(found->begin(), found->end(), created_earlier);
  co_return found;
}

asio::awaitable<Status> MissionStore::sync_all(std::function<std::vector<Mission>()> current) {
  auto guard = co_await sync_->lock.write();
  SyncPlan plan;
  // `current` is called with the lock already held, so a mission published by a finished
  // `insert_then` is in the list and its row survives the prune.
  for (const auto& m : current())
    plan.upserts.push_back({m.id, kUpsertMission, upsert_params(m), mission_digest(m)});
  plan.upsert_error = kMissionUpsertError;
  plan.prune = mission_prune_plan();
  // Before hydration this only upserts. Afterwards the upserts and the prune share one
  // transaction, so a failure in either undoes both.
  co_return co_await run_sync(*db_, *sync_, std::move(plan));
}

}  // namespace qv::gateway
