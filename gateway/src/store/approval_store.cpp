#include "gateway/src/store/approval_store.hpp"

#include <spdlog/logger.h>

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// `seq` is taken once, when the row is first inserted: a decision rewrites the row in place.
constexpr const char* kUpsertApproval =
    "INSERT INTO approvals (id, seq, entity_id, status, data) "
    "VALUES ($1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM approvals), $2, $3, $4) "
    "ON CONFLICT (id) DO UPDATE SET entity_id = excluded.entity_id, status = excluded.status, data = "
    "excluded.data";

}  // namespace

Json approval_row_body(const ApprovalRequest& request) {
  Json body = json::to_json_value(request);
  body.erase("id");
  return body;
}

Result<ApprovalRequest> approval_from_row(const std::string& key, const std::string& body) {
  Json obj = Json::parse(body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return fail("stored approval is not a JSON object");
  obj["id"] = key;
  return json::from_json_value<ApprovalRequest>(obj);
}

ApprovalStore::ApprovalStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> ApprovalStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS approvals (id TEXT PRIMARY KEY, seq BIGINT NOT NULL, entity_id TEXT NOT "
      "NULL, "
      "status TEXT NOT NULL, data TEXT)",
      "CREATE INDEX IF NOT EXISTS approvals_entity_idx ON approvals (entity_id)"};
  co_return co_await memory::define_schema(*db_, "approvals", 1, std::move(statements), "ApprovalStore");
}

asio::awaitable<Status> ApprovalStore::upsert(const ApprovalRequest& request) {
  DbParams params{request.id, request.entityId, std::string(json::to_wire(request.status)),
                  approval_row_body(request).dump(-1, ' ', false, Json::error_handler_t::replace)};
  auto r = co_await db_->execute(kUpsertApproval, std::move(params));
  if (!r) co_return fail("upsert approval {}: {}", request.id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Status> ApprovalStore::remove(std::string id) {
  DbParams params{id};
  auto r = co_await db_->execute("DELETE FROM approvals WHERE id = $1", std::move(params));
  if (!r) co_return fail("delete approval {}: {}", id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Status> ApprovalStore::write_latest(std::string id,
                                                    std::function<std::optional<ApprovalRequest>()> latest) {
  auto guard = co_await writes_->write();
  std::optional<ApprovalRequest> current = latest();
  if (!current) co_return co_await remove(std::move(id));
  co_return co_await upsert(*current);
}

asio::awaitable<Status> ApprovalStore::write_latest_with(
    std::string id, std::function<std::optional<ApprovalRequest>()> latest,
    std::function<Status(memory::DbConnection&)> alongside) {
  auto guard = co_await writes_->write();
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    std::optional<ApprovalRequest> current = latest();
    if (!current) {
      if (auto r = c.execute("DELETE FROM approvals WHERE id = $1", DbParams{id}); !r) {
        return fail("delete approval {}: {}", id, r.error().joined());
      }
    } else {
      DbParams params{current->id, current->entityId, std::string(json::to_wire(current->status)),
                      approval_row_body(*current).dump(-1, ' ', false, Json::error_handler_t::replace)};
      if (auto r = c.execute(kUpsertApproval, params); !r) {
        return fail("upsert approval {}: {}", current->id, r.error().joined());
      }
    }
    return alongside ? alongside(c) : Status{};
  };
  co_return co_await db_->transaction(std::move(work));
}

asio::awaitable<Result<std::vector<ApprovalRequest>>> ApprovalStore::list_all() {
  auto rows = co_await db_->query("SELECT id, data FROM approvals ORDER BY seq, id");
  if (!rows) co_return fail("select approvals: {}", rows.error().joined());
  std::vector<ApprovalRequest> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    const std::string* id = row.text(0);
    if (!id) co_return fail("select approvals: a row has no id");
    auto request = approval_from_row(*id, memory::content_text(row, 1));
    if (!request) {
      store_log()->warn("ApprovalStore: dropping malformed row approval_id={} error={}", *id,
                        request.error().joined());
      continue;
    }
    out.push_back(std::move(*request));
  }
  co_return out;
}

}  // namespace qv::gateway
