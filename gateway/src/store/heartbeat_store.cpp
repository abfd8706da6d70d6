#include "gateway/src/store/heartbeat_store.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <spdlog/logger.h>

#include "gateway/src/store/kept_reading.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using memory::DbValue;

constexpr const char* kHeartbeatColumns =
    "id, data, lease_until, lease_token, next_fire_at, last_fired_at, enabled, updated_at";

// The stored document: the beat's definition, without its id and without what firing changes,
// which has columns of its own.
std::string document_of(const Heartbeat& beat) {
  Json body = json::to_json_value(beat);
  for (const char* key : {"id", "lease_until", "lease_token", "next_fire_at", "last_fired_at"}) {
    json::erase_swap_last(body, key);
  }
  return json::to_text(body);
}

// Sets `key` from a text column, or removes it when the column is empty.
void column_member(Json& body, const char* key, const std::string* column) {
  if (column) {
    json::set_member(body, key, Json(*column));
  } else {
    json::erase_swap_last(body, key);
  }
}

// A row (kHeartbeatColumns) as a beat, or the reason it does not read.
Result<Heartbeat> row_to_heartbeat(const DbRow& row, std::string& id_out) {
  const std::string* id = row.text(0);
  const std::string* data = row.text(1);
  id_out = id ? *id : std::string();
  if (!id) return fail("row has no id");
  if (!data) return fail("row has no document");
  Json body = Json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return fail("document is not a JSON object");
  json::set_member(body, "id", Json(*id));
  column_member(body, "lease_until", row.text(2));
  column_member(body, "lease_token", row.text(3));
  column_member(body, "next_fire_at", row.text(4));
  // Rows written before the last fire had a column keep the document's value until the next fire.
  if (const std::string* last = row.text(5)) json::set_member(body, "last_fired_at", Json(*last));
  if (auto enabled = row.integer(6)) json::set_member(body, "enabled", Json(*enabled != 0));
  if (const std::string* updated = row.text(7)) json::set_member(body, "updated_at", Json(*updated));
  return json::from_json_value<Heartbeat>(body);
}

std::vector<Heartbeat> rows_to_heartbeats(const DbRows& rows) {
  std::vector<Heartbeat> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::string id;
    auto beat = row_to_heartbeat(row, id);
    if (!beat) {
      store_log()->warn("DbHeartbeatStore: dropping malformed row heartbeat_id={} error={}", id,
                        beat.error().joined());
      continue;
    }
    out.push_back(std::move(*beat));
  }
  return out;
}

std::vector<HeartbeatBrief> briefs_of(const std::vector<Heartbeat>& beats) {
  std::vector<HeartbeatBrief> out;
  out.reserve(beats.size());
  for (const auto& beat : beats) {
    out.push_back(HeartbeatBrief{beat.id, beat.name, beat.workspace_id, beat.target_id, beat.enabled,
                                 beat.next_fire_at});
  }
  return out;
}

// Appends to `out` the briefs of `all` that `keep` takes until `out` holds `limit`.
void pick_briefs(const std::vector<HeartbeatBrief>& all, const BriefFilter& keep, size_t limit,
                 std::vector<HeartbeatBrief>& out) {
  for (const auto& brief : all) {
    if (out.size() >= limit) break;
    if (keep(brief)) out.push_back(brief);
  }
}

// A stored time that does not read counts as no time, so the beat stays reachable.
bool later_than(const std::optional<std::string>& text, Timestamp now) {
  if (!text) return false;
  auto t = parse_rfc3339(*text);
  return t && *t > now;
}

struct Statement {
  std::string sql;
  DbParams params;
};

// Ids bound per statement: far below any engine's limit on parameters.
constexpr size_t kIdsPerStatement = 200;

