// Webhook subscriptions through the real binary, with a real keychain (gnome-keyring in a private
// D-Bus session) holding their secrets: creation and its refusals, listing with redacted URLs,
// workspaces kept apart, and the running gateway posting a signed body to loopback receivers when a
// task is blocked, a slow receiver holding up nobody else.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/keyring_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace webhooks_e2e_test {

namespace fs = std::filesystem;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Given to the gateway as its auth token and sent back by the client; both sides must use this one
// constant.
constexpr const char* kToken = "e2e-webhooks-token-93ab";

// Has to run before the gateway starts, as the world reaches that process through the snapshot in
// its home. The task belongs to an entity owned by "default", the workspace whose subscriptions
// are expected to hear of it.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity e;
    e.id = "e-def";
    e.name = "Default entity";
    e.status = "active";
    e.owner = "default";
    v = {e};
  });
  world->tasks.write([](std::vector<Task>& v) {
    Task t;
    t.id = "t-def";
    t.title = "Ship it";
    t.entity_id = "e-def";
    t.created_at = "2026-01-01T00:00:00Z";
    v = {t};
  });
  test::write_world_snapshot(home, *world);
}

// A receiver that holds every request until released.
class HangingReceiver {
 public:
  // The handler runs on the server's side while the test thread watches. It marks itself entered,
  // wakes wait_entered(), then sleeps on the same condition variable. Waiting gives up the mutex,
  // so released() and release() can still take it.
  HangingReceiver()
      : server_([this](const qv::test::FakeRequest&) {
          std::unique_lock lock(mutex_);
          entered_ = true;
          changed_.notify_all();
          // The predicate covers a release that came first: a request arriving after release() is
          // answered at once instead of waiting for a notification that has already gone by.
          changed_.wait(lock, [this] { return released_; });
          return qv::test::FakeResponse{200, "text/plain", ""};
        }) {}
  // The body runs before any member is destroyed, so a handler still waiting is let go before
  // server_ joins its thread. Without it, a test that ends early would hang here.
  ~HangingReceiver() { release(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Bounded by patience(): returns false if no request came in time, and true at once if one came
  // before the call.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, qv::test::patience(), [this] { return entered_; });
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  uint16_t port() const { return server_.port(); }
  std::string base_url() const { return server_.base_url(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and only ever go from false to true, so a waiter cannot miss
  // a state that was set and then taken back.
  bool entered_ = false;
  bool released_ = false;
  qv::test::FakeHttpServer server_;  // last: stops (joining its thread) before the state above goes
};

// Compares the whole target, so "/blocked?x=1" would not count as "/blocked". Returns copies, an
// empty list when nothing matched.
std::vector<qv::test::FakeRequest> requests_to(const qv::test::FakeHttpServer& server,
                                               const std::string& path) {
  std::vector<qv::test::FakeRequest> out;
  for (auto& r : server.requests()) {
    if (r.target == path) out.push_back(r);
  }
  return out;
}

TEST(WebhooksEndToEnd, SignedPostsReachMatchingSubscriptionsWithoutWaitingForASlowOne) {
  if (!test::keyring_tools_available()) {
    GTEST_SKIP() << "no D-Bus session tools or gnome-keyring (scripts/install-deps.sh installs them)";
  }
  qv::test::TempDir dir;
  qv::test::TempDir home;
  // Must come before the gateway is started on this home below.
  seed_world(home.path());
  HangingReceiver slow;
  qv::test::FakeHttpServer receiver([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "text/plain", "ok"};
  });
  const std::string endpoints =
      "127.0.0.1:" + std::to_string(slow.port()) + ", 127.0.0.1:" + std::to_string(receiver.port());
  auto gw =
      GatewayProcess::start(GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                   {"GATEWAY_AUTH_TOKEN", kToken},
                                                   {"QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS", "127.0.0.1"},
                                                   {"QUORVESSAN_WORLD_WEBHOOK_ALLOWED_ENDPOINTS", endpoints}},
                                           .home = home.path(),
                                           .program = test::write_keyring_launcher(dir.path())});
  test::GatewayClient client(gw.port());
  // The default workspace uses the bare token; any other is named in the bearer itself, so "acme"
  // sends the token followed by ".acme.alice".
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& workspace = "default") {
    const std::string bearer =
        workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, target, body, headers);
  };
  // Uses EXPECT because an ASSERT cannot return from a lambda that yields a value. A refused
  // creation gives an empty object, and the field checks below then fail too.
  auto create = [&](const Json& body) {
    HttpReply r = call("POST", "/api/webhooks", body.dump());
    EXPECT_EQ(r.status, 201) << body.dump() << ": " << r.body << "\n" << gw.output();
    return r.status == 201 ? Json::parse(r.body) : Json::object();
  };

  // URLs that cannot be posted to are refused at creation.
  for (const std::string url : {"https://a.b", "HTTP://example.com/hook", "ftp://example.com/hook",
                                "https://user:pw@example.com/hook", "https://example.com/hook#part",
                                "https:///no-host/at-all", "not a url at all"}) {
    EXPECT_EQ(call("POST", "/api/webhooks", Json{{"url", url}}.dump()).status, 400) << url;
  }
  // A body with no url at all gets 422, whereas a url that is present but unacceptable gets 400.
  EXPECT_EQ(call("POST", "/api/webhooks", R"({"kinds":["task_blocked"]})").status, 422);

  // The slow receiver's subscription comes first in the table, so a one-at-a-time fan-out would
  // hold the others behind it.
  Json hanging = create({{"url", slow.base_url() + "/slow"}, {"kinds", {"task_blocked"}}});
  // Input is tidied before it is stored: the spaces round the URL go, " Task_Blocked " becomes
  // "Task_Blocked", and the blank kind is dropped. The capitals stay, yet the post arrives for the
  // event kind "task_blocked", so matching must ignore case.
  Json blocked =
      create({{"url", "  " + receiver.base_url() + "/blocked  "}, {"kinds", {" Task_Blocked ", " "}}});
  // The counterexample: same receiver, but a kind this test never triggers, so its path must stay
  // empty to the end.
  Json missions = create({{"url", receiver.base_url() + "/missions"}, {"kinds", {"mission_created"}}});
  // Carries a token in its query for the listing checks. It is deleted before the task is blocked,
  // so nothing is posted to that outside host.
  Json secretive =
      create({{"url", "https://hooks.example.com/in?token=abc123"}, {"kinds", {"daily_digest"}}});
  // The creation reply is where the caller gets the signing secret: 64 hex digits, different for
  // each subscription. The id is 32 hex digits.
  EXPECT_TRUE(std::regex_match(blocked.value("id", ""), std::regex("[0-9a-f]{32}"))) << blocked.dump();
  EXPECT_EQ(blocked["url"], receiver.base_url() + "/blocked");
  EXPECT_EQ(blocked["kinds"], Json::array({"Task_Blocked"}));
  EXPECT_EQ(blocked["workspaceId"], "default");
  EXPECT_TRUE(std::regex_match(blocked.value("secret", ""), std::regex("[0-9a-f]{64}"))) << blocked.dump();
  EXPECT_NE(blocked["secret"], hanging["secret"]);
  // The creator gets the URL back in full; redaction applies to lists.
  EXPECT_EQ(secretive["url"], "https://hooks.example.com/in?token=abc123");

  // Lists never show a secret, nor a token carried in the URL.
  HttpReply listed = call("GET", "/api/webhooks");
  ASSERT_EQ(listed.status, 200);
  Json list = Json::parse(listed.body);
  // Exactly the four created above, so none of the refused requests left a row behind.
  EXPECT_EQ(list.size(), 4u);
  // Looks for the word itself, so even a "secret" field with an empty value would fail.
  EXPECT_EQ(listed.body.find("secret"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("abc123"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("https://hooks.example.com/in?redacted"), std::string::npos) << listed.body;

  // Another workspace sees none of them and cannot delete them.
  EXPECT_EQ(call("GET", "/api/webhooks", "", "acme").body, "[]");
  // The order matters: 404 for acme, then 204 for the owner proves that the first attempt removed
  // nothing, and the last 404 shows the row is really gone.
  EXPECT_EQ(call("DELETE", "/api/webhooks/" + secretive["id"].get<std::string>(), "", "acme").status, 404);
  EXPECT_EQ(call("DELETE", "/api/webhooks/" + secretive["id"].get<std::string>()).status, 204);
  EXPECT_EQ(call("DELETE", "/api/webhooks/" + secretive["id"].get<std::string>()).status, 404);

  // Blocking the task notifies; the matching receivers get the signed event.
  HttpReply cancel = call("POST", "/api/compat/tasks/cancel", R"({"taskId":"t-def"})");
  // Cancelling through this route is what blocks the task and raises the task_blocked event
  // checked below.
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  // Waits until the slow post is really being held; otherwise the other delivery might simply have
  // come first and would prove nothing about waiting.
  ASSERT_TRUE(slow.wait_entered()) << gw.output();
  std::vector<qv::test::FakeRequest> got;
  // Each poll refreshes got, so it keeps the last snapshot. The outcome of the wait is not looked
  // at here: the size check that follows fails on a timeout as well as on a duplicate post.
  qv::test::eventually([&] { return !(got = requests_to(receiver, "/blocked")).empty(); });
  ASSERT_EQ(got.size(), 1u) << gw.output();
  // Delivered while the slow receiver still holds its post open.
  EXPECT_FALSE(slow.released());
  const auto& post = got[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.headers.at("content-type"), "application/json");
  // The signature is an HMAC-SHA256 over the body exactly as received, in lower-case hex after
  // "sha256=". The key is the secret's 64-character text itself, not the bytes it spells. Parsing
  // and dumping the JSON again before hashing could change the bytes and break the match.
  EXPECT_EQ(post.headers.at("x-quorvessan-signature"),
            "sha256=" + hex_lower(hmac_sha256(blocked["secret"].get<std::string>(), post.body)));
  // The other subscription to the same event has its own secret, so signing every post with one
  // shared key would fail here.
  EXPECT_NE(post.headers.at("x-quorvessan-signature"),
            "sha256=" + hex_lower(hmac_sha256(hanging["secret"].get<std::string>(), post.body)));
  Json sent = Json::parse(post.body);
  EXPECT_EQ(sent["workspaceId"], "default");
  EXPECT_EQ(sent["event"]["kind"], "task_blocked");
  EXPECT_EQ(sent["event"]["taskId"], "t-def");
  // Feed kinds that never notify reach nobody.
  EXPECT_TRUE(requests_to(receiver, "/missions").empty());
  // Lets the held post finish before the gateway and the receivers are torn down.
  slow.release();
}

}  // namespace webhooks_e2e_test
}  // namespace qv::gateway
