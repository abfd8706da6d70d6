#include "architect/audit.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/logging.hpp"

namespace qv::architect {
namespace {

namespace asio = boost::asio;
using memory::DbParams;
using memory::DbRow;
using memory::DbRows;
using memory::DbValue;

const std::shared_ptr<spdlog::logger>& audit_log() {
  static const auto log = qv::logger("quorvessan_world_architect::audit");
  return log;
}

// `trigger` is an SQL keyword, so the column is always quoted.
constexpr const char* kColumns =
    "id, turn_id, \"trigger\", workspace_id, entity_id, step, status, payload, occurred_at";
constexpr std::array<std::string_view, 9> kColumnNames = {
    "id", "turn_id", "trigger", "workspace_id", "entity_id", "step", "status", "payload", "occurred_at"};
constexpr size_t kPayloadColumn = 7;

DbValue optional_text(const std::optional<std::string>& v) {
  if (v) return *v;
  return std::monostate{};
}

// Everything older than the `max_rows`-th latest row. Portable SQL: a NULL from an empty offset
// (fewer rows than the bound) compares false and deletes nothing.
constexpr const char* kPruneSql =
    "DELETE FROM audit_trail WHERE occurred_at < "
    "(SELECT occurred_at FROM audit_trail ORDER BY occurred_at DESC LIMIT 1 OFFSET $1)";

int64_t as_limit(uint64_t limit) {
  return static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX));
}

Json cell_json(const DbValue& cell) {
  if (const auto* s = std::get_if<std::string>(&cell)) return *s;
  if (const auto* i = std::get_if<int64_t>(&cell)) return *i;
  if (const auto* d = std::get_if<double>(&cell)) return *d;
  if (const auto* b = std::get_if<memory::Blob>(&cell)) return std::string(b->bytes.begin(), b->bytes.end());
  return nullptr;
}

// One stored row as an event. The row goes through the event's record reader, so a missing (NULL)
// required column fails as "missing field" and a cell of the wrong type as an invalid type, exactly
// as they would in the event's JSON form.
Result<AuditEvent> event_from_row(const DbRow& row) {
  if (row.cells.size() != kColumnNames.size()) return fail("audit row has {} columns", row.cells.size());
  if (row.is_null(0)) return fail("missing field `id`");
  Json obj = Json::object();
  for (size_t i = 1; i < kColumnNames.size(); ++i) {
    if (row.is_null(i)) continue;
    if (i == kPayloadColumn) {
      const std::string* text = row.text(i);
      if (!text) return fail("payload: not stored as JSON text");
      Json payload = Json::parse(*text, nullptr, false);
      if (payload.is_discarded()) return fail("payload: stored text is not JSON");
      obj[std::string(kColumnNames[i])] = std::move(payload);
    } else {
      obj[std::string(kColumnNames[i])] = cell_json(row.cells[i]);
    }
  }
  return json::from_json_value<AuditEvent>(obj);
}

Result<std::vector<AuditEvent>> events_from_rows(const DbRows& rows) {
  std::vector<AuditEvent> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto event = event_from_row(row);
    if (!event) return fail("take audit rows: {}", event.error().joined());
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace

AuditWriter::~AuditWriter() = default;

AuditStore::AuditStore(std::shared_ptr<memory::Database> db, uint64_t max_rows)
    : db_(std::move(db)), max_rows_(std::max<uint64_t>(max_rows, 1)) {}

asio::awaitable<Status> AuditStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS audit_trail (id TEXT PRIMARY KEY, turn_id TEXT NOT NULL, "
      "\"trigger\" TEXT NOT NULL, workspace_id TEXT, entity_id TEXT, step TEXT NOT NULL, status TEXT NOT "
      "NULL, "
      "payload TEXT NOT NULL, occurred_at TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS audit_turn_idx ON audit_trail (turn_id)",
      "CREATE INDEX IF NOT EXISTS audit_time_idx ON audit_trail (occurred_at)",
      // Serves the listing limited to one workspace without reading the other workspaces' rows.
      "CREATE INDEX IF NOT EXISTS audit_workspace_time_idx ON audit_trail (workspace_id, occurred_at)"};
  auto defined = co_await memory::define_schema(*db_, "audit_trail", 1, std::move(statements), "AuditStore");
  if (!defined) co_return defined;
  DbParams prune_params{as_limit(max_rows_ - 1)};
  auto pruned = co_await db_->execute(std::string(kPruneSql), std::move(prune_params));
  if (!pruned) audit_log()->warn("audit prune failed error={}", pruned.error().joined());
  co_return defined;
}

asio::awaitable<void> AuditStore::append(AuditEvent event) {
  // A fresh key per call: two equal events are two rows.
  const std::string key = new_uuid();
  Status stored;
  if (!event.payload.is_object()) {
    stored = fail("payload is not a JSON object");
  } else {
    DbParams params{key,
                    event.turn_id,
                    event.trigger,
                    optional_text(event.workspace_id),
                    optional_text(event.entity_id),
                    event.step,
                    event.status,
                    event.payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                    event.occurred_at};
    const std::string sql =
        std::string("INSERT INTO audit_trail (") + kColumns + ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
    const DbParams prune_params{as_limit(max_rows_ - 1)};
    // The row and the pruning it makes due share one commit. A failed prune keeps the row: the next
    // append prunes again.
    stored = co_await db_->transaction([&](memory::DbConnection& c) -> Status {
      if (auto r = c.execute(sql, params); !r) return fail(std::move(r.error()));
      if (auto r = c.execute(kPruneSql, prune_params); !r) {
        audit_log()->warn("audit prune failed error={}", r.error().joined());
      }
      return {};
    });
  }
  if (!stored) {
    audit_log()->warn("audit append failed turn_id={} step={} error={}", event.turn_id, event.step,
                      stored.error().joined());
  }
}

asio::awaitable<Result<std::vector<AuditEvent>>> AuditStore::recent(uint64_t limit) {
  const std::string sql =
      std::string("SELECT ") + kColumns + " FROM audit_trail ORDER BY occurred_at DESC LIMIT $1";
  DbParams params{as_limit(limit)};
  auto rows = co_await db_->query(sql, std::move(params));
  if (!rows) co_return fail("recent audit query: {}", rows.error().joined());
  co_return events_from_rows(*rows);
}

asio::awaitable<Result<std::vector<AuditEvent>>> AuditStore::recent_for_workspace(std::string workspace_id,
                                                                                  uint64_t limit) {
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM audit_trail WHERE workspace_id = $1 ORDER BY occurred_at DESC LIMIT $2";
  DbParams params{std::move(workspace_id), as_limit(limit)};
  auto rows = co_await db_->query(sql, std::move(params));
  if (!rows) co_return fail("recent audit query: {}", rows.error().joined());
  co_return events_from_rows(*rows);
}

}  // namespace qv::architect

// The listing form: these eight keys in this order; an absent workspace or entity is written as null.
template <>
struct qv::json::RecordFields<qv::architect::AuditEvent> {
  using T = qv::architect::AuditEvent;
  static constexpr std::string_view name = "AuditEvent";
  static constexpr auto fields =
      std::make_tuple(required("turn_id", &T::turn_id), required("trigger", &T::trigger),
                      nullable("workspace_id", &T::workspace_id), nullable("entity_id", &T::entity_id),
                      required("step", &T::step), required("status", &T::status),
                      required("payload", &T::payload), required("occurred_at", &T::occurred_at));
};

QV_JSON_RECORD_CODEC(qv::architect::AuditEvent)