// `head` followed by "($<n>, $<n+1>, …)" binding `ids[at, at + kIdsPerStatement)` after `params`.
Statement in_list(std::string head, DbParams params, const std::vector<std::string>& ids, size_t at) {
  head += "(";
  for (size_t i = at; i < std::min(ids.size(), at + kIdsPerStatement); ++i) {
    params.emplace_back(ids[i]);
    head += (i == at ? "$" : ", $") + std::to_string(params.size());
  }
  head += ")";
  return {std::move(head), std::move(params)};
}

// Rows of "id, target_kind, target_id".
void append_targets(const DbRows& rows, std::vector<HeartbeatTarget>& out) {
  for (const auto& row : rows) {
    const std::string* id = row.text(0);
    const std::string* kind = row.text(1);
    if (!id || !kind) continue;
    const std::string* target = row.text(2);
    out.push_back(HeartbeatTarget{*id, *kind, target ? std::optional<std::string>(*target) : std::nullopt});
  }
}

// Whether a beat as read is due at `now`: no lease running and no fire time still ahead.
bool due_at(const std::optional<std::string>& lease_until, const std::optional<std::string>& next_fire_at,
            Timestamp now) {
  return !later_than(lease_until, now) && !later_than(next_fire_at, now);
}

// The optimistic claim: only a beat still enabled, not leased at `now`, and still due at the time it
// was listed for. A listing whose fire time is still ahead claims nothing: matching the row on that
// time alone would let a claimer that read a beat just after another fired it win it again.
std::optional<Statement> claim_statement(const HeartbeatClaim& claim, Timestamp now) {
  if (later_than(claim.listed.next_fire_at, now)) return std::nullopt;
  std::string sql =
      "UPDATE heartbeats SET lease_until = $2, lease_token = $3 WHERE id = $1 AND enabled = 1 "
      "AND (lease_until IS NULL OR lease_until < $4) AND ";
  DbParams params{claim.listed.id, schedule_time_text(claim.lease_until), claim.lease_token,
                  schedule_time_text(now)};
  if (claim.listed.next_fire_at) {
    sql += "next_fire_at = $5";
    params.emplace_back(*claim.listed.next_fire_at);
  } else {
    sql += "next_fire_at IS NULL";
  }
  return Statement{std::move(sql), std::move(params)};
}

// Only the firing columns, and only under the caller's lease.
Statement fire_statement(const HeartbeatFire& fire) {
  if (!fire.next_fire_at) {
    return {
        "UPDATE heartbeats SET enabled = 0, next_fire_at = NULL, lease_until = NULL, lease_token = NULL "
        "WHERE id = $1 AND lease_token = $2",
        DbParams{fire.id, fire.lease_token}};
  }
  return {
      "UPDATE heartbeats SET last_fired_at = $3, next_fire_at = $4, lease_until = NULL, lease_token = NULL "
      "WHERE id = $1 AND lease_token = $2",
      DbParams{fire.id, fire.lease_token, schedule_time_text(fire.fired_at),
               schedule_time_text(*fire.next_fire_at)}};
}

}  // namespace

// The briefs as last read whole, moved on by this store's own fires since. The generation moves with
// every write, so a reading installs what it read only when no write came between its start and its
// end (what it read may then miss that write).
struct DbHeartbeatStore::KeptBriefs {
  std::mutex mutex;
  uint64_t generation = 0;
  bool valid = false;
  std::vector<HeartbeatBrief> briefs;
  std::unordered_map<std::string, size_t> place;

