#pragma once
// Carrying notable feed events out of the gateway: a push through the mobile push service to every
// reachable device of the event's workspace (when mobile push is on), and a signed JSON post to every webhook
// subscription of that workspace whose kinds match.
//
// The feed appender only enqueues (`send` never waits). The queue is bounded: when it is full the
// oldest signal is dropped with a warning, so a stalled service cannot grow the process without
// limit. Signals are taken in order and each is handed to its receivers (every matching webhook
// subscription, and the push service), which deliver apart: a receiver has its own bounded queue
// of posts, sent one at a time in order, each under the post's time-out, with a bound on the posts
// in flight over all receivers. A receiver that never answers thus delays only its own posts; when
// its queue is full its oldest post is dropped with a warning.
//
// Webhooks reach only the open internet: https (plain http only to hosts the configuration names),
// no redirects, and every connection's resolved address is checked (loopback, link-local, private
// and metadata addresses are refused). Each post carries `x-quorvessan-signature: sha256=<hex>`, the
// HMAC-SHA256 of the body under the subscription's own secret; a subscription without a secret is
// never posted to.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/address_guard.hpp"
#include "common/result.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway::identity {
class DeviceStore;
}  // namespace qv::gateway::identity

namespace qv::gateway {

// An outgoing webhook subscription: posts of the workspace's events whose kind matches (every
// notifying kind when `kinds` is empty).
struct WebhookSubscription {
  std::string id;
  std::string workspace_id;
  std::string url;
  std::vector<std::string> kinds;
  std::string secret;  // signs every post; never logged
  std::string created_at;
};

// Where subscriptions come from (the webhook store).
class WebhookSource {
 public:
  virtual ~WebhookSource() = default;
  virtual boost::asio::awaitable<Result<std::vector<WebhookSubscription>>> list_by_workspace(
      std::string workspace_id) = 0;
};

struct NotificationSettings {
  bool mobile_push = false;
  // The push service's send endpoint.
  std::string push_url = "https://exp.host/--/api/v2/push/send";
  // Hosts (lower case) that webhooks may reach over plain http.
  std::set<std::string> webhook_http_hosts;
  // The address check of webhook connections. Tests that post to a loopback fake open it explicitly.
  AddressGuardOptions webhook_addresses;
  size_t queue_capacity = 1024;
  // Posts waiting for one receiver (a webhook subscription, or the push service).
  size_t webhook_queue_capacity = 64;
  // Posts in flight at once over all receivers; one receiver never has more than one.
  size_t webhook_parallel = 16;
  std::chrono::milliseconds push_timeout{15'000};
  std::chrono::milliseconds webhook_timeout{10'000};
};

namespace notify {

// Whether a subscription's kinds take this kind: an empty list takes all; otherwise an entry that,
// trimmed, equals the kind's wire name ignoring ASCII case.
bool subscription_matches(const std::vector<std::string>& kinds, OperatorFeedKind kind);
// The kind's prefix ("Task blocked", …; "Quorvessan" for kinds without one), " · ", and the title cut
// to 60 characters; only the cut title when the title already opens with the prefix as a word.
std::string notification_title(const OperatorFeedEvent& event);
// Trimmed; longer than `max` characters: the first max-1, trimmed at the end, and "…".
std::string truncate(std::string_view text, size_t max);
// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string webhook_signature(std::string_view secret, std::string_view body);
// Why a webhook URL may not be posted to, or none when it may (scheme and host only; the address is
// judged when the connection is opened).
std::optional<std::string> webhook_url_refusal(std::string_view url, const std::set<std::string>& http_hosts);

// The operator's rules of webhook delivery, from the environment: the hosts plain http may reach
// (QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS, comma-separated) and the exact address:port endpoints on
// this machine or the local network a webhook may reach (QUORVESSAN_WORLD_WEBHOOK_ALLOWED_ENDPOINTS).
struct WebhookRules {
  std::set<std::string> http_hosts;
  AddressGuardOptions addresses;
};
WebhookRules webhook_rules_from_environment();

// Why a webhook at `url` would never be delivered under `rules`, naming the setting that would
// allow it; none when it may be. Judged from the URL alone: a host given as an address (or
// "localhost") is judged here, a name by the address it resolves to when each post is made.
std::optional<std::string> webhook_creation_refusal(std::string_view url, const WebhookRules& rules);

}  // namespace notify

class NotificationDispatcher final : public NotificationSender {
 public:
  NotificationDispatcher(std::shared_ptr<identity::DeviceStore> devices,
                         std::shared_ptr<WebhookSource> webhooks, std::shared_ptr<HttpClient> client,
                         NotificationSettings settings);
  ~NotificationDispatcher() override;

  // Starts the delivery loop on `executor`; it runs until `stop`.
  void start(const boost::asio::any_io_executor& executor);
  // Ends the loop; signals still queued are dropped.
  void stop();

  // Enqueues the signal; false once stopped. A full queue drops its oldest signal with a warning.
  bool send(NotificationSignal signal) override;
  // The signals waiting (tests and diagnostics).
  size_t queued() const;

  // Delivers one signal through its receivers' queues, as the delivery loop does, and returns once
  // each of its posts has been made or dropped. Never fails: every failure is logged.
  boost::asio::awaitable<void> handle(NotificationSignal signal);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::gateway
