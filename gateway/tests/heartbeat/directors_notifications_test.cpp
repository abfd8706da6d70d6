// Notifications leaving the gateway, against loopback fakes that speak the real formats: signed
// webhook posts (and the addresses and schemes they refuse), the mobile push service's batches and
// tickets, the bounded queue, and the titles and bodies people read.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "gateway/src/heartbeat/notifications.hpp"
#include "gateway/src/identity/push_devices.hpp"
#include "memory/database.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using qv::test::run_coro;

// The log target that the captures in these tests listen on; the expected log texts are searched
// for under it.
constexpr const char* kTarget = "quorvessan_world::notify";

// Subscriptions held in memory. The list does not change after construction, so the delivery
// thread can read it without a lock.
class ListedWebhooks : public WebhookSource {
 public:
  explicit ListedWebhooks(std::vector<WebhookSubscription> subs) : subs_(std::move(subs)) {}
  // Matches the workspace id exactly and keeps the order given to the constructor, which the test
  // of the parallel limit depends on.
  asio::awaitable<Result<std::vector<WebhookSubscription>>> list_by_workspace(
      std::string workspace_id) override {
    std::vector<WebhookSubscription> out;
    for (const auto& s : subs_) {
      if (s.workspace_id == workspace_id) out.push_back(s);
    }
    co_return out;
  }

 private:
  std::vector<WebhookSubscription> subs_;
};

// A subscription in workspace w1. An empty kinds list subscribes to every kind. The default secret
// matters: a subscription with an empty secret gets no posts at all, as the signature test shows.
WebhookSubscription hook(std::string id, std::string url, std::vector<std::string> kinds = {},
                         std::string secret = "s3cret") {
  // The fields are filled by position, so this must follow the order in which WebhookSubscription
  // declares them.
  return WebhookSubscription{
      std::move(id), "w1", std::move(url), std::move(kinds), std::move(secret), "2025-01-01T00:00:00+00:00"};
}

// The fixed event id, task id and title are what the tests compare against in post bodies, log
// texts and device cursors. The workspace travels beside the event and selects who receives it.
NotificationSignal signal(OperatorFeedKind kind = OperatorFeedKind::TaskBlocked,
                          std::string workspace = "w1") {
  OperatorFeedEvent e;
  e.id = "ev-1";
  e.timestamp = "2025-05-01T10:00:00+00:00";
  e.kind = kind;
  e.taskId = "t-1";
  e.title = "Ship the beta";
  return NotificationSignal{e, std::move(workspace)};
}

// Calls handle() directly, bypassing the queue, so the posts have been made and answered, or given
// up, when it returns. Taking the pointer by value keeps the dispatcher alive even when the caller
// passes a temporary. The 0 carries no meaning.
asio::awaitable<int> deliver(std::shared_ptr<NotificationDispatcher> d, NotificationSignal s) {
  co_await d->handle(std::move(s));
  co_return 0;
}

// Webhook deliveries with the address check opened only for `server` (the fake), and plain http
// allowed to 127.0.0.1.
std::shared_ptr<NotificationDispatcher> webhook_dispatcher(std::vector<WebhookSubscription> subs,
                                                           std::vector<const FakeHttpServer*> fakes) {
  NotificationSettings settings;
  // This list only permits plain http to these host names. The address check is separate, and a
  // post has to pass both.
  settings.webhook_http_hosts = {"127.0.0.1", "localhost"};
  // The opening is for an address together with a port, so it admits just the fakes that were
  // passed in. With an empty list loopback stays refused.
  for (const auto* f : fakes)
    settings.webhook_addresses.allowed_endpoints.emplace_back("127.0.0.1", f->port());
  // There is no device store here, so webhooks are the only destination.
  return std::make_shared<NotificationDispatcher>(nullptr, std::make_shared<ListedWebhooks>(std::move(subs)),
                                                  std::make_shared<HttpClient>(), settings);
}