  // True, with the picks in `out`, when the briefs are kept; otherwise the generation a reading
  // starts from.
  bool pick(const BriefFilter& keep, size_t limit, std::vector<HeartbeatBrief>& out,
            uint64_t& generation_seen) {
    std::lock_guard lock(mutex);
    generation_seen = generation;
    if (!valid) return false;
    pick_briefs(briefs, keep, limit, out);
    return true;
  }
  void install(std::vector<HeartbeatBrief> read, uint64_t generation_seen) {
    std::lock_guard lock(mutex);
    if (generation != generation_seen) return;
    briefs = std::move(read);
    place.clear();
    place.reserve(briefs.size());
    for (size_t i = 0; i < briefs.size(); ++i) place.emplace(briefs[i].id, i);
    valid = true;
  }
  void forget() {
    std::lock_guard lock(mutex);
    ++generation;
    valid = false;
    briefs.clear();
    place.clear();
  }
  // A fire written under a lease: the next time as written, or, without one, the beat disabled.
  void fired(const std::string& id, const std::optional<Timestamp>& next) {
    std::lock_guard lock(mutex);
    ++generation;
    if (!valid) return;
    auto it = place.find(id);
    if (it == place.end()) {
      // The row the fire changed was never read: read them all again.
      valid = false;
      return;
    }
    HeartbeatBrief& brief = briefs[it->second];
    if (next) {
      brief.next_fire_at = schedule_time_text(*next);
    } else {
      brief.enabled = false;
      brief.next_fire_at.reset();
    }
  }

  // One write of the store: the briefs are forgotten when it ends, unless it told what it changed.
  // A write whose coroutine is dropped midway thus never leaves briefs it may have made stale.
  class Write {
   public:
    explicit Write(KeptBriefs& kept) : kept_(kept) {}
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write() {
      if (!told_) kept_.forget();
    }
    void fired(const std::string& id, const std::optional<Timestamp>& next) { kept_.fired(id, next); }
    void told() { told_ = true; }

   private:
    KeptBriefs& kept_;
    bool told_ = false;
  };
};

// Every beat as last read whole, for `list_all`: a list of the beats answers from memory instead
// of decoding every beat's document again. Any write of this store (an edit, a claim, a fire)
// forgets it; a reading installs what it read only when no write was under way or finished
// between its start and its end.
struct DbHeartbeatStore::KeptBeats : KeptReading<std::shared_ptr<const std::vector<Heartbeat>>> {
  // Shared with the listings that hold it: a new reading replaces it, nobody changes it.
  std::shared_ptr<const std::vector<Heartbeat>> kept(uint64_t& generation_seen) {
    return read(generation_seen,
                [](const std::shared_ptr<const std::vector<Heartbeat>>& beats) { return beats; });
  }
};

asio::awaitable<Result<std::shared_ptr<const std::vector<Heartbeat>>>> HeartbeatStore::list_all_shared() {
  auto beats = co_await list_all();
  if (!beats) co_return fail(std::move(beats.error()));
  co_return std::make_shared<const std::vector<Heartbeat>>(std::move(*beats));
}

asio::awaitable<Result<std::vector<HeartbeatBrief>>> HeartbeatStore::list_briefs(BriefFilter keep,
                                                                                 size_t limit) {
  auto beats = co_await list_all();
  if (!beats) co_return fail(std::move(beats.error()));
  std::vector<HeartbeatBrief> out;
  pick_briefs(briefs_of(*beats), keep, limit, out);
  co_return out;
}

asio::awaitable<Result<std::vector<bool>>> HeartbeatStore::claim_all(std::vector<HeartbeatClaim> claims) {
  std::vector<bool> won;
  for (auto& c : claims) {
    auto r = co_await try_claim(std::move(c.listed), std::move(c.lease_token), c.lease_until);
    if (!r) co_return fail(std::move(r.error()));
    won.push_back(*r);
  }
  co_return won;
}

asio::awaitable<Result<std::vector<bool>>> HeartbeatStore::finish_all(std::vector<HeartbeatFire> fires) {
  std::vector<bool> done;
  for (auto& f : fires) {
    // Not a conditional expression: g++ 12 miscompiles a co_await inside one.
    Result<bool> r = false;
    if (f.next_fire_at) {
      r = co_await record_fire(f.id, f.lease_token, f.fired_at, *f.next_fire_at);
    } else {
      r = co_await disable_claimed(f.id, f.lease_token);
    }
    if (!r) co_return fail(std::move(r.error()));
    done.push_back(*r);
  }
  co_return done;
}

