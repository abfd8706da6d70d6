#include "gateway/src/store/heartbeat_store.hpp"

#include <spdlog/logger.h>

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using memory::DbValue;

constexpr const char* kColumns =
    "id, data, lease_until, lease_token";

DbValue opt_text(const std::optional<std::string>& v) {
  if (!v) return std::monostate{};
  return *v;
}

// The stored document: the beat without its id and without the lease, which has its own columns.
std::string document_of(const Heartbeat& beat) {
  Json body = json::to_json_value(beat);
  json::erase_swap_last(body, "id");
  json::erase_swap_last(body, "lease_until");
  json::erase_swap_last(body, "lease_token");
  return json::to_text(body);
}

// A row (id, data, lease_until, lease_token) as a beat, or the reason it does not read.
Result<Heartbeat> row_to_heartbeat(const DbRow& row, std::string& id_out) {
  const std::string* id = row.text(0);
  const std::string* data = row.text(1);
  id_out = id ? *id : std::string();
  if (!id) return fail("row has no id");
  if (!data) return fail("row has no document");
  Json body = Json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return fail("document is not a JSON object");
  json::set_member(body, "id", Json(*id));
  if (const std::string* lease = row.text(2)) json::set_member(body, "lease_until", Json(*lease));
  if (const std::string* token = row.text(3)) json::set_member(body, "lease_token", Json(*token));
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
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS heartbeats (id TEXT PRIMARY KEY, data TEXT NOT NULL, "
      "enabled INTEGER NOT NULL, target_kind TEXT NOT NULL, target_id TEXT, director_id TEXT NOT NULL, "
      "next_fire_at TEXT, lease_until TEXT, lease_token TEXT)",
      "CREATE INDEX IF NOT EXISTS heartbeats_next_fire_idx ON heartbeats (next_fire_at)",
      "CREATE INDEX IF NOT EXISTS heartbeats_target_idx ON heartbeats (target_kind, target_id)"};
  co_return co_await memory::define_schema(*db_, "heartbeats", 1, std::move(statements), "DbHeartbeatStore");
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
                  opt_text(beat.lease_token)};
  auto r = co_await db_->execute(
      "INSERT INTO heartbeats (id, data, enabled, target_kind, target_id, director_id, next_fire_at, "
      "lease_until, lease_token) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
      "ON CONFLICT (id) DO UPDATE SET data = excluded.data, enabled = excluded.enabled, "
      "target_kind = excluded.target_kind, target_id = excluded.target_id, "
      "director_id = excluded.director_id, next_fire_at = excluded.next_fire_at, "
      "lease_until = excluded.lease_until, lease_token = excluded.lease_token",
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
  std::vector<Heartbeat> due;
  for (auto& beat : rows_to_heartbeats(*rows)) {
    if (later_than(beat.lease_until, now) || later_than(beat.next_fire_at, now)) continue;
    due.push_back(std::move(beat));
  }
  co_return due;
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

}  // namespace qv::gateway
