/*
 * Splits a webhook subscription between two places: the record goes to a database row, its signing
 * secret to the credential store, and only the id joins them. The two halves are written and
 * removed by separate calls, so deleting a row leaves the secret until `forget_secret` is called
 * for the same id. The row methods are awaited on the database, while the secret methods are plain
 * blocking calls.
 */
#include "gateway/src/store/webhook_store.hpp"

#include <spdlog/logger.h>

#include "credentials/keyring.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// The stored document: the record without its `id`, which is the row's key.
std::string body_of(const WebhookRecord& record) {
  // The workspace stays in the document although it also has a column, because `read_webhook_row`
  // rebuilds the record from the document and the key alone.
  Json body = json::to_json_value(record);
  body.erase("id");
  return body.dump();
}

// Parsing is told not to throw, so broken text comes back as a discarded value and becomes an
// ordinary error. A null body is treated as an empty object, which leaves the verdict to the
// record's field rules.
Result<WebhookRecord> read_webhook_row(const std::string& key, const std::string* body) {
  Json obj = body ? Json::parse(*body, nullptr, false) : Json::object();
  if (obj.is_discarded() || !obj.is_object()) return fail("stored webhook is not a JSON object");
  // The row's key wins over any id inside the document: key "a" with a document saying "b" reads
  // as "a". This has to follow the object check, since setting a named member on an array or a
  // number would throw.
  obj["id"] = key;
  return json::from_json_value<WebhookRecord>(obj);
}

// Turns a failed read into a logged none, so that one bad row costs `list_by_workspace` that row
// and not the whole list. A null id is carried on as an empty key.
std::optional<WebhookRecord> row_to_subscription(const DbRow& row) {
  const std::string key = row.text(0) ? memory::record_id_key(*row.text(0)) : std::string();
  auto record = read_webhook_row(key, row.text(1));
  if (!record) {
    store_log()->warn("WebhookStore: dropping malformed row webhook_id={} error={}", key,
                      record.error().joined());
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace

// The id "ab12" gives "webhook.secret.ab12". Storing, reading and forgetting all build the name
// here, so changing the prefix would cut off the secrets already stored under the old one.
std::string webhook_secret_entry(std::string_view id) {
  return "webhook.secret." + std::string(id);
}

WebhookStore::WebhookStore(std::shared_ptr<Database> db, std::shared_ptr<credentials::KeyringStore> secrets)
    : db_(std::move(db)), secrets_(std::move(secrets)) {}

asio::awaitable<Status> WebhookStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS webhook_subscriptions (id TEXT PRIMARY KEY, workspace_id TEXT, data TEXT)",
      "CREATE INDEX IF NOT EXISTS webhook_subscriptions_workspace_idx ON webhook_subscriptions "
      "(workspace_id)"};
  co_return co_await memory::define_schema(*db_, "webhooks", 1, std::move(statements), "WebhookStore");
}

asio::awaitable<Result<std::vector<WebhookRecord>>> WebhookStore::list_by_workspace(
    std::string workspace_id) {
  DbParams params{std::move(workspace_id)};
  auto rows = co_await db_->query("SELECT id, data FROM webhook_subscriptions WHERE workspace_id = $1",
                                  std::move(params));
  if (!rows) co_return fail("query webhooks by workspace: {}", rows.error().joined());
  std::vector<WebhookRecord> out;
  for (const auto& row : *rows) {
    if (auto record = row_to_subscription(row)) out.push_back(std::move(*record));
  }
  co_return out;
}

asio::awaitable<Result<std::optional<WebhookRecord>>> WebhookStore::get(std::string id) {
  // The id is copied rather than moved because the error text below still needs it.
  DbParams params{id};
  auto rows =
      co_await db_->query("SELECT id, data FROM webhook_subscriptions WHERE id = $1", std::move(params));
  if (!rows) co_return fail("select webhook {}: {}", id, rows.error().joined());
  if (rows->empty()) co_return std::optional<WebhookRecord>{};
  co_return row_to_subscription((*rows)[0]);
}

asio::awaitable<Status> WebhookStore::insert(const WebhookRecord& record) {
  // The workspace column and the document come from the same record. `list_by_workspace` filters
  // on the column but answers what the document says, so the two must be written together.
  DbParams params{record.id, record.workspaceId, body_of(record)};
  auto r = co_await db_->execute(
      "INSERT INTO webhook_subscriptions (id, workspace_id, data) VALUES ($1, $2, $3) "
      "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, data = excluded.data",
      std::move(params));
  if (!r) co_return fail("upsert webhook {}: {}", record.id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Status> WebhookStore::remove(std::string id) {
  DbParams params{id};
  auto r = co_await db_->execute("DELETE FROM webhook_subscriptions WHERE id = $1", std::move(params));
  if (!r) co_return fail("delete webhook {}: {}", id, r.error().joined());
  co_return Status{};
}

Status WebhookStore::store_secret(std::string_view id, std::string_view secret) {
  // Without a credential store, storing and forgetting fail with an error, while `read_secret`
  // answers none.
  if (!secrets_) return fail("no credential store for webhook secrets");
  const credentials::SecretString value(secret);
  return secrets_->set(webhook_secret_entry(id), value);
}

Status WebhookStore::forget_secret(std::string_view id) {
  if (!secrets_) return fail("no credential store for webhook secrets");
  return secrets_->remove(webhook_secret_entry(id));
}

std::optional<std::string> WebhookStore::read_secret(std::string_view id) const {
  if (!secrets_) return std::nullopt;
  auto secret = secrets_->get(webhook_secret_entry(id));
  // An empty stored secret counts as no secret, so a caller that gets a value always has a
  // non-empty one.
  if (!secret || secret->empty()) return std::nullopt;
  return secret->expose_copy();
}

}  // namespace qv::gateway

// The JSON names of the record's fields, used for stored documents as well, so renaming one makes
// existing rows unreadable under the new name. `kinds` alone may be absent and then keeps its
// default, the empty list.
template <>
struct qv::json::RecordFields<qv::gateway::WebhookRecord> {
  using T = qv::gateway::WebhookRecord;
  static constexpr std::string_view name = "WebhookSubscription";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspaceId), required("url", &T::url),
      defaulted("kinds", &T::kinds), required("createdAt", &T::createdAt));
};

QV_JSON_RECORD_CODEC(qv::gateway::WebhookRecord)