asio::awaitable<Result<std::vector<bool>>> HeartbeatStore::fire_all(std::vector<HeartbeatClaim> claims) {
  auto won = co_await claim_all(claims);
  if (!won) co_return fail(std::move(won.error()));
  std::vector<HeartbeatFire> fires;
  std::vector<size_t> index;
  for (size_t i = 0; i < claims.size() && i < won->size(); ++i) {
    if (!(*won)[i]) continue;
    fires.push_back(HeartbeatFire{claims[i].listed.id, claims[i].lease_token, claims[i].fired_at,
                                  claims[i].next_fire_at});
    index.push_back(i);
  }
  std::vector<bool> fired(claims.size(), false);
  if (fires.empty()) co_return fired;
  auto written = co_await finish_all(std::move(fires));
  if (!written) co_return fail(std::move(written.error()));
  for (size_t j = 0; j < index.size() && j < written->size(); ++j) fired[index[j]] = (*written)[j];
  co_return fired;
}

DbHeartbeatStore::DbHeartbeatStore(std::shared_ptr<Database> db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)),
      clock_(std::move(clock)),
      briefs_(std::make_shared<KeptBriefs>()),
      beats_(std::make_shared<KeptBeats>()) {}

asio::awaitable<Status> DbHeartbeatStore::init_schema() {
  auto seen = co_await memory::schema_version(*db_, "heartbeats");
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS heartbeats (id TEXT PRIMARY KEY, data TEXT NOT NULL, "
      "enabled INTEGER NOT NULL, target_kind TEXT NOT NULL, target_id TEXT, director_id TEXT NOT NULL, "
      "next_fire_at TEXT, lease_until TEXT, lease_token TEXT, last_fired_at TEXT, updated_at TEXT)",
      "CREATE INDEX IF NOT EXISTS heartbeats_next_fire_idx ON heartbeats (next_fire_at)",
      "CREATE INDEX IF NOT EXISTS heartbeats_target_idx ON heartbeats (target_kind, target_id)"};
  // Tables of the first version lack the columns that let a fire and an edit write apart.
  if (seen && *seen && **seen < 2) {
    statements.push_back("ALTER TABLE heartbeats ADD COLUMN last_fired_at TEXT");
    statements.push_back("ALTER TABLE heartbeats ADD COLUMN updated_at TEXT");
  }
  co_return co_await memory::define_schema(*db_, "heartbeats", 2, std::move(statements), "DbHeartbeatStore");
}

