#pragma once
// A workspace's outgoing webhook subscriptions, in table `webhook_subscriptions` (one row per
// subscription, indexed by workspace), and each subscription's signing secret, kept in the
// credential store under "webhook.secret.<id>" rather than in the table, so that a copy of the
// database never carries what signs the posts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::credentials {
class KeyringStore;
}  // namespace qv::credentials

namespace qv::gateway {

// A subscription as it is stored and answered (its secret is not part of it).
struct WebhookRecord {
  std::string id;  // 32 lower-case hex digits; also the row's key
  std::string workspaceId;
  std::string url;
  std::vector<std::string> kinds;  // empty: every kind
  std::string createdAt;
  bool operator==(const WebhookRecord&) const = default;
};

// The credential store entry of a subscription's secret.
std::string webhook_secret_entry(std::string_view id);

// Errors are new values naming the operation ("query webhooks by workspace: …").
class WebhookStore {
 public:
  WebhookStore(std::shared_ptr<Database> db, std::shared_ptr<credentials::KeyringStore> secrets);

  boost::asio::awaitable<Status> init_schema();
  // The workspace's subscriptions in the order the database yields them; an unreadable row is left
  // out with the warning "WebhookStore: dropping malformed row".
  boost::asio::awaitable<Result<std::vector<WebhookRecord>>> list_by_workspace(std::string workspace_id);
  // None when there is no row or it does not read as a subscription.
  boost::asio::awaitable<Result<std::optional<WebhookRecord>>> get(std::string id);
  // Creates the row or replaces its content.
  boost::asio::awaitable<Status> insert(const WebhookRecord& record);
  // Deleting a row that does not exist succeeds.
  boost::asio::awaitable<Status> remove(std::string id);

  // The secret of subscription `id` into the credential store. Blocks for the store's round trip.
  Status store_secret(std::string_view id, std::string_view secret);
  // The secret of subscription `id`; none when the credential store has none (or fails).
  std::optional<std::string> read_secret(std::string_view id) const;
  // Removes the secret of subscription `id` from the credential store. Blocks for the store's round trip.
  Status forget_secret(std::string_view id);

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<credentials::KeyringStore> secrets_;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::WebhookRecord);
