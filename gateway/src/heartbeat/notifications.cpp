/*
 * Turns operator feed events into mobile pushes and signed webhook posts, without letting one slow
 * receiver hold up the rest. A signal passed to send() waits in a bounded queue until the loop
 * begun by start() pops it and splits it into deliveries, one per receiver. Each delivery joins
 * its receiver's lane, and lanes take turns for a limited number of slots; a finished post frees
 * its slot and starts whatever may run next. The queue, the lanes and the slot count are shared
 * between threads and are touched only under one mutex, while deliveries are launched and awaited
 * outside it. stop() discards what still waits and lets posts in flight finish. The functions in
 * `notify` settle the wording, the subscription filter and which webhook URLs are acceptable.
 */
#include "gateway/src/heartbeat/notifications.hpp"

#include <spdlog/logger.h>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "common/address_guard.hpp"
#include "common/crypto.hpp"
#include "common/host_reading.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/url_reading.hpp"
#include "gateway/src/identity/push_devices.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr size_t kPushBatch = 100;
// These limits count characters as truncate() does, with the ellipsis included, not bytes.
constexpr size_t kBodyChars = 180;
// Covers the event's own title only: the prefix and separator that notification_title() adds come
// on top.
constexpr size_t kTitleChars = 60;
constexpr size_t kErrorBodyChars = 300;

const std::shared_ptr<spdlog::logger>& notify_log() {
  static const auto l = qv::logger("quorvessan_world::notify");
  return l;
}

// Opening words of a notification title. notification_title() also compares them with the event's
// own title, so changing a phrase here changes which titles are left without a prefix. Kinds with
// no case of their own share the default.
std::string_view title_prefix(OperatorFeedKind kind) {
  switch (kind) {
    case OperatorFeedKind::TaskBlocked:
      return "Task blocked";
    case OperatorFeedKind::TaskStuck:
      return "Task stuck";
    case OperatorFeedKind::ApprovalNeeded:
      return "Needs your approval";
    case OperatorFeedKind::MissionCompleted:
      return "Mission completed";
    case OperatorFeedKind::MissionStalled:
      return "Mission stalled";
    case OperatorFeedKind::MissionUserInputNeeded:
      return "Needs your input";
    case OperatorFeedKind::ApprovalRequestCreated:
      return "Needs your approval";
    case OperatorFeedKind::ScheduledTaskFired:
      return "Reminder";
    case OperatorFeedKind::HeartbeatResult:
      return "Heartbeat";
    case OperatorFeedKind::AgentRunCompleted:
      return "Run finished";
    case OperatorFeedKind::AgentRunFailed:
      return "Run failed";
    case OperatorFeedKind::TaskOverdue:
      return "Overdue";
    case OperatorFeedKind::DailyDigest:
      return "Your day";
    case OperatorFeedKind::EntityWorkspaceNeeded:
      return "Where should this live?";
    default:
      return "Quorvessan";
  }
}

// " Bad Request" and the like for the statuses a push service answers; empty for the others.
std::string_view reason_phrase(int status) {
  // Each phrase carries its own leading space because it is pasted straight after the number: 429
  // reads "429 Too Many Requests", while 418 stays a bare "418".
  switch (status) {
    case 400:
      return " Bad Request";
    case 401:
      return " Unauthorized";
    case 403:
      return " Forbidden";
    case 404:
      return " Not Found";
    case 413:
      return " Payload Too Large";
    case 429:
      return " Too Many Requests";
    case 500:
      return " Internal Server Error";
    case 502:
      return " Bad Gateway";
    case 503:
      return " Service Unavailable";
    case 504:
      return " Gateway Timeout";
    default:
      return "";
  }
}

// Gives an absent id as JSON null rather than leaving it out, so the push payload has the same
// keys for every event.
Json nullable_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// What one ticket of the push service says about its message.
struct Ticket {
  std::string status;
  // The value "DeviceNotRegistered" makes deliver_mobile() disable the device's token; other
  // reasons are only logged.
  std::string reason;  // for a status other than "ok"
};