TEST(DirectorsNotifications, AWebhookReceivesTheEventSignedWithItsOwnSecret) {
  FakeHttpServer fake([](const FakeRequest&) { return FakeResponse{204, "text/plain", ""}; });
  // Only the first two are served. h1 matches because kinds are compared without surrounding
  // spaces or case, and h2 because it lists none. h3 wants another kind, and h4 has no secret to
  // sign with.
  auto d = webhook_dispatcher({hook("h1", fake.base_url() + "/hook", {" Task_Blocked "}, "alpha"),
                               hook("h2", fake.base_url() + "/other", {}, "beta"),
                               hook("h3", fake.base_url() + "/mismatch", {"daily_digest"}),
                               hook("h4", fake.base_url() + "/unsigned", {}, "")},
                              {&fake});
  run_coro(deliver(d, signal()));
  run_coro(deliver(d, signal(OperatorFeedKind::TaskBlocked, "w2")));  // nothing subscribed there
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The posts go out concurrently and may arrive in either order, so each secret is found by
  // request path.
  std::map<std::string, std::string> secret_of{{"/hook", "alpha"}, {"/other", "beta"}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    // Without this check, operator[] would add an empty secret for an unexpected path and the
    // failure would show up as a wrong signature.
    ASSERT_TRUE(secret_of.contains(r.target));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // The receiver checks the signature the way a subscriber would.
    const std::string expected = "sha256=" + hex_lower(hmac_sha256(secret_of[r.target], r.body));
    // The signature covers the body's exact bytes. Parsing the JSON and writing it out again
    // before hashing could change them and break the comparison.
    EXPECT_TRUE(constant_time_equal(r.headers.at("x-quorvessan-signature"), expected));
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["workspaceId"], "w1");
    EXPECT_EQ(body["event"]["id"], "ev-1");
    EXPECT_EQ(body["event"]["kind"], "task_blocked");
    EXPECT_EQ(body.begin().key(), "event");
  }
  // A body signed under one secret does not verify under another.
  EXPECT_NE(notify::webhook_signature("alpha", requests[0].body),
            notify::webhook_signature("beta", requests[0].body));
}

TEST(DirectorsNotifications, WebhooksToLocalAndMetadataAddressesAreRefused) {
  // It would answer 200, so a post that got through would show up in its list of requests.
  FakeHttpServer fake([](const FakeRequest&) { return FakeResponse{200, "text/plain", "ok"}; });
  const std::string port = std::to_string(fake.port());
  // The guard is not opened for this fake: every one of these URLs reaches it only by an address
  // the guard must refuse.
  auto d = webhook_dispatcher(
      {hook("loop", "http://127.0.0.1:" + port + "/a"), hook("name", "http://localhost:" + port + "/b"),
       hook("meta", "http://169.254.169.254/latest/meta-data"),
       hook("meta-tls", "https://169.254.169.254/latest"), hook("private", "https://10.0.0.1/x")},
      {});
  qv::test::LogCapture logs(kTarget);
  run_coro(deliver(d, signal()));
  EXPECT_TRUE(fake.requests().empty());
  // These four pass the URL check, two through the configured http hosts and two because they use
  // https. They are stopped later, at the address, and are therefore logged as failed deliveries
  // rather than refused ones.
  for (const char* id : {"loop", "name", "meta-tls", "private"}) {
    EXPECT_GE(logs.find(std::string("webhook delivery failed webhook=") + id), 0) << id << "\n"
                                                                                  << logs.text();
  }
  // Plain http to a host the configuration does not name is refused before any connection.
  EXPECT_GE(logs.find("webhook refused webhook=meta"), 0) << logs.text();

  struct Case {
    const char* url;
    bool allowed;
  };
  // Hosts in this set are compared as whole names, and they matter for plain http only; https
  // needs no entry.
  const std::set<std::string> http_hosts{"hooks.lan", "10.0.0.7"};
  for (const auto& c :
       std::vector<Case>{{"https://example.com/h", true},
                         {"HTTPS://Example.com/h", true},
                         {"http://example.com/h", false},
                         {"http://hooks.lan/h", true},
                         {"ftp://example.com/h", false},
                         {"https://user:pw@example.com/h", false},
                         {"/relative", false},
                         {"https:///nohost", false},
                         {"http://10.0.0.7/h", true},
                         // Read as 10.0.0.7 with a path; sent in plain text to the whole name.
                         {"http://10.0.0.7.example.com/h", false}}) {
    // webhook_url_refusal returns a reason when it refuses and nothing when it accepts, hence the
    // negation.
    EXPECT_EQ(!notify::webhook_url_refusal(c.url, http_hosts).has_value(), c.allowed) << c.url;
  }
}

