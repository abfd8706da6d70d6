#include "gateway/src/store/heartbeat_store.hpp"

#include <spdlog/logger.h>

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using memory::DbValue;

constexpr const char* kColumns =
    "id, data, lease_until, lease_token, next_fire_at, last_fired_at, enabled, updated_at";

DbValue opt_text(const std::optional<std::string>& v) {
  if (!v) return std::monostate{};
  return *v;
}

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

// A row (kColumns) as a beat, or the reason it does not read.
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

// A stored time that does not read counts as no time, so the beat stays reachable.
bool later_than(const std::optional<std::string>& text, Timestamp now) {
  if (!text) return false;
  auto t = parse_rfc3339(*text);
  return t && *t > now;
}

}  // namespace

DbHeartbeatStore::DbHeartbeatStore(std::shared_ptr<Database> db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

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
  DbParams params{beat.id,
                  document_of(beat),
                  int64_t{beat.enabled ? 1 : 0},
                  beat.target_kind,
                  opt_text(beat.target_id),
                  beat.director_id,
                  opt_text(beat.next_fire_at),
                  opt_text(beat.lease_until),
                  opt_text(beat.lease_token),
                  opt_text(beat.last_fired_at),
                  beat.updated_at};
  auto r = co_await db_->execute(
      "INSERT INTO heartbeats (id, data, enabled, target_kind, target_id, director_id, next_fire_at, "
      "lease_until, lease_token, last_fired_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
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
  auto rows = co_await db_->query(std::string("SELECT ") + kColumns + " FROM heartbeats WHERE id = $1",
                                  std::move(params));
  if (!rows) co_return fail("select heartbeat {}: {}", id, rows.error().joined());
  if (rows->empty()) co_return std::optional<Heartbeat>{};
  std::string read_id;
  auto beat = row_to_heartbeat(rows->front(), read_id);
  if (!beat) co_return std::optional<Heartbeat>{};
  co_return std::optional<Heartbeat>(std::move(*beat));
}

asio::awaitable<Result<std::vector<Heartbeat>>> DbHeartbeatStore::list_all() {
  auto rows = co_await db_->query(std::string("SELECT ") + kColumns + " FROM heartbeats");
  if (!rows) co_return fail("select heartbeats: {}", rows.error().joined());
  co_return rows_to_heartbeats(*rows);
}

asio::awaitable<Result<std::vector<Heartbeat>>> DbHeartbeatStore::list_due(Timestamp now) {
  auto rows = co_await db_->query(std::string("SELECT ") + kColumns + " FROM heartbeats WHERE enabled = 1");
  if (!rows) co_return fail("query enabled heartbeats: {}", rows.error().joined());
  // The time columns decide first, so only the due rows pay for reading their documents.
  DbRows due_rows;
  for (auto& row : *rows) {
    auto column = [&row](size_t i) { return row.text(i) ? std::optional<std::string>(*row.text(i)) : std::nullopt; };
    if (later_than(column(2), now) || later_than(column(4), now)) continue;
    due_rows.push_back(std::move(row));
  }
  co_return rows_to_heartbeats(due_rows);
}

asio::awaitable<Result<bool>> DbHeartbeatStore::try_claim(Heartbeat listed, std::string lease_token,
                                                          Timestamp lease_until) {
  // One conditional update: the database applies it atomically, so of two claimers of the same
  // listing only one sees a changed row.
  std::string sql =
      "UPDATE heartbeats SET lease_until = $2, lease_token = $3 WHERE id = $1 AND enabled = 1 "
      "AND (lease_until IS NULL OR lease_until < $4) AND ";
  DbParams params{listed.id, schedule_time_text(lease_until), std::move(lease_token),
                  schedule_time_text(clock_->now())};
  if (listed.next_fire_at) {
    sql += "next_fire_at = $5";
    params.emplace_back(*listed.next_fire_at);
  } else {
    sql += "next_fire_at IS NULL";
  }
  auto r = co_await db_->execute(std::move(sql), std::move(params));
  if (!r) co_return fail("claim heartbeat {}: {}", listed.id, r.error().joined());
  co_return *r > 0;
}

asio::awaitable<Status> DbHeartbeatStore::remove(std::string id) {
  DbParams params{id};
  auto r = co_await db_->execute("DELETE FROM heartbeats WHERE id = $1", std::move(params));
  if (!r) co_return fail("delete heartbeat {}: {}", id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<bool>> DbHeartbeatStore::record_fire(std::string id, std::string lease_token,
                                                            Timestamp fired_at, Timestamp next_fire_at) {
  DbParams params{id, std::move(lease_token), schedule_time_text(fired_at), schedule_time_text(next_fire_at)};
  auto r = co_await db_->execute(
      "UPDATE heartbeats SET last_fired_at = $3, next_fire_at = $4, lease_until = NULL, lease_token = NULL "
      "WHERE id = $1 AND lease_token = $2",
      std::move(params));
  if (!r) co_return fail("record heartbeat fire {}: {}", id, r.error().joined());
  co_return *r > 0;
}

asio::awaitable<Result<bool>> DbHeartbeatStore::disable_claimed(std::string id, std::string lease_token) {
  DbParams params{id, std::move(lease_token)};
  auto r = co_await db_->execute(
      "UPDATE heartbeats SET enabled = 0, next_fire_at = NULL, lease_until = NULL, lease_token = NULL "
      "WHERE id = $1 AND lease_token = $2",
      std::move(params));
  if (!r) co_return fail("disable heartbeat {}: {}", id, r.error().joined());
  co_return *r > 0;
}

asio::awaitable<Result<bool>> DbHeartbeatStore::update_definition(Heartbeat beat, std::string seen_updated_at,
                                                                  bool schedule_changed, Timestamp now) {
  std::string sql = "UPDATE heartbeats SET data = $2, enabled = $3, updated_at = $4";
  DbParams params{beat.id, document_of(beat), int64_t{beat.enabled ? 1 : 0}, beat.updated_at,
                  std::move(seen_updated_at)};
  // Rows of the first version have no updated_at column yet: their document's stamp is the one seen.
  std::string where = " WHERE id = $1 AND (updated_at = $5 OR updated_at IS NULL)";
  if (schedule_changed) {
    sql += ", next_fire_at = $6";
    params.push_back(opt_text(beat.next_fire_at));
    where += " AND (lease_until IS NULL OR lease_until <= $7)";
    params.push_back(schedule_time_text(now));
  }
  sql += where;
  auto r = co_await db_->execute(std::move(sql), std::move(params));
  if (!r) co_return fail("update heartbeat {}: {}", beat.id, r.error().joined());
  co_return *r > 0;
}

}  // namespace qv::gateway