// Returns the tickets in the order of the answer, which matters because deliver_mobile() pairs
// them with devices by position. A missing or null `data` gives an empty list, not an error. One
// ticket without a text `status` fails the whole answer, since skipping it would shift the later
// tickets onto the wrong devices.
Result<std::vector<Ticket>> read_tickets(const std::string& body) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an ordinary failure.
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
    // The reason is chosen by precedence: `details.error`, the machine-readable code, wins over
    // `message`, and "unknown" stays when neither is text.
    Ticket ticket{t["status"].get<std::string>(), "unknown"};
    auto details = t.find("details");
    if (details != t.end() && details->is_object() && details->contains("error") &&
        (*details)["error"].is_string()) {
      ticket.reason = (*details)["error"].get<std::string>();
    } else if (t.contains("message") && t["message"].is_string()) {
      ticket.reason = t["message"].get<std::string>();
    }
    out.push_back(std::move(ticket));
  }
  return out;
}

}  // namespace

namespace notify {

// An empty list subscribes to every kind. Otherwise one entry must equal the kind's wire name
// after trimming and lowering, so a list holding only unknown names matches nothing.
bool subscription_matches(const std::vector<std::string>& kinds, OperatorFeedKind kind) {
  if (kinds.empty()) return true;
  const std::string wire(json::to_wire(kind));
  for (const auto& k : kinds) {
    if (ascii_lower(trim_unicode(k)) == wire) return true;
  }
  return false;
}

// Trims the text, then cuts it to `max` characters, counting the ellipsis as one of them. Cutting
// happens at character offsets, so a multi-byte UTF-8 sequence is never split. With max 5, "abc
// def" keeps four characters, "abc ", loses the trailing space and becomes "abc…". Text that
// already fits gets no ellipsis.
std::string truncate(std::string_view text, size_t max) {
  const std::string_view trimmed = trim_unicode(text);
  const auto chars = utf8_chars(trimmed);
  if (chars.size() <= max) return std::string(trimmed);
  // One place is reserved for the ellipsis. As the text has more than `max` characters here,
  // chars[keep] exists.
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

// Whether `title` already opens with `prefix` as a word of its own ("Reminder (in 2 minutes): …" for
// "Reminder"), in any letter case.
bool opens_with(std::string_view title, std::string_view prefix) {
  title = trim_ascii(title);
  if (title.size() < prefix.size() || ascii_lower(title.substr(0, prefix.size())) != ascii_lower(prefix))
    return false;
  if (title.size() == prefix.size()) return true;
  // The next character must end the word: "Reminder: call" and "Reminder (soon)" match "Reminder",
  // but "Reminders for today" does not. The comparison is by bytes, which suffices for these ASCII
  // prefixes.
  const char next = title[prefix.size()];
  return next == ':' || next == ' ' || next == '(';
}

// Joins the kind's phrase and the shortened event title: a heartbeat result titled "Nightly check"
// becomes "Heartbeat · Nightly check", while one titled "Heartbeat: done" is used as it is.
std::string notification_title(const OperatorFeedEvent& event) {
  const std::string_view prefix = title_prefix(event.kind);
  // A reminder's title already says it is one: the prefix would only say it twice.
  if (opens_with(event.title, prefix)) return truncate(event.title, kTitleChars);
  return std::string(prefix) + " \u00B7 " + truncate(event.title, kTitleChars);
}

// Gives the header value "sha256=" followed by the lower-case hex HMAC of the body. A receiver can
// only reproduce it over the exact bytes sent, so the same string must be both signed and posted.
std::string webhook_signature(std::string_view secret, std::string_view body) {
  return "sha256=" + hex_lower(hmac_sha256(secret, body));
}

// Returns why a webhook URL is refused, or nothing when its form is acceptable. Https passes with
// any readable host, plain http only when the host is in `http_hosts`, and credentials in the URL
// are refused under either scheme. It looks at the text of the URL and resolves nothing, so the
// address rules are applied elsewhere.
std::optional<std::string> webhook_url_refusal(std::string_view url,
                                               const std::set<std::string>& http_hosts) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "not an absolute URL";
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "https" && scheme != "http") return "scheme other than https";
  // The host as the post reads it, so that a name here is the one the connection goes to.
  auto host = read_url_host(*parsed);
  if (!host) return host.error().message();
  if (!parsed->encoded_userinfo().empty()) return "credentials in the URL";
  if (scheme == "https" || http_hosts.contains(host->name)) return std::nullopt;
  // webhook_creation_refusal() recognises this case by comparing the whole text, so the two
  // literals must change together.
  return "plain http to a host the configuration does not allow";
}

