#include "gateway/src/heartbeat/notifications.hpp"

#include <spdlog/logger.h>

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/identity/push_devices.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr size_t kPushBatch = 100;
constexpr size_t kBodyChars = 180;
constexpr size_t kTitleChars = 60;
constexpr size_t kErrorBodyChars = 300;

const std::shared_ptr<spdlog::logger>& notify_log() {
  static const auto l = qv::logger("quorvessan_world::notify");
  return l;
}

std::string_view title_prefix(OperatorFeedKind kind) {
  switch (kind) {
    case OperatorFeedKind::TaskBlocked: return "Task blocked";
    case OperatorFeedKind::TaskStuck: return "Task stuck";
    case OperatorFeedKind::ApprovalNeeded: return "Needs your approval";
    case OperatorFeedKind::MissionCompleted: return "Mission completed";
    case OperatorFeedKind::MissionStalled: return "Mission stalled";
    case OperatorFeedKind::MissionUserInputNeeded: return "Needs your input";
    case OperatorFeedKind::ApprovalRequestCreated: return "Needs your approval";
    case OperatorFeedKind::ScheduledTaskFired: return "Reminder";
    case OperatorFeedKind::HeartbeatResult: return "Heartbeat";
    case OperatorFeedKind::AgentRunCompleted: return "Run finished";
    case OperatorFeedKind::AgentRunFailed: return "Run failed";
    case OperatorFeedKind::TaskOverdue: return "Overdue";
    case OperatorFeedKind::DailyDigest: return "Your day";
    case OperatorFeedKind::EntityWorkspaceNeeded: return "Where should this live?";
    default: return "Quorvessan";
  }
}

// " Bad Request" and the like for the statuses a push service answers; empty for the others.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 400: return " Bad Request";
    case 401: return " Unauthorized";
    case 403: return " Forbidden";
    case 404: return " Not Found";
    case 413: return " Payload Too Large";
    case 429: return " Too Many Requests";
    case 500: return " Internal Server Error";
    case 502: return " Bad Gateway";
    case 503: return " Service Unavailable";
    case 504: return " Gateway Timeout";
    default: return "";
  }
}

Json nullable_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// What one ticket of the push service says about its message.
struct Ticket {
  std::string status;
  std::string reason;  // for a status other than "ok"
};

Result<std::vector<Ticket>> read_tickets(const std::string& body) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("push service answer is not a JSON object");
  std::vector<Ticket> out;
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_array()) return fail("push service answer: `data` is not a list");
  for (const auto& t : *data) {
    if (!t.is_object() || !t.contains("status") || !t["status"].is_string()) {
      return fail("push service answer: a ticket without `status`");
    }
    Ticket ticket{t["status"].get<std::string>(), "unknown"};
    auto details = t.find("details");
    if (details != t.end() && details->is_object() && details->contains("error") && (*details)["error"].is_string()) {
      ticket.reason = (*details)["error"].get<std::string>();
    } else if (t.contains("message") && t["message"].is_string()) {
      ticket.reason = t["message"].get<std::string>();
    }
    out.push_back(std::move(ticket));
  }
  return out;
}

