/*
 * Stores chat attachments as whole JSON documents, id included, beside columns for the workspace,
 * the session and a running `seq` that fixes the listing order. Both readers compare the
 * document's id with the row's, but list_all skips a row that fails while find reports it as an
 * error. init_schema has to run before the other methods.
 */
#include "gateway/src/store/chat_attachment_store.hpp"

#include <spdlog/logger.h>

#include "common/json/record.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// A new row gets the highest `seq` plus one, or 1 in an empty table. On conflict `seq` is left out
// of the update, so with rows at 1, 2 and 3, writing the second again keeps it at 2.
constexpr const char* kInsert =
    "INSERT INTO chat_attachments (id, seq, workspace_id, session_id, data) "
    "VALUES ($1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_attachments), $2, $3, $4) "
    "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, session_id = excluded.session_id, "
    "data = excluded.data";

}  // namespace

ChatAttachmentStore::ChatAttachmentStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> ChatAttachmentStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS chat_attachments (id TEXT PRIMARY KEY, seq BIGINT NOT NULL, "
      "workspace_id TEXT NOT NULL, session_id TEXT NOT NULL, data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS chat_attachments_seq_idx ON chat_attachments (seq)",
      "CREATE INDEX IF NOT EXISTS chat_attachments_session_idx ON chat_attachments (workspace_id, "
      "session_id)"};
  co_return co_await memory::define_schema(*db_, "chat_attachments", 1, std::move(statements),
                                           "ChatAttachmentStore");
}

// `attachment` is read again for the error text after the write, so it must outlive the whole
// awaited call.
asio::awaitable<Status> ChatAttachmentStore::insert(const ChatAttachment& attachment,
                                                    std::string workspace_id) {
  DbParams params{attachment.id, std::move(workspace_id), attachment.session_id, json::to_json(attachment)};
  auto r = co_await db_->execute(kInsert, std::move(params));
  if (!r) co_return fail("insert chat attachment {}: {}", attachment.id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<std::vector<ChatAttachment>>> ChatAttachmentStore::list_all() {
  // The id breaks ties, as the index on `seq` is not unique.
  auto rows = co_await db_->query("SELECT id, data FROM chat_attachments ORDER BY seq, id");
  if (!rows) co_return fail("select chat attachments: {}", rows.error().joined());
  std::vector<ChatAttachment> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    const std::string* id = row.text(0);
    auto attachment = json::decode<ChatAttachment>(memory::content_text(row, 1));
    // `id` is tested first, because the last comparison dereferences it.
    if (!id || !attachment || attachment->id != *id) {
      store_log()->warn("ChatAttachmentStore: skipping unreadable row attachment_id={}", id ? *id : "");
      continue;
    }
    out.push_back(std::move(*attachment));
  }
  co_return out;
}

// An attachment filed under another workspace gives the same empty answer as an unknown id.
asio::awaitable<Result<std::optional<ChatAttachment>>> ChatAttachmentStore::find(std::string workspace_id,
                                                                                 std::string id) {
  // `id` is copied, not moved, since the check and the error messages below still use it.
  DbParams params{id, std::move(workspace_id)};
  auto rows = co_await db_->query("SELECT data FROM chat_attachments WHERE id = $1 AND workspace_id = $2",
                                  std::move(params));
  if (!rows) co_return fail("select chat attachment {}: {}", id, rows.error().joined());
  if (rows->empty()) co_return std::optional<ChatAttachment>{};
  auto attachment = json::decode<ChatAttachment>(memory::content_text(rows->front(), 0));
  if (!attachment || attachment->id != id) co_return fail("select chat attachment {}: unreadable row", id);
  co_return std::optional<ChatAttachment>{std::move(*attachment)};
}

}  // namespace qv::gateway