namespace {

// Keeps an unset variable (nothing) apart from one set to an empty string. The list readers below
// treat an empty string as no entries.
std::optional<std::string> environment_value(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return std::string(raw);
}

// "address:port" entries ("[v6]:port" too), comma-separated; malformed entries are skipped.
std::vector<std::pair<std::string, uint16_t>> endpoint_list(std::string_view text) {
  std::vector<std::pair<std::string, uint16_t>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = trim_ascii(text.substr(0, comma));
    // The rest of the list is moved on before the entry is checked, so each `continue` below still
    // makes progress and the loop ends.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // The last colon separates the port, since an IPv6 address has colons of its own. Brackets
    // around the host are then stripped, so "[v6]:443" yields "v6" and 443.
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view host = entry.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const std::string_view digits = entry.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must be used up to the end and give 1 to 65535, so "host:", "host:80x", "host:0"
    // and "host:70000" are all skipped.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) continue;
    out.emplace_back(std::string(host), static_cast<uint16_t>(port));
  }
  return out;
}

}  // namespace

// Builds the webhook rules from two comma-separated variables, read afresh on each call. When a
// variable is unset its list stays as WebhookRules sets it up. Host names are trimmed and lowered,
// and blank entries are passed over.
WebhookRules webhook_rules_from_environment() {
  WebhookRules rules;
  if (auto hosts = environment_value("QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS")) {
    std::string_view rest = *hosts;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (auto host = ascii_lower(trim_ascii(rest.substr(0, comma))); !host.empty())
        rules.http_hosts.insert(host);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // Receivers on this machine or the local network are refused unless named here exactly (a
  // receiver the operator runs beside the gateway).
  if (auto endpoints = environment_value("QUORVESSAN_WORLD_WEBHOOK_ALLOWED_ENDPOINTS")) {
    rules.addresses.allowed_endpoints = endpoint_list(*endpoints);
  }
  return rules;
}

// Applies the URL rules when a webhook is created and words the refusal for the person creating
// it, naming the variable that would allow the receiver. Beyond webhook_url_refusal() it also
// judges a host that is a literal address: a private one passes only if its address and port are
// among the allowed endpoints.
std::optional<std::string> webhook_creation_refusal(std::string_view url, const WebhookRules& rules) {
  if (auto refusal = webhook_url_refusal(url, rules.http_hosts)) {
    if (*refusal == "plain http to a host the configuration does not allow") {
      return "plain http reaches only the hosts named in QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS: use https, or "
             "name the host there";
    }
    return *refusal;
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "not an absolute URL";
  auto read = read_url_host(*parsed);
  if (!read) return read.error().message();
  // A name is judged by the address it resolves to when each post is made.
  if (!read->address) return std::nullopt;
  const std::string host = ip_text(*read->address);
  const auto kind = classify_address(host);
  if (!kind || *kind == AddressKind::Public) return std::nullopt;
  if (address_allowed(rules.addresses, host, read->port)) return std::nullopt;
  // The host as the URL spells it can differ from the normal form of the address it stands for.
  // When it does, the message shows both, so that the reader sees why an unfamiliar spelling was
  // refused.
  const std::string written = ascii_lower(parsed->host_address());
  // Written in the form endpoint_list() reads, with brackets around an IPv6 address, so the
  // operator can copy it from the message into the variable.
  const std::string endpoint =
      fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, read->port);
  if (written != host && written != "localhost") {
    return fmt::format(
        "{} reads as the address {}, on this machine or a private network, which webhooks reach "
        "only when QUORVESSAN_WORLD_WEBHOOK_ALLOWED_ENDPOINTS names it ({})",
        written, host, endpoint);
  }
  return fmt::format(
      "{} is an address on this machine or a private network, which webhooks reach only when "
      "QUORVESSAN_WORLD_WEBHOOK_ALLOWED_ENDPOINTS names it ({})",
      host, endpoint);
}

}  // namespace notify