TEST(DirectorsNotifications, WebhookRedirectsAreNotFollowed) {
  FakeHttpServer fake([](const FakeRequest& r) {
    if (r.target == "/moved") return FakeResponse{200, "text/plain", "followed"};
    // The response is written out in full because it needs a Location header. A 307 tells a client
    // to repeat the same POST, body included, so following it would hand the signed event to a URL
    // nobody subscribed.
    return FakeResponse{0, "", "",
                        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n"};
  });
  auto d = webhook_dispatcher({hook("h", fake.base_url() + "/hook")}, {&fake});
  qv::test::LogCapture logs(kTarget);
  run_coro(deliver(d, signal()));
  // A followed redirect would appear as a second request, for /moved.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_GE(logs.find("webhook delivery returned non-2xx webhook=h status=307"), 0) << logs.text();
}

TEST(DirectorsNotifications, DestinationsAreServedConcurrently) {
  // The first subscription's server answers only once the second has been reached: delivered one
  // after the other, the second post would come only after the first gave up.
  std::mutex m;
  // The mutex, the condition variable and the flags are declared before the servers that capture
  // them by reference, so they are destroyed after the servers.
  std::condition_variable cv;
  bool second_reached = false;
  FakeHttpServer second([&](const FakeRequest&) {
    std::lock_guard lock(m);
    second_reached = true;
    cv.notify_all();
    return FakeResponse{200, "text/plain", ""};
  });
  bool first_saw_second = false;
  FakeHttpServer first([&](const FakeRequest&) {
    std::unique_lock lock(m);
    // Waiting releases the lock, which lets the second server's handler set the flag. The result
    // is the predicate's value, so it is false if the wait ran out.
    first_saw_second = cv.wait_for(lock, qv::test::patience(), [&] { return second_reached; });
    return FakeResponse{200, "text/plain", ""};
  });
  auto d = webhook_dispatcher({hook("first", first.base_url()), hook("second", second.base_url())},
                              {&first, &second});
  run_coro(deliver(d, signal()));
  EXPECT_TRUE(first_saw_second);
}

TEST(DirectorsNotifications, TheQueueIsBoundedAndDropsTheOldest) {
  NotificationSettings settings;
  settings.queue_capacity = 2;
  // start() is not called, so nothing drains the queue and the missing sources are not needed.
  NotificationDispatcher d(nullptr, nullptr, std::make_shared<HttpClient>(), settings);
  qv::test::LogCapture logs(kTarget);
  for (int i = 0; i < 3; ++i) {
    auto s = signal();
    s.event.id = "ev-" + std::to_string(i);
    // A send succeeds even when it displaces another signal. With room for two, ev-2 pushes out
    // ev-0 and still returns true.
    EXPECT_TRUE(d.send(std::move(s)));
  }
  EXPECT_EQ(d.queued(), 2u);
  EXPECT_GE(logs.find("notification queue full; dropping the oldest signal feed_event_id=ev-0"), 0)
      << logs.text();
  d.stop();
  // After stop() a signal is turned away, and the caller learns it from the return value.
  EXPECT_FALSE(d.send(signal()));
}

// A receiver that takes posts and answers none of them until let go; it notes which event each post
// carried, in order of arrival.
class HeldReceiver {
 public:
  // The handler uses the lock, the list and the flag, so server_ is declared last: it is built
  // after them and destroyed before them.
  HeldReceiver()
      : server_([this](const FakeRequest& r) {
          std::unique_lock lock(m_);
          // The arrival is noted before the handler blocks, so a test can see a post that is still
          // being held.
          arrived_.push_back(Json::parse(r.body)["event"]["id"].get<std::string>());
          cv_.notify_all();
          // The limit keeps a test that returns early from hanging for good. The dispatcher is
          // declared after its receivers and so destroyed before them, and it waits for posts in
          // flight before a receiver's destructor can call release().
          cv_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
          return FakeResponse{200, "text/plain", ""};
        }) {}
  // Lets blocked handlers go before server_ is destroyed.
  ~HeldReceiver() { release(); }
  // The flag is not reset, so later posts are answered at once. Calling this before any post
  // arrives gives a receiver that does not hold anything.
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` posts have arrived.
  bool wait_for(size_t n) {
    std::unique_lock lock(m_);
    // True once at least n have come, false when time runs out. Tests that care about the exact
    // number compare arrived() as well.
    return cv_.wait_for(lock, qv::test::patience(), [&] { return arrived_.size() >= n; });
  }
  // Returns a copy made under the lock, since handlers may still be appending.
  std::vector<std::string> arrived() {
    std::lock_guard lock(m_);
    return arrived_;
  }
  const FakeHttpServer& server() const { return server_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> arrived_;
  bool released_ = false;
  FakeHttpServer server_;
};

// The dispatcher's own delivery loop, running on a thread of its own until the test ends. The end
// waits for the posts in flight, so every receiver must have been let go by then.
struct RunningDispatcher {
  RunningDispatcher(std::vector<WebhookSubscription> subs, std::vector<const FakeHttpServer*> fakes,
                    NotificationSettings settings = {}) {
    // Replaces whatever host list the caller passed; only the other settings are the caller's to
    // choose.
    settings.webhook_http_hosts = {"127.0.0.1"};
    for (const auto* f : fakes)
      settings.webhook_addresses.allowed_endpoints.emplace_back("127.0.0.1", f->port());
    dispatcher = std::make_shared<NotificationDispatcher>(
        nullptr, std::make_shared<ListedWebhooks>(std::move(subs)), std::make_shared<HttpClient>(), settings);
    dispatcher->start(io.get_executor());
    // The thread starts last, when the loop has been scheduled and the work guard is in place.
    // Without the guard, run() could return as soon as it had nothing to do.
    thread = std::thread([this] { io.run(); });
  }
  ~RunningDispatcher() {
    // The order matters: stop() ends the delivery loop, dropping the guard lets run() return once
    // the remaining work is done, and only then can the join finish. With the guard still held it
    // would wait forever.
    dispatcher->stop();
    work.reset();
    thread.join();
  }
  // Called from the test's thread while the loop runs on the other one. A true result means the
  // signal was queued, not that it was delivered.
  void send(const std::string& event_id, const std::string& workspace) {
    auto s = signal(OperatorFeedKind::TaskBlocked, workspace);
    s.event.id = event_id;
    EXPECT_TRUE(dispatcher->send(std::move(s)));
  }

  asio::io_context io;
  // Held in an optional so that the destructor can drop it before joining.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::shared_ptr<NotificationDispatcher> dispatcher;
  std::thread thread;
};

// Like hook(), but in a chosen workspace. The kinds stay empty and the default secret is kept, so
// the subscription takes every event and its posts can be signed.
WebhookSubscription hook_in(std::string workspace, std::string id, std::string url) {
  WebhookSubscription sub = hook(std::move(id), std::move(url));
  sub.workspace_id = std::move(workspace);
  return sub;
}

TEST(DirectorsNotifications, AReceiverThatNeverAnswersDelaysOnlyItself) {
  HeldReceiver stuck;
  HeldReceiver prompt;
  prompt.release();
  NotificationSettings settings;
  // With a short timeout the stuck post might give up and let the others through, and the test
  // would pass for the wrong reason.
  settings.webhook_timeout = std::chrono::minutes(5);  // far longer than the test may wait
  RunningDispatcher d({hook_in("acme", "stuck", stuck.server().base_url()),
                       hook_in("default", "prompt", prompt.server().base_url())},
                      {&stuck.server(), &prompt.server()}, settings);
  // Three signals for the stuck receiver go in ahead of the operator's. If all posts went out in a
  // single line, ev-op would wait behind ev-a1.
  for (const char* id : {"ev-a1", "ev-a2", "ev-a3"}) d.send(id, "acme");
  d.send("ev-op", "default");

  ASSERT_TRUE(prompt.wait_for(1)) << "the operator's post waited on another workspace's receiver";
  EXPECT_EQ(prompt.arrived(), (std::vector<std::string>{"ev-op"}));
  ASSERT_TRUE(stuck.wait_for(1));
  // ev-a2 and ev-a3 are held back until ev-a1 has been answered, which also preserves their order.
  EXPECT_EQ(stuck.arrived(), (std::vector<std::string>{"ev-a1"})) << "one post at a time per receiver";

  // Let go, the receiver gets the rest of its posts in the order of their events.
  stuck.release();
  ASSERT_TRUE(stuck.wait_for(3));
  EXPECT_EQ(stuck.arrived(), (std::vector<std::string>{"ev-a1", "ev-a2", "ev-a3"}));
}

TEST(DirectorsNotifications, AReceiversQueueIsBoundedAndDropsItsOldestPost) {
  HeldReceiver stuck;
  NotificationSettings settings;
  // This limits the posts waiting for one receiver. It is separate from queue_capacity, which
  // limits the signals waiting in the dispatcher.
  settings.webhook_queue_capacity = 2;
  qv::test::LogCapture logs(kTarget);
  RunningDispatcher d({hook_in("acme", "stuck", stuck.server().base_url())}, {&stuck.server()}, settings);
  d.send("ev-0", "acme");
  // ev-0 must be in flight before more are sent. Still waiting, it would take a place in the queue
  // and be the first to be dropped.
  ASSERT_TRUE(stuck.wait_for(1));
  for (const char* id : {"ev-1", "ev-2", "ev-3", "ev-4"}) d.send(id, "acme");
  // Two posts wait behind the one in flight; the later two push out the older two.
  qv::test::eventually([&] { return logs.find("feed_event_id=ev-2") >= 0; });
  EXPECT_GE(logs.find("notification receiver queue full; dropping its oldest post receiver=webhook:stuck "
                      "feed_event_id=ev-1 capacity=2"),
            0)
      << logs.text();
  EXPECT_GE(logs.find("feed_event_id=ev-2"), 0) << logs.text();
  stuck.release();
  ASSERT_TRUE(stuck.wait_for(3));
  // ev-1 and ev-2 fill the two places, ev-3 pushes out ev-1, and ev-4 pushes out ev-2. The post
  // already in flight is not affected.
  EXPECT_EQ(stuck.arrived(), (std::vector<std::string>{"ev-0", "ev-3", "ev-4"}));
}

TEST(DirectorsNotifications, PostsInFlightAreBoundedOverAllReceivers) {
  HeldReceiver a, b, c;
  NotificationSettings settings;
  settings.webhook_parallel = 2;
  RunningDispatcher d(
      {hook_in("acme", "a", a.server().base_url()), hook_in("acme", "b", b.server().base_url()),
       hook_in("acme", "c", c.server().base_url())},
      {&a.server(), &b.server(), &c.server()}, settings);
  // One event goes to all three subscriptions, so three posts compete for two slots.
  d.send("ev-1", "acme");
  ASSERT_TRUE(a.wait_for(1));
  ASSERT_TRUE(b.wait_for(1));
  // Subscriptions are served in their order; the third waits for a slot. Nothing marks the moment it
  // would have been posted without the bound, so it is watched for a while.
  EXPECT_FALSE(
      qv::test::happens_within([&] { return !c.arrived().empty(); }, std::chrono::milliseconds(500)));
  // An answer from a frees its slot, and the post to c can start while b is still held.
  a.release();
  ASSERT_TRUE(c.wait_for(1));
  // b and c have to be let go before the test ends, because the dispatcher's destructor waits for
  // their posts.
  b.release();
  c.release();
}

struct PushTest : ::testing::Test {
  void SetUp() override {
    db = *memory::open_database("file://" + (dir.path() / "db").string(), pools.io());
    devices = std::make_shared<identity::DeviceStore>(db);
    ASSERT_TRUE(run_coro(devices->init_schema()));
  }
  // Registers an install and returns the id the store gave the device; the tests use that id for
  // later lookups.
  std::string add(std::string install, std::optional<std::string> token, std::string workspace = "w1",
                  std::string platform = "ios") {
    auto d = run_coro(devices->register_install({workspace, install, platform, std::nullopt, token}));
    EXPECT_TRUE(d);
    return d->id;
  }
  // Reads the device from the store again on each call, so it shows what a delivery has written.
  identity::Device device(const std::string& id) { return run_coro(devices->get(id))->value(); }
  // Push only: there is no webhook source, and the push URL points at the fake.
  std::shared_ptr<NotificationDispatcher> dispatcher(const FakeHttpServer& fake, bool mobile_push = true) {
    NotificationSettings settings;
    settings.mobile_push = mobile_push;
    settings.push_url = fake.base_url() + "/--/api/v2/push/send";
    return std::make_shared<NotificationDispatcher>(devices, nullptr, std::make_shared<HttpClient>(),
                                                    settings);
  }
  // Members are destroyed in reverse order, so the store and the database go before the pools the
  // database was opened with and the directory that holds its file.
  qv::test::TempDir dir;
  BlockingPools pools;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<identity::DeviceStore> devices;
};

TEST_F(PushTest, TicketsMoveCursorsAndDisableDeadTokens) {
  const auto ok = add("i-ok", "tok-ok");
  const auto dead = add("i-dead", "tok-dead");
  // Every platform goes through the one push service.
  const auto rejected = add("i-rej", "tok-rej", "w1", "web");
  const auto seen = add("i-seen", "tok-seen");
  add("i-other", "tok-other", "w2");
  // This device's cursor already stands at ev-1, the event about to be sent, so it must get no
  // message. The one in w2 is left out by its workspace, which leaves three messages.
  auto s = device(seen);
  s.last_seen_feed_event_id = "ev-1";
  ASSERT_TRUE(run_coro(devices->upsert(s)));
  // One ticket per message: accepted, rejected because the device is no longer registered, and
  // rejected without any details.
  FakeHttpServer fake([](const FakeRequest&) {
    return FakeResponse{200, "application/json",
                        R"({"data":[{"status":"ok","id":"x"},
                                    {"status":"error","message":"gone","details":{"error":"DeviceNotRegistered"}},
                                    {"status":"error"}]})"};
  });
  auto sig = signal();
  sig.event.detail = std::string(200, 'd');
  qv::test::LogCapture logs(kTarget);
  run_coro(deliver(dispatcher(fake), sig));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/--/api/v2/push/send");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  Json messages = Json::parse(requests[0].body);
  ASSERT_EQ(messages.size(), 3u);
  std::set<std::string> tokens;
  for (const auto& m : messages) tokens.insert(m["to"].get<std::string>());
  EXPECT_EQ(tokens, (std::set<std::string>{"tok-ok", "tok-dead", "tok-rej"}));
  EXPECT_EQ(messages[0]["title"], "Task blocked \u00B7 Ship the beta");
  // 200 characters are cut to 180, the ellipsis included.
  EXPECT_EQ(messages[0]["body"], std::string(179, 'd') + "\u2026");
  EXPECT_EQ(messages[0]["sound"], "default");
  // Ids that the event does not have are sent as explicit nulls rather than left out.
  EXPECT_EQ(messages[0]["data"], Json::parse(R"({"feedEventId":"ev-1","kind":"task_blocked","entityId":null,
      "taskId":"t-1","missionId":null,"approvalId":null})"));

  // Tickets answer messages by position.
  std::map<std::string, std::string> id_of_token{{"tok-ok", ok}, {"tok-dead", dead}, {"tok-rej", rejected}};
  // The test does not assume which device comes first. It reads the token at each position and
  // finds the device from that.
  const auto first = id_of_token[messages[0]["to"]];
  const auto second = id_of_token[messages[1]["to"]];
  const auto third = id_of_token[messages[2]["to"]];
  // An accepted ticket moves the cursor to the event that was sent.
  EXPECT_EQ(device(first).last_seen_feed_event_id, std::optional<std::string>("ev-1"));
  // DeviceNotRegistered means the token is dead, so the device is disabled and its token cleared.
  EXPECT_FALSE(device(second).enabled);
  EXPECT_EQ(device(second).push_token, std::nullopt);
  // Any other rejection leaves the device enabled with its cursor where it was. A ticket without
  // details is logged with the reason "unknown".
  EXPECT_TRUE(device(third).enabled);
  EXPECT_EQ(device(third).last_seen_feed_event_id, std::nullopt);
  EXPECT_GE(logs.find("expo push rejected device=" + third + " reason=unknown"), 0) << logs.text();
}

TEST_F(PushTest, NothingGoesOutWithMobilePushOffOrForKindsThatDoNotNotify) {
  // A device that could be reached is registered, so the silence comes from the setting in the
  // first call and from the event's kind in the second.
  add("i-1", "tok-1");
  FakeHttpServer fake([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"data":[]})"};
  });
  run_coro(deliver(dispatcher(fake, false), signal()));
  run_coro(deliver(dispatcher(fake), signal(OperatorFeedKind::TaskCreated)));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PushTest, ManyDevicesGoInBatchesOfAHundredAndAFailedBatchKeepsItsCursors) {
  for (int i = 0; i < 250; ++i) add("i-" + std::to_string(i), "tok-" + std::to_string(i));
  std::atomic<int> call{0};
  FakeHttpServer fake([&](const FakeRequest& r) {
    // The old value is taken, so n is 0 for the first batch and the second one is refused.
    const int n = call++;
    if (n == 1) return FakeResponse{400, "text/plain", "bad batch"};
    Json tickets = Json::array();
    // Answers with as many tickets as there were messages, since they are matched by position.
    for (size_t i = 0; i < Json::parse(r.body).size(); ++i) tickets.push_back(Json{{"status", "ok"}});
    return FakeResponse{200, "application/json", Json{{"data", tickets}}.dump()};
  });
  qv::test::LogCapture logs(kTarget);
  run_coro(deliver(dispatcher(fake), signal()));
  auto requests = fake.requests();
  // 250 devices make batches of 100, 100 and 50. Exactly three requests also means that the
  // refused batch was not sent again and did not stop the one after it.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[0].body).size(), 100u);
  EXPECT_EQ(Json::parse(requests[1].body).size(), 100u);
  EXPECT_EQ(Json::parse(requests[2].body).size(), 50u);
  EXPECT_GE(logs.find("expo push failed error=expo push HTTP 400 Bad Request: bad batch"), 0) << logs.text();
  auto all = *run_coro(devices->list_by_workspace("w1"));
  size_t moved = 0;
  for (const auto& d : all) moved += d.last_seen_feed_event_id == std::optional<std::string>("ev-1");
  // The first and third batches moved their cursors, 100 + 50. The 100 devices of the refused
  // batch kept theirs.
  EXPECT_EQ(moved, 150u);
}

TEST(DirectorsNotifications, TitlesAndBodiesAreCutByCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  // The limit counts the ellipsis: 60 characters fit into 60, but 61 become 59 plus the mark.
  // Outer spaces go first, and a space left at the cut goes too, so "abc def" at 5 gives "abc" and
  // the mark. An accented letter counts as one character although UTF-8 stores it in two bytes.
  // Even a limit of 0 yields the mark.
  for (const auto& c : std::vector<Case>{{"  short  ", 10, "short"},
                                         {std::string(60, 'a'), 60, std::string(60, 'a')},
                                         {std::string(61, 'a'), 60, std::string(59, 'a') + "\u2026"},
                                         {"abc def", 5, "abc\u2026"},
                                         {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
                                         {"abc", 0, "\u2026"}}) {
    EXPECT_EQ(notify::truncate(c.in, c.max), c.out) << c.in;
  }
  auto s = signal(OperatorFeedKind::TaskCreated);
  EXPECT_EQ(notify::notification_title(s.event), "Quorvessan \u00B7 Ship the beta");
  // A title that already opens with its kind's prefix does not say it twice.
  auto fired = signal(OperatorFeedKind::ScheduledTaskFired);
  // The prefix counts as present only as a whole word, in any case, followed by something like a
  // space or a colon. "Reminders" merely starts with the same letters and still gets the prefix.
  for (const auto& [title, shown] : std::vector<std::pair<std::string, std::string>>{
           {"Reminder (in 2 minutes): call Dana", "Reminder (in 2 minutes): call Dana"},
           {"Reminder: call Dana", "Reminder: call Dana"},
           {"reminder call Dana", "reminder call Dana"},
           {"Reminders to send", "Reminder \u00B7 Reminders to send"},
           {"Call Dana", "Reminder \u00B7 Call Dana"}}) {
    fired.event.title = title;
    EXPECT_EQ(notify::notification_title(fired.event), shown) << title;
  }
  // An empty list takes every kind. Otherwise an entry must equal the full kind name once spaces
  // and case are ignored, so "daily" does not select daily_digest.
  EXPECT_TRUE(notify::subscription_matches({}, OperatorFeedKind::DailyDigest));
  EXPECT_TRUE(notify::subscription_matches({"x", " DAILY_digest"}, OperatorFeedKind::DailyDigest));
  EXPECT_FALSE(notify::subscription_matches({"daily"}, OperatorFeedKind::DailyDigest));
}

}  // namespace
}  // namespace qv::gateway