asio::awaitable<Status> DbHeartbeatStore::upsert(Heartbeat beat) {
  KeptBeats::Write beats_write(*beats_);
  KeptBriefs::Write write(*briefs_);
  DbParams params{beat.id,
                  document_of(beat),
                  int64_t{beat.enabled ? 1 : 0},
                  beat.target_kind,
                  memory::text_or_null(beat.target_id),
                  beat.director_id,
                  memory::text_or_null(beat.next_fire_at),
                  memory::text_or_null(beat.lease_until),
                  memory::text_or_null(beat.lease_token),
                  memory::text_or_null(beat.last_fired_at),
                  beat.updated_at};
  auto r = co_await db_->execute(
      "INSERT INTO heartbeats (id, data, enabled, target_kind, target_id, director_id, next_fire_at, "
      "lease_until, lease_token, last_fired_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
      "$11) "
      "ON CONFLICT (id) DO UPDATE SET data = excluded.data, enabled = excluded.enabled, "
      "target_kind = excluded.target_kind, target_id = excluded.target_id, "
      "director_id = excluded.director_id, next_fire_at = excluded.next_fire_at, "
      "lease_until = excluded.lease_until, lease_token = excluded.lease_token, "
      "last_fired_at = excluded.last_fired_at, updated_at = excluded.updated_at",
      std::move(params));
  if (!r) co_return fail("upsert heartbeat {}: {}", beat.id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<std::optional<Heartbeat>>> DbHeartbeatStore::get(std::string id) {
  DbParams params{id};
  auto rows = co_await db_->query(
      std::string("SELECT ") + kHeartbeatColumns + " FROM heartbeats WHERE id = $1", std::move(params));
  if (!rows) co_return fail("select heartbeat {}: {}", id, rows.error().joined());
  if (rows->empty()) co_return std::optional<Heartbeat>{};
  std::string read_id;
  auto beat = row_to_heartbeat(rows->front(), read_id);
  if (!beat) co_return std::optional<Heartbeat>{};
  co_return std::optional<Heartbeat>(std::move(*beat));
}

asio::awaitable<Result<std::vector<Heartbeat>>> DbHeartbeatStore::list_all() {
  auto shared = co_await list_all_shared();
  if (!shared) co_return fail(std::move(shared.error()));
  co_return std::vector<Heartbeat>(**shared);
}

asio::awaitable<Result<std::shared_ptr<const std::vector<Heartbeat>>>> DbHeartbeatStore::list_all_shared() {
  uint64_t generation = 0;
  if (auto kept = beats_->kept(generation)) co_return kept;
  auto rows = co_await db_->query(std::string("SELECT ") + kHeartbeatColumns + " FROM heartbeats");
  if (!rows) co_return fail("select heartbeats: {}", rows.error().joined());
  auto beats = std::make_shared<const std::vector<Heartbeat>>(rows_to_heartbeats(*rows));
  beats_->install(beats, generation);
  co_return beats;
}

asio::awaitable<Result<std::vector<HeartbeatBrief>>> DbHeartbeatStore::list_briefs(BriefFilter keep,
                                                                                   size_t limit) {
  std::vector<HeartbeatBrief> out;
  uint64_t generation = 0;
  if (briefs_->pick(keep, limit, out, generation)) co_return out;
  auto rows = co_await db_->query(std::string("SELECT ") + kHeartbeatColumns + " FROM heartbeats");
  if (!rows) co_return fail("select heartbeats: {}", rows.error().joined());
  std::vector<HeartbeatBrief> all = briefs_of(rows_to_heartbeats(*rows));
  pick_briefs(all, keep, limit, out);
  briefs_->install(std::move(all), generation);
  co_return out;
}

asio::awaitable<Result<std::vector<HeartbeatTarget>>> DbHeartbeatStore::targets_aimed_at(
    std::string target_kind, std::vector<std::string> target_ids) {
  std::vector<HeartbeatTarget> out;
  for (size_t at = 0; at < target_ids.size(); at += kIdsPerStatement) {
    Statement st =
        in_list("SELECT id, target_kind, target_id FROM heartbeats WHERE target_kind = $1 AND target_id IN ",
                DbParams{target_kind}, target_ids, at);
    auto rows = co_await db_->query(std::move(st.sql), std::move(st.params));
    if (!rows) co_return fail("select heartbeats by target: {}", rows.error().joined());
    append_targets(*rows, out);
  }
  co_return out;
}

asio::awaitable<Result<std::vector<HeartbeatTarget>>> DbHeartbeatStore::targets_of(
    std::vector<std::string> ids) {
  std::vector<HeartbeatTarget> out;
  for (size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    Statement st = in_list("SELECT id, target_kind, target_id FROM heartbeats WHERE id IN ", {}, ids, at);
    auto rows = co_await db_->query(std::move(st.sql), std::move(st.params));
    if (!rows) co_return fail("select heartbeats by id: {}", rows.error().joined());
    append_targets(*rows, out);
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Heartbeat>>> DbHeartbeatStore::list_due(Timestamp now) {
  // The time columns decide first, so only the due rows are read whole.
  auto times = co_await db_->query("SELECT id, lease_until, next_fire_at FROM heartbeats WHERE enabled = 1");
  if (!times) co_return fail("query enabled heartbeats: {}", times.error().joined());
  std::vector<std::string> due_ids;
  for (const auto& row : *times) {
    auto column = [&row](size_t i) {
      return row.text(i) ? std::optional<std::string>(*row.text(i)) : std::nullopt;
    };
    if (!row.text(0) || !due_at(column(1), column(2), now)) continue;
    due_ids.push_back(*row.text(0));
  }
  DbRows due_rows;
  for (size_t at = 0; at < due_ids.size(); at += kIdsPerStatement) {
    Statement st =
        in_list(std::string("SELECT ") + kHeartbeatColumns + " FROM heartbeats WHERE enabled = 1 AND id IN ",
                {}, due_ids, at);
    auto rows = co_await db_->query(std::move(st.sql), std::move(st.params));
    if (!rows) co_return fail("take enabled heartbeats: {}", rows.error().joined());
    for (auto& row : *rows) due_rows.push_back(std::move(row));
  }
  // The two reads are not one snapshot: a beat fired in between comes back with its next time, and
  // is no longer due.
  auto beats = rows_to_heartbeats(due_rows);
  std::erase_if(beats, [now](const Heartbeat& b) { return !due_at(b.lease_until, b.next_fire_at, now); });
  co_return beats;
}

asio::awaitable<Result<bool>> DbHeartbeatStore::try_claim(Heartbeat listed, std::string lease_token,
                                                          Timestamp lease_until) {
  KeptBeats::Write beats_write(*beats_);
  // One conditional update: the database applies it atomically, so of two claimers of the same
  // listing only one sees a changed row.
  const std::string id = listed.id;
  auto st = claim_statement(
      HeartbeatClaim{std::move(listed), std::move(lease_token), lease_until, Timestamp{}, std::nullopt},
      clock_->now());
  if (!st) co_return false;
  auto r = co_await db_->execute(std::move(st->sql), std::move(st->params));
  if (!r) co_return fail("claim heartbeat {}: {}", id, r.error().joined());
  co_return *r > 0;
}

asio::awaitable<Result<std::vector<bool>>> DbHeartbeatStore::claim_all(std::vector<HeartbeatClaim> claims) {
  KeptBeats::Write beats_write(*beats_);
  const Timestamp now = clock_->now();
  std::vector<bool> won;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    won.clear();
    for (const auto& claim : claims) {
      auto st = claim_statement(claim, now);
      if (!st) {
        won.push_back(false);
        continue;
      }
      auto r = c.execute(st->sql, st->params);
      if (!r) return fail("claim heartbeat {}: {}", claim.listed.id, r.error().joined());
      won.push_back(*r > 0);
    }
    return {};
  };
  auto done = co_await db_->transaction(std::move(work));
  if (!done) co_return fail(std::move(done.error()));
  co_return won;
}

asio::awaitable<Result<std::vector<bool>>> DbHeartbeatStore::fire_all(std::vector<HeartbeatClaim> claims) {
  KeptBeats::Write beats_write(*beats_);
  const Timestamp now = clock_->now();
  std::vector<bool> fired;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    fired.clear();
    for (const auto& claim : claims) {
      auto st = claim_statement(claim, now);
      if (!st) {
        fired.push_back(false);
        continue;
      }
      auto won = c.execute(st->sql, st->params);
      if (!won) return fail("claim heartbeat {}: {}", claim.listed.id, won.error().joined());
      if (*won == 0) {
        fired.push_back(false);
        continue;
      }
      Statement fire = fire_statement(
          HeartbeatFire{claim.listed.id, claim.lease_token, claim.fired_at, claim.next_fire_at});
      auto written = c.execute(fire.sql, fire.params);
      if (!written) return fail("record heartbeat fire {}: {}", claim.listed.id, written.error().joined());
      fired.push_back(*written > 0);
    }
    return {};
  };
  KeptBriefs::Write write(*briefs_);
  auto done = co_await db_->transaction(std::move(work));
  if (!done) co_return fail(std::move(done.error()));
  for (size_t i = 0; i < claims.size() && i < fired.size(); ++i) {
    if (fired[i]) write.fired(claims[i].listed.id, claims[i].next_fire_at);
  }
  write.told();
  co_return fired;
}

asio::awaitable<Result<std::vector<bool>>> DbHeartbeatStore::finish_all(std::vector<HeartbeatFire> fires) {
  KeptBeats::Write beats_write(*beats_);
  std::vector<bool> written;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    written.clear();
    for (const auto& fire : fires) {
      Statement st = fire_statement(fire);
      auto r = c.execute(st.sql, st.params);
      if (!r) return fail("record heartbeat fire {}: {}", fire.id, r.error().joined());
      written.push_back(*r > 0);
    }
    return {};
  };
  KeptBriefs::Write write(*briefs_);
  auto done = co_await db_->transaction(std::move(work));
  if (!done) co_return fail(std::move(done.error()));
  for (size_t i = 0; i < fires.size() && i < written.size(); ++i) {
    if (written[i]) write.fired(fires[i].id, fires[i].next_fire_at);
  }
  write.told();
  co_return written;
}

asio::awaitable<Status> DbHeartbeatStore::remove(std::string id) {
  KeptBeats::Write beats_write(*beats_);
  KeptBriefs::Write write(*briefs_);
  DbParams params{id};
  auto r = co_await db_->execute("DELETE FROM heartbeats WHERE id = $1", std::move(params));
  if (!r) co_return fail("delete heartbeat {}: {}", id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<bool>> DbHeartbeatStore::record_fire(std::string id, std::string lease_token,
                                                            Timestamp fired_at, Timestamp next_fire_at) {
  KeptBeats::Write beats_write(*beats_);
  Statement st = fire_statement(HeartbeatFire{id, std::move(lease_token), fired_at, next_fire_at});
  KeptBriefs::Write write(*briefs_);
  auto r = co_await db_->execute(std::move(st.sql), std::move(st.params));
  if (!r) co_return fail("record heartbeat fire {}: {}", id, r.error().joined());
  if (*r > 0) write.fired(id, next_fire_at);
  write.told();
  co_return *r > 0;
}

asio::awaitable<Result<bool>> DbHeartbeatStore::disable_claimed(std::string id, std::string lease_token) {
  KeptBeats::Write beats_write(*beats_);
  Statement st = fire_statement(HeartbeatFire{id, std::move(lease_token), Timestamp{}, std::nullopt});
  KeptBriefs::Write write(*briefs_);
  auto r = co_await db_->execute(std::move(st.sql), std::move(st.params));
  if (!r) co_return fail("disable heartbeat {}: {}", id, r.error().joined());
  if (*r > 0) write.fired(id, std::nullopt);
  write.told();
  co_return *r > 0;
}

asio::awaitable<Result<bool>> DbHeartbeatStore::update_definition(Heartbeat beat, std::string seen_updated_at,
                                                                  bool schedule_changed, Timestamp now) {
  KeptBeats::Write beats_write(*beats_);
  KeptBriefs::Write write(*briefs_);
  std::string sql = "UPDATE heartbeats SET data = $2, enabled = $3, updated_at = $4";
  DbParams params{beat.id, document_of(beat), int64_t{beat.enabled ? 1 : 0}, beat.updated_at,
                  std::move(seen_updated_at)};
  // Rows of the first version have no updated_at column yet: their document's stamp is the one seen.
  std::string where = " WHERE id = $1 AND (updated_at = $5 OR updated_at IS NULL)";
  if (schedule_changed) {
    sql += ", next_fire_at = $6";
    params.push_back(memory::text_or_null(beat.next_fire_at));
    where += " AND (lease_until IS NULL OR lease_until <= $7)";
    params.emplace_back(schedule_time_text(now));
  }
  sql += where;
  auto r = co_await db_->execute(std::move(sql), std::move(params));
  if (!r) co_return fail("update heartbeat {}: {}", beat.id, r.error().joined());
  co_return *r > 0;
}

}  // namespace qv::gateway