// State and work behind the dispatcher. It is held by shared pointer because the loop and running
// posts keep their own reference, and so may outlive the NotificationDispatcher that started them.
struct NotificationDispatcher::Impl : std::enable_shared_from_this<NotificationDispatcher::Impl> {
  // One delivery to one receiver. `done` (when set) is told once the post has been made or dropped.
  struct Post {
    asio::any_io_executor executor;
    std::function<asio::awaitable<void>()> work;
    std::string feed_event_id;
    std::shared_ptr<Bell> done;
  };
  // A receiver's posts: at most one in flight, the others waiting in order. A lane with nothing to do
  // is removed; a ready one waits in `ready` for a slot under the bound on posts in flight.
  enum class LaneState { Ready, Running };
  // A Ready lane has its key in `ready` exactly once and at least one post waiting; a Running
  // lane's key is not in `ready`. startable() relies on this when it takes the front post
  // unchecked, and it is what keeps each receiver to one post at a time.
  struct Lane {
    std::deque<Post> waiting;
    LaneState state = LaneState::Ready;
  };
  struct Start {
    std::string lane;
    Post post;
  };

  std::shared_ptr<identity::DeviceStore> devices;
  std::shared_ptr<WebhookSource> webhooks;
  std::shared_ptr<HttpClient> client;
  NotificationSettings settings;

  // Guards the fields below. The ones above are set by the constructor and not changed afterwards.
  mutable std::mutex mutex;
  std::deque<NotificationSignal> queue;
  bool stopped = false;
  std::shared_ptr<Bell> bell;
  std::map<std::string, Lane> lanes;
  std::deque<std::string> ready;
  // Counts posts of all lanes, the push lane included, against `settings.webhook_parallel`.
  size_t in_flight = 0;

  static void tell(const std::shared_ptr<Bell>& done) {
    if (done) done->try_send(boost::system::error_code{});
  }

  // Takes the posts that may start now: ready lanes in turn, while the bound allows. Under `mutex`.
  std::vector<Start> startable() {
    std::vector<Start> out;
    // With a bound of 4, 3 posts in flight and two ready lanes, one lane starts and the other
    // stays at the front of `ready` until run() gives a slot back.
    while (in_flight < settings.webhook_parallel && !ready.empty()) {
      std::string key = std::move(ready.front());
      ready.pop_front();
      Lane& lane = lanes[key];
      Post post = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      lane.state = LaneState::Running;
      ++in_flight;
      out.push_back(Start{std::move(key), std::move(post)});
    }
    return out;
  }

  void launch(std::vector<Start> starts) {
    for (auto& s : starts) {
      auto ex = s.post.executor;
      asio::co_spawn(ex, run(shared_from_this(), std::move(s)), asio::detached);
    }
  }

  // Carries out one post, then gives back its slot and starts what may follow. An exception from
  // the work is logged and swallowed here, because skipping the steps after it would leave the
  // slot taken, the lane Running for good and a waiting handle() without its answer.
  static asio::awaitable<void> run(std::shared_ptr<Impl> self, Start start) {
    try {
      co_await start.post.work();
    } catch (const std::exception& e) {
      notify_log()->warn("notification delivery aborted receiver={} error={}", start.lane, e.what());
    }
    tell(start.post.done);
    std::vector<Start> next;
    {
      std::lock_guard lock(self->mutex);
      --self->in_flight;
      auto it = self->lanes.find(start.lane);
      if (it != self->lanes.end()) {
        if (it->second.waiting.empty()) {
          self->lanes.erase(it);
        } else {
          // To the back of the line: a receiver with much to take does not crowd out the others.
          it->second.state = LaneState::Ready;
          self->ready.push_back(start.lane);
        }
      }
      next = self->startable();
    }
    // Launched after the lock is released, since the mutex is not recursive and a new run() takes
    // it as well.
    self->launch(std::move(next));
  }

