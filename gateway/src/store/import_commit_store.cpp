/*
 * Stores which entity an import job became, one row per workspace and job. The table from
 * `init_schema` must exist before the other methods run, since both go straight to it by that pair
 * of ids. A failed statement comes back as an error, never as "none".
 */
#include "gateway/src/store/import_commit_store.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

ImportCommitStore::ImportCommitStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> ImportCommitStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS import_commits (workspace_id TEXT NOT NULL, job_id TEXT NOT NULL, "
      "entity_id TEXT NOT NULL, committed_at TEXT NOT NULL, PRIMARY KEY (workspace_id, job_id))"};
  co_return co_await memory::define_schema(*db_, "import_commits", 1, std::move(statements),
                                           "ImportCommitStore");
}

asio::awaitable<Result<std::optional<std::string>>> ImportCommitStore::committed_entity(
    std::string workspace_id, std::string job_id) {
  DbParams params{std::move(workspace_id), std::move(job_id)};
  auto rows = co_await db_->query(
      "SELECT entity_id FROM import_commits WHERE workspace_id = $1 AND job_id = $2", std::move(params));
  if (!rows) co_return fail("select import commit: {}", rows.error().joined());
  // A missing row and a first column without text both answer none.
  if (rows->empty() || !rows->front().text(0)) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(*rows->front().text(0));
}

asio::awaitable<Status> ImportCommitStore::record(std::string workspace_id, std::string job_id,
                                                  std::string entity_id) {
  DbParams params{std::move(workspace_id), std::move(job_id), std::move(entity_id), store_now()};
  // A repeat succeeds without writing: after (w, j, e1), recording (w, j, e2) returns success and
  // leaves e1. The status does not tell the two apart; `committed_entity` gives the entity in
  // force.
  auto r = co_await db_->execute(
      "INSERT INTO import_commits (workspace_id, job_id, entity_id, committed_at) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (workspace_id, job_id) DO NOTHING",
      std::move(params));
  if (!r) co_return fail("record import commit: {}", r.error().joined());
  co_return Status{};
}

}  // namespace qv::gateway
