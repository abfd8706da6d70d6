/*
 * Keeps one row per workspace with the date of its latest digest, so record_sent overwrites the
 * value that last_sent reads back. init_schema must have run before either of them, because both
 * use the table it creates. Database failures are returned as error results whose prefix names the
 * failed step.
 */
#include "gateway/src/store/digest_marks_store.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

DigestMarksStore::DigestMarksStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> DigestMarksStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS digest_marks (workspace_id TEXT PRIMARY KEY, local_date TEXT NOT NULL, "
      "sent_at TEXT NOT NULL)"};
  co_return co_await memory::define_schema(*db_, "digest_marks", 1, std::move(statements),
                                           "DigestMarksStore");
}

asio::awaitable<Result<std::optional<std::string>>> DigestMarksStore::last_sent(std::string workspace_id) {
  DbParams params{workspace_id};
  auto rows =
      co_await db_->query("SELECT local_date FROM digest_marks WHERE workspace_id = $1", std::move(params));
  if (!rows) co_return fail("select digest mark: {}", rows.error().joined());
  // A workspace without a row yields a successful empty optional, so a caller can tell "nothing
  // recorded yet" from a failed query.
  if (rows->empty() || !rows->front().text(0)) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(*rows->front().text(0));
}

asio::awaitable<Status> DigestMarksStore::record_sent(std::string workspace_id, std::string local_date) {
  // workspace_id is copied rather than moved because the error message below still needs it.
  DbParams params{workspace_id, std::move(local_date), store_now()};
  auto r = co_await db_->execute(
      "INSERT INTO digest_marks (workspace_id, local_date, sent_at) VALUES ($1, $2, $3) "
      "ON CONFLICT (workspace_id) DO UPDATE SET local_date = excluded.local_date, sent_at = excluded.sent_at",
      std::move(params));
  if (!r) co_return fail("record digest mark {}: {}", workspace_id, r.error().joined());
  co_return Status{};
}

}  // namespace qv::gateway