  // Adds a post to its receiver's lane. A full lane drops its oldest waiting post with a warning,
  // so a receiver that never answers holds at most its own bounded backlog.
  void enqueue(const std::string& key, Post post) {
    // Both are filled under the lock and acted on after it, so no waiter is told and no coroutine
    // is spawned while the mutex is held.
    std::optional<Post> dropped;
    std::vector<Start> starts;
    {
      std::lock_guard lock(mutex);
      if (stopped) {
        dropped = std::move(post);
      } else {
        auto [it, fresh] = lanes.try_emplace(key);
        Lane& lane = it->second;
        // Only waiting posts count, not the one in flight: with a capacity of 2 a receiver can
        // have three posts in all. A capacity of at least 1, ensured by the constructor, means
        // there is a front post to drop.
        if (lane.waiting.size() >= settings.webhook_queue_capacity) {
          notify_log()->warn(
              "notification receiver queue full; dropping its oldest post receiver={} feed_event_id={} "
              "capacity={}",
              key, lane.waiting.front().feed_event_id, settings.webhook_queue_capacity);
          dropped = std::move(lane.waiting.front());
          lane.waiting.pop_front();
        }
        lane.waiting.push_back(std::move(post));
        // Only a new lane is queued here. An existing one is either in `ready` already or Running,
        // in which case run() puts it back; adding it again would break the one-post-at-a-time
        // rule.
        if (fresh) ready.push_back(key);
        starts = startable();
      }
    }
    if (dropped) tell(dropped->done);
    launch(std::move(starts));
  }

