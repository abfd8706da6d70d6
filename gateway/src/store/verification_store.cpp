/*
 * Stores each verification run as one row whose JSON document is the record itself, with id,
 * workspace and creation time copied into columns so that SQL can sort and prune without opening
 * the document. Reading goes the other way: only the id and the document are fetched, and the run
 * is rebuilt from the document alone.
 */
#include "gateway/src/store/verification_store.hpp"

#include <spdlog/logger.h>

#include "common/json/record.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// All columns but the key are replaced together, so a second write of a run cannot leave its
// columns describing an older document.
constexpr const char* kUpsertVerification =
    "INSERT INTO verification_runs (id, workspace_id, created_at, data) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, created_at = excluded.created_at, "
    "data = excluded.data";

}  // namespace

VerificationStore::VerificationStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> VerificationStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS verification_runs (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, "
      "created_at TEXT NOT NULL, data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS verification_runs_created_idx ON verification_runs (created_at)",
      "CREATE INDEX IF NOT EXISTS verification_runs_workspace_idx ON verification_runs (workspace_id, "
      "created_at)"};
  co_return co_await memory::define_schema(*db_, "verification_runs", 1, std::move(statements),
                                           "VerificationStore");
}

// `run` is held by reference and read again after the await for the error text, so the caller must
// keep it alive until this completes.
asio::awaitable<Status> VerificationStore::upsert(const VerificationRun& run) {
  DbParams params{run.id, run.workspaceId, run.createdAt, json::to_json_value(run).dump()};
  auto r = co_await db_->execute(kUpsertVerification, std::move(params));
  if (!r) co_return fail("upsert verification {}: {}", run.id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<std::vector<VerificationRun>>> VerificationStore::list_all() {
  auto rows = co_await db_->query("SELECT id, data FROM verification_runs ORDER BY created_at, id");
  if (!rows) co_return fail("select verifications: {}", rows.error().joined());
  std::vector<VerificationRun> out;
  for (const auto& row : *rows) {
    const std::string* id = row.text(0);
    auto run = json::decode<VerificationRun>(memory::content_text(row, 1));
    // `id` is tested for null before it is dereferenced. A row keyed "a" whose document says "b"
    // is skipped too, so no run is answered under an id its row does not have.
    if (!id || !run || run->id != *id) {
      store_log()->warn("VerificationStore: skipping unreadable row verification_id={}", id ? *id : "");
      continue;
    }
    out.push_back(std::move(*run));
  }
  co_return out;
}

asio::awaitable<Status> VerificationStore::prune(std::string workspace_id, size_t keep) {
  DbParams params{workspace_id, static_cast<int64_t>(keep)};
  // With `keep` 2 and runs created at 1, 2 and 3, the inner select yields 3 and 2, and 1 is
  // deleted. Equal times fall back to the id, the exact reverse of the order in `list_all`. A
  // `keep` of 0 selects nothing and so empties the workspace.
  auto r = co_await db_->execute(
      "DELETE FROM verification_runs WHERE workspace_id = $1 AND id NOT IN "
      "(SELECT id FROM verification_runs WHERE workspace_id = $1 ORDER BY created_at DESC, id DESC LIMIT $2)",
      std::move(params));
  if (!r) co_return fail("prune verifications of {}: {}", workspace_id, r.error().joined());
  co_return Status{};
}

}  // namespace qv::gateway