// Runs every job at once and returns when all have finished.
asio::awaitable<void> run_all(std::vector<asio::awaitable<void>> jobs) {
  if (jobs.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Bell>(ex, jobs.size());
  for (auto& job : jobs) {
    asio::co_spawn(ex, std::move(job), [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

namespace notify {

bool subscription_matches(const std::vector<std::string>& kinds, OperatorFeedKind kind) {
  if (kinds.empty()) return true;
  const std::string wire(json::to_wire(kind));
  for (const auto& k : kinds) {
    if (ascii_lower(trim_unicode(k)) == wire) return true;
  }
  return false;
}

std::string truncate(std::string_view text, size_t max) {
  const std::string_view trimmed = trim_unicode(text);
  const auto chars = utf8_chars(trimmed);
  if (chars.size() <= max) return std::string(trimmed);
  const size_t keep = max == 0 ? 0 : max - 1;
  std::string out(trimmed.substr(0, keep == 0 ? 0 : chars[keep].offset));
  // Trailing white space of the cut part goes before the ellipsis.
  std::string_view head = out;
  while (!head.empty()) {
    const auto tail = utf8_chars(head);
    if (!is_unicode_space(tail.back().code)) break;
    head = head.substr(0, tail.back().offset);
  }
  return std::string(head) + "\u2026";
}

std::string notification_title(const OperatorFeedEvent& event) {
  return std::string(title_prefix(event.kind)) + " \u00B7 " + truncate(event.title, kTitleChars);
}

std::string webhook_signature(std::string_view secret, std::string_view body) {
  return "sha256=" + hex_lower(hmac_sha256(secret, body));
}

std::optional<std::string> webhook_url_refusal(std::string_view url, const std::set<std::string>& http_hosts) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "not an absolute URL";
  const std::string scheme = ascii_lower(parsed->scheme());
  const std::string host = ascii_lower(parsed->host());
  if (host.empty()) return "no host";
  if (!parsed->encoded_userinfo().empty()) return "credentials in the URL";
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && http_hosts.contains(host)) return std::nullopt;
  if (scheme == "http") return "plain http to a host the configuration does not allow";
  return "scheme other than https";
}

}  // namespace notify

struct NotificationDispatcher::Impl {
  std::shared_ptr<identity::DeviceStore> devices;
  std::shared_ptr<WebhookSource> webhooks;
  std::shared_ptr<HttpClient> client;
  NotificationSettings settings;

  mutable std::mutex mutex;
  std::deque<NotificationSignal> queue;
  bool stopped = false;
  std::shared_ptr<Bell> bell;

  asio::awaitable<Result<std::vector<Ticket>>> send_batch(const Json& messages) {
    HttpRequest request{"POST", settings.push_url,
                        {{"accept", "application/json"}, {"content-type", "application/json"}}, messages.dump()};
    HttpLimits limits;
    limits.total_timeout = settings.push_timeout;
    auto answer = co_await client->send(std::move(request), limits);
    if (!answer) co_return fail(std::move(answer.error()));
    if (answer->status < 200 || answer->status > 299) {
      co_return fail("expo push HTTP {}{}: {}", answer->status, reason_phrase(answer->status),
                     notify::truncate(answer->body, kErrorBodyChars));
    }
    co_return read_tickets(answer->body);
  }

  asio::awaitable<void> deliver_push(const NotificationSignal& signal) {
    const auto& event = signal.event;
    if (!kind_notifies(event.kind)) co_return;
    if (!settings.mobile_push) {
      notify_log()->debug("notifiable event; mobile push disabled, leaving to feed poll kind={}", json::to_wire(event.kind));
      co_return;
    }
    if (!devices) co_return;
    auto listed = co_await devices->list_pushable(signal.workspace_id);
    if (!listed) {
      notify_log()->warn("notification dispatch: device lookup failed error={}", listed.error().joined());
      co_return;
    }
    std::vector<identity::Device> targets;
    for (auto& d : *listed) {
      if (d.last_seen_feed_event_id != event.id) targets.push_back(std::move(d));
    }
    if (targets.empty()) co_return;
    const std::string title = notify::notification_title(event);
    const std::string body = notify::truncate(event.detail.value_or(event.title), kBodyChars);
    Json data = Json::object();
    data["feedEventId"] = event.id;
    data["kind"] = std::string(json::to_wire(event.kind));
    data["entityId"] = nullable_text(event.entityId);
    data["taskId"] = nullable_text(event.taskId);
    data["missionId"] = nullable_text(event.missionId);
    data["approvalId"] = nullable_text(event.approvalId);
    co_await deliver_mobile(std::move(targets), title, body, data, event.id);
  }

  asio::awaitable<void> deliver_mobile(std::vector<identity::Device> targets, const std::string& title,
                                       const std::string& body, const Json& data, const std::string& event_id) {
    for (size_t start = 0; start < targets.size(); start += kPushBatch) {
      std::vector<const identity::Device*> batch;
      Json messages = Json::array();
      for (size_t i = start; i < std::min(targets.size(), start + kPushBatch); ++i) {
        if (!targets[i].push_token) continue;
        Json m = Json::object();
        m["to"] = *targets[i].push_token;
        m["title"] = title;
        m["body"] = body;
        m["sound"] = "default";
        m["data"] = data;
        messages.push_back(std::move(m));
        batch.push_back(&targets[i]);
      }
      if (batch.empty()) continue;
      auto tickets = co_await send_batch(messages);
      if (!tickets) {
        notify_log()->warn("expo push failed error={}", tickets.error().joined());
        continue;
      }
      for (size_t i = 0; i < std::min(tickets->size(), batch.size()); ++i) {
        const auto& ticket = (*tickets)[i];
        const std::string& device = batch[i]->id;
        if (ticket.status == "ok") {
          auto moved = co_await devices->set_cursor(device, event_id);
          if (!moved) notify_log()->warn("cursor update failed error={} device={}", moved.error().joined(), device);
        } else if (ticket.reason == "DeviceNotRegistered") {
          notify_log()->info("expo token dead; disabling device device={}", device);
          auto disabled = co_await devices->disable_token(device);
          if (!disabled) notify_log()->warn("disable token failed error={} device={}", disabled.error().joined(), device);
        } else {
          notify_log()->warn("expo push rejected device={} reason={}", device, ticket.reason);
        }
      }
    }
  }

  asio::awaitable<void> post_webhook(WebhookSubscription sub, std::shared_ptr<const std::string> body, OperatorFeedKind kind) {
    if (auto refusal = notify::webhook_url_refusal(sub.url, settings.webhook_http_hosts)) {
      notify_log()->warn("webhook refused webhook={} reason={}", sub.id, *refusal);
      co_return;
    }
    if (sub.secret.empty()) {
      notify_log()->warn("webhook has no signing secret; not posted webhook={}", sub.id);
      co_return;
    }
    HttpRequest request{"POST", sub.url,
                        {{"content-type", "application/json"},
                         {"x-quorvessan-signature", notify::webhook_signature(sub.secret, *body)}},
                        *body};
    HttpLimits limits;
    limits.total_timeout = settings.webhook_timeout;
    limits.max_redirects = 0;
    limits.max_body_bytes = 64u << 10;
    limits.truncate_at_max_body = true;
    limits.address_policy = address_guard(settings.webhook_addresses);
    auto answer = co_await client->send(std::move(request), limits);
    if (!answer) {
      notify_log()->warn("webhook delivery failed webhook={} error={}", sub.id, answer.error().joined());
    } else if (answer->status >= 200 && answer->status <= 299) {
      notify_log()->debug("webhook delivered webhook={} kind={}", sub.id, json::to_wire(kind));
    } else {
      notify_log()->warn("webhook delivery returned non-2xx webhook={} status={}", sub.id, answer->status);
    }
  }

  asio::awaitable<std::vector<asio::awaitable<void>>> webhook_jobs(const NotificationSignal& signal) {
    std::vector<asio::awaitable<void>> jobs;
    if (!webhooks || !kind_notifies(signal.event.kind)) co_return jobs;
    auto subs = co_await webhooks->list_by_workspace(signal.workspace_id);
    if (!subs) {
      notify_log()->warn("webhook fan-out: subscription lookup failed error={}", subs.error().joined());
      co_return jobs;
    }
    Json body = Json::object();
    body["event"] = Json::parse(json::to_json(signal.event));
    body["workspaceId"] = signal.workspace_id;
    auto text = std::make_shared<const std::string>(body.dump());
    for (auto& sub : *subs) {
      if (notify::subscription_matches(sub.kinds, signal.event.kind)) {
        jobs.push_back(post_webhook(std::move(sub), text, signal.event.kind));
      }
    }
    co_return jobs;
  }

  asio::awaitable<void> handle(NotificationSignal signal) {
    auto jobs = co_await webhook_jobs(signal);
    jobs.push_back(deliver_push(signal));
    co_await run_all(std::move(jobs));
  }

  std::optional<NotificationSignal> pop() {
    std::lock_guard lock(mutex);
    if (stopped || queue.empty()) return std::nullopt;
    auto s = std::move(queue.front());
    queue.pop_front();
    return s;
  }

  static asio::awaitable<void> loop(std::shared_ptr<Impl> self) {
    while (true) {
      while (auto signal = self->pop()) {
        try {
          co_await self->handle(std::move(*signal));
        } catch (const std::exception& e) {
          notify_log()->warn("notification dispatch: delivery aborted error={}", e.what());
        }
      }
      {
        std::lock_guard lock(self->mutex);
        if (self->stopped) co_return;
      }
      auto [ec] = co_await self->bell->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        notify_log()->warn("notification dispatcher channel closed; pushes disabled");
        co_return;
      }
    }
  }
};

NotificationDispatcher::NotificationDispatcher(std::shared_ptr<identity::DeviceStore> devices,
                                               std::shared_ptr<WebhookSource> webhooks,
                                               std::shared_ptr<HttpClient> client, NotificationSettings settings)
    : impl_(std::make_shared<Impl>()) {
  impl_->devices = std::move(devices);
  impl_->webhooks = std::move(webhooks);
  impl_->client = client ? std::move(client) : std::make_shared<HttpClient>();
  impl_->settings = std::move(settings);
  if (impl_->settings.queue_capacity == 0) impl_->settings.queue_capacity = 1;
}

NotificationDispatcher::~NotificationDispatcher() { stop(); }

void NotificationDispatcher::start(const asio::any_io_executor& executor) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->bell) return;
    impl_->bell = std::make_shared<Bell>(executor, 1);
  }
  asio::co_spawn(asio::make_strand(executor), Impl::loop(impl_), asio::detached);
}

void NotificationDispatcher::stop() {
  std::shared_ptr<Bell> bell;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->queue.clear();
    bell = impl_->bell;
  }
  if (bell) bell->try_send(boost::system::error_code{});
}

bool NotificationDispatcher::send(NotificationSignal signal) {
  std::shared_ptr<Bell> bell;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return false;
    if (impl_->queue.size() >= impl_->settings.queue_capacity) {
      notify_log()->warn("notification queue full; dropping the oldest signal feed_event_id={} capacity={}",
                  impl_->queue.front().event.id, impl_->settings.queue_capacity);
      impl_->queue.pop_front();
    }
    impl_->queue.push_back(std::move(signal));
    bell = impl_->bell;
  }
  if (bell) bell->try_send(boost::system::error_code{});
  return true;
}

size_t NotificationDispatcher::queued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue.size();
}

asio::awaitable<void> NotificationDispatcher::handle(NotificationSignal signal) {
  auto impl = impl_;
  co_await impl->handle(std::move(signal));
}

}  // namespace qv::gateway