  asio::awaitable<Result<std::vector<Ticket>>> send_batch(const Json& messages) {
    HttpRequest request{"POST",
                        settings.push_url,
                        {{"accept", "application/json"}, {"content-type", "application/json"}},
                        messages.dump()};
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

  // Sends one event to the workspace's pushable devices. A failed device lookup is logged and ends
  // this delivery, without a retry.
  asio::awaitable<void> deliver_push(NotificationSignal signal) {
    const auto& event = signal.event;
    if (!kind_notifies(event.kind)) co_return;
    if (!settings.mobile_push) {
      notify_log()->debug("notifiable event; mobile push disabled, leaving to feed poll kind={}",
                          json::to_wire(event.kind));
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
      // A device whose cursor already stands at this event is left out, so handling the same
      // signal twice does not push again to devices that accepted it.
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
                                       const std::string& body, const Json& data,
                                       const std::string& event_id) {
    // Goes through the devices in slices of kPushBatch: 250 devices make slices of 100, 100 and
    // 50. A slice whose request fails is logged and passed over, and the next one is still sent.
    for (size_t start = 0; start < targets.size(); start += kPushBatch) {
      std::vector<const identity::Device*> batch;
      Json messages = Json::array();
      for (size_t i = start; i < std::min(targets.size(), start + kPushBatch); ++i) {
        const std::optional<std::string>& token = targets[i].push_token;
        if (!token) continue;
        Json m = Json::object();
        m["to"] = *token;
        m["title"] = title;
        m["body"] = body;
        m["sound"] = "default";
        m["data"] = data;
        messages.push_back(std::move(m));
        // Filled in step with `messages`, so index i means the same device in both even when a
        // device without a token was skipped. The pointers stay valid because `targets` is not
        // resized while they are used.
        batch.push_back(&targets[i]);
      }
      if (batch.empty()) continue;
      auto tickets = co_await send_batch(messages);
      if (!tickets) {
        notify_log()->warn("expo push failed error={}", tickets.error().joined());
        continue;
      }
      // An answer with fewer tickets than messages leaves the remaining devices as they were, and
      // surplus tickets are ignored.
      for (size_t i = 0; i < std::min(tickets->size(), batch.size()); ++i) {
        const auto& ticket = (*tickets)[i];
        const std::string& device = batch[i]->id;
        if (ticket.status == "ok") {
          // The cursor moves only for an accepted message, so a rejected device does not count as
          // having seen the event.
          auto moved = co_await devices->set_cursor(device, event_id);
          if (!moved)
            notify_log()->warn("cursor update failed error={} device={}", moved.error().joined(), device);
        } else if (ticket.reason == "DeviceNotRegistered") {
          notify_log()->info("expo token dead; disabling device device={}", device);
          auto disabled = co_await devices->disable_token(device);
          if (!disabled)
            notify_log()->warn("disable token failed error={} device={}", disabled.error().joined(), device);
        } else {
          notify_log()->warn("expo push rejected device={} reason={}", device, ticket.reason);
        }
      }
    }
  }

  // Makes one signed post and logs how it went, with no retry. The URL is judged here as well, so
  // a stored subscription that does not meet the current settings is dropped before a request is
  // made. One with an empty secret is not posted, as its signature would prove nothing.
  asio::awaitable<void> post_webhook(WebhookSubscription sub, std::shared_ptr<const std::string> body,
                                     OperatorFeedKind kind) {
    if (auto refusal = notify::webhook_url_refusal(sub.url, settings.webhook_http_hosts)) {
      notify_log()->warn("webhook refused webhook={} reason={}", sub.id, *refusal);
      co_return;
    }
    if (sub.secret.empty()) {
      notify_log()->warn("webhook has no signing secret; not posted webhook={}", sub.id);
      co_return;
    }
    HttpRequest request{"POST",
                        sub.url,
                        {{"content-type", "application/json"},
                         {"x-quorvessan-signature", notify::webhook_signature(sub.secret, *body)}},
                        *body};
    HttpLimits limits;
    limits.total_timeout = settings.webhook_timeout;
    // Redirects are not followed, so the signed payload goes to no URL other than the one judged
    // above, and a 3xx answer is logged as non-2xx.
    limits.max_redirects = 0;
    // Only the status of the answer is used, so its body is capped at 64 KiB (65536 bytes), and a
    // longer one is cut rather than treated as a failure.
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

  // The deliveries of one signal, each with the lane of its receiver: every matching webhook
  // subscription, and the push service.
  asio::awaitable<std::vector<std::pair<std::string, std::function<asio::awaitable<void>()>>>> deliveries(
      const NotificationSignal& signal) {
    std::vector<std::pair<std::string, std::function<asio::awaitable<void>()>>> out;
    if (!kind_notifies(signal.event.kind)) co_return out;
    auto self = shared_from_this();
    // All pushes share the single lane "push", so they go out one event at a time, in the order
    // they were queued.
    out.emplace_back("push", [self, signal] { return self->deliver_push(signal); });
    if (!webhooks) co_return out;
    auto subs = co_await webhooks->list_by_workspace(signal.workspace_id);
    if (!subs) {
      notify_log()->warn("webhook fan-out: subscription lookup failed error={}", subs.error().joined());
      co_return out;
    }
    Json body = Json::object();
    // The event is parsed back into JSON so that it nests as an object instead of a quoted string.
    // The finished text is built once and shared by every subscription's post.
    body["event"] = Json::parse(json::to_json(signal.event));
    body["workspaceId"] = signal.workspace_id;
    auto text = std::make_shared<const std::string>(body.dump());
    const OperatorFeedKind kind = signal.event.kind;
    for (auto& sub : *subs) {
      if (!notify::subscription_matches(sub.kinds, kind)) continue;
      // Taken before the lambda below moves `sub` away together with its id.
      std::string lane = "webhook:" + sub.id;
      out.emplace_back(std::move(lane), [self, sub = std::move(sub), text, kind] {
        return self->post_webhook(sub, text, kind);
      });
    }
    co_return out;
  }

  // Hands the signal's deliveries to their receivers' lanes; with `wait`, returns once each of them
  // has been made or dropped.
  asio::awaitable<void> handle(NotificationSignal signal, bool wait) {
    auto ex = co_await asio::this_coro::executor;
    auto posts = co_await deliveries(signal);
    if (posts.empty()) co_return;
    // Has room for one message per delivery, so a post that ends before the loop below starts
    // receiving still leaves its mark and no completion is lost.
    std::shared_ptr<Bell> done = wait ? std::make_shared<Bell>(ex, posts.size()) : nullptr;
    for (auto& [lane, work] : posts) enqueue(lane, Post{ex, std::move(work), signal.event.id, done});
    if (!done) co_return;
    for (size_t i = 0; i < posts.size(); ++i)
      co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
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
          // NOLINTNEXTLINE(bugprone-unchecked-optional-access): clang 16 misses the while's own check.
          co_await self->handle(std::move(*signal), false);
        } catch (const std::exception& e) {
          notify_log()->warn("notification dispatch: delivery aborted error={}", e.what());
        }
      }
      {
        std::lock_guard lock(self->mutex);
        if (self->stopped) co_return;
      }
      // The bell holds one ring, so a signal queued between the last empty pop() and this wait
      // still wakes the loop. One ring is enough for many signals, because the loop empties the
      // queue each time it wakes.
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
                                               std::shared_ptr<HttpClient> client,
                                               NotificationSettings settings)
    : impl_(std::make_shared<Impl>()) {
  impl_->devices = std::move(devices);
  impl_->webhooks = std::move(webhooks);
  impl_->client = client ? std::move(client) : std::make_shared<HttpClient>();
  impl_->settings = std::move(settings);
  // Zero counts as 1 for all three bounds. With a queue capacity of 0 the code would try to drop
  // the front of an empty queue, and with a parallel bound of 0 no post would ever start.
  if (impl_->settings.queue_capacity == 0) impl_->settings.queue_capacity = 1;
  if (impl_->settings.webhook_queue_capacity == 0) impl_->settings.webhook_queue_capacity = 1;
  if (impl_->settings.webhook_parallel == 0) impl_->settings.webhook_parallel = 1;
}

NotificationDispatcher::~NotificationDispatcher() {
  stop();
}

void NotificationDispatcher::start(const asio::any_io_executor& executor) {
  {
    std::lock_guard lock(impl_->mutex);
    // An existing bell means the loop was started before, so a second call does nothing. Signals
    // sent before the first call are not lost: they wait in the queue, and the loop looks there
    // before it waits on the bell.
    if (impl_->bell) return;
    impl_->bell = std::make_shared<Bell>(executor, 1);
  }
  asio::co_spawn(asio::make_strand(executor), Impl::loop(impl_), asio::detached);
}

// Discards queued signals and waiting posts for good and may be called more than once. Later calls
// to send() return false, and later posts are dropped by enqueue().
void NotificationDispatcher::stop() {
  std::shared_ptr<Bell> bell;
  std::vector<std::shared_ptr<Bell>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->queue.clear();
    // Posts in flight run to their time-out; the waiting ones go, and their lanes with them.
    for (auto it = impl_->lanes.begin(); it != impl_->lanes.end();) {
      for (auto& post : it->second.waiting) dropped.push_back(std::move(post.done));
      it->second.waiting.clear();
      // A Running lane is kept, though emptied, for its run() to find and remove; a Ready lane has
      // nobody left to do that and is erased here.
      it = it->second.state == Impl::LaneState::Running ? std::next(it) : impl_->lanes.erase(it);
    }
    impl_->ready.clear();
    bell = impl_->bell;
  }
  // Dropped posts are reported like finished ones, otherwise a handle() call waiting for them
  // would never return. The ring after it wakes an idle loop so that it notices `stopped` and
  // ends.
  for (const auto& done : dropped) Impl::tell(done);
  if (bell) bell->try_send(boost::system::error_code{});
}

// Returns false only after stop(). A full queue still accepts the new signal at the cost of the
// oldest: with a capacity of 3 holding A, B and C, sending D leaves B, C and D.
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

// Delivers one signal past the queue and the loop, so it works without start(), and returns when
// each post has been made or dropped. The local copy of `impl_` keeps the state alive during the
// wait even if the dispatcher is destroyed meanwhile.
asio::awaitable<void> NotificationDispatcher::handle(NotificationSignal signal) {
  auto impl = impl_;
  co_await impl->handle(std::move(signal), true);
}

}  // namespace qv::gateway
