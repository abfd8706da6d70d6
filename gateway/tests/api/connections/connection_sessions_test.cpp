// Connection sessions in-process with an in-memory keychain and a loopback fake of GitHub: the
// device code a GitHub session keeps in the keychain goes once the session has made its connection
// or has expired, and the connection's token is kept under the connection's own entry.

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "credentials/keyring.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/connections/connection_sessions_api.hpp"
#include "gateway/src/entity/github_device_flow.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using test::body_json;
using test::call;
using test::operator_caller;

// Registers the session routes on a router in this process and drives them as the operator, while
// a loopback server plays GitHub. Starting a session fetches a device code, and posting to the
// session exchanges it for a token. The routes write through a store over keychain_, and the tests
// read that same backend and the shared world directly, so they see what was kept and not just
// what was answered.
class ConnectionSessionsTest : public ::testing::Test {
 protected:
  ConnectionSessionsTest()
      : github_([this](const FakeRequest& r) {
          // The lifetime is read when the request arrives, so a test can still change it after the
          // fixture is built.
          if (r.target == "/login/device/code") {
            return FakeResponse{
                200, "application/json",
                R"({"device_code":"dev-1","user_code":"U-1","verification_uri":"https://gh.example/device","expires_in":)" +
                    std::to_string(expires_in.load()) + "}"};
          }
          // The token is granted on the first request, so one post completes the session without
          // waiting for a user.
          if (r.target == "/login/oauth/access_token") {
            return FakeResponse{200, "application/json", R"({"access_token":"gho_tok","scope":"repo"})"};
          }
          return FakeResponse{200, "application/json", R"({"login":"octo","id":1})"};
        }),
        env_{{std::string(kGithubClientIdVariable), "Iv1.test"},
             {std::string(kGithubWebUrlVariable), github_.base_url()},
             {std::string(kGithubApiUrlVariable), github_.base_url()}} {}

  void SetUp() override {
    world_ = std::make_shared<ControlState>();
    world_->entities.write([](std::vector<Entity>& v) {
      Entity e;
      e.id = "ent";
      e.name = "Ent";
      e.status = "active";
      v = {e};
    });
    // The test keeps its own pointer to the world, to read the recorded events without a route.
    state_.control_state = world_;
    api::ApiRouter api(router_);
    api::register_connection_sessions_routes(
        api, state_, api::ConnectionKeyring{std::make_shared<credentials::MemoryKeyringStore>(keychain_)});
  }

  // Looks past the store, straight into the backend, so the service name has to be given here. A
  // missing entry gives nullopt.
  std::optional<std::string> entry(const std::string& key) {
    auto v = keychain_->get("quorvessan-world", key);
    if (!v) return std::nullopt;
    return v->expose_copy();
  }
  Json start() {
    Response r = call(router_, operator_caller(), "POST", "/api/entities/ent/connections/sessions",
                      R"({"provider":"github"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r);
  }

  // Declared before the server whose handler reads it, so it is built earlier and destroyed later.
  // Atomic because the handler need not run on the test's thread.
  std::atomic<int> expires_in{600};
  FakeHttpServer github_;
  // Must follow github_, since its values are that server's base URL.
  qv::test::ScopedEnv env_;
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<credentials::MemoryKeyringBackend> keychain_ =
      std::make_shared<credentials::MemoryKeyringBackend>();
  ServerState state_;
  Router router_;
};

TEST_F(ConnectionSessionsTest, ACompletedSessionLeavesTheTokenAndDropsTheDeviceCode) {
  Json session = start();
  const std::string id = session.value("id", "");
  // dev-1 is the fake's device code. Seeing it here first gives meaning to its absence after
  // completion.
  EXPECT_EQ(entry("entity.connection.session." + id), std::optional<std::string>("dev-1"));

  Response done =
      call(router_, operator_caller(), "POST", "/api/entities/ent/connections/sessions/" + id, "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string connection_id = body_json(done).value("id", "");
  EXPECT_EQ(entry("entity.connection." + connection_id), std::optional<std::string>("gho_tok"));
  EXPECT_EQ(entry("entity.connection.session." + id), std::nullopt);

  // The stored list is oldest first, the reverse of what the events route answers.
  const auto events = world_->entity_connection_events.copy();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EntityConnectionEventKind::OAuthStarted);
  // No connection exists yet when the flow starts, so the first event carries the session's id in
  // this field. The second carries the new connection's id and names the session in its detail,
  // which links the two.
  EXPECT_EQ(events[0].connection_id, id);
  EXPECT_EQ(events[0].detail, "provider=github");
  EXPECT_EQ(events[1].kind, EntityConnectionEventKind::OAuthCompleted);
  EXPECT_EQ(events[1].connection_id, connection_id);
  EXPECT_EQ(events[1].detail, "session_id=" + id);
}

TEST_F(ConnectionSessionsTest, AnExpiredSessionDropsTheDeviceCode) {
  // Has to be set before start(), because the fake puts it into the device code answer. With a
  // lifetime of 0 seconds the session has run out by the next call.
  expires_in = 0;
  const std::string id = start().value("id", "");
  EXPECT_TRUE(entry("entity.connection.session." + id));
  EXPECT_EQ(
      call(router_, operator_caller(), "POST", "/api/entities/ent/connections/sessions/" + id, "{}").status,
      410);
  // The call that answers 410 is also the one that drops the code; nothing else ran in between.
  EXPECT_EQ(entry("entity.connection.session." + id), std::nullopt);
}

TEST_F(ConnectionSessionsTest, WithoutAClientIdTheSessionNeedsConfiguration) {
  // Removes the variable that the fixture set, for the length of this test.
  qv::test::ScopedEnv unset(std::string(kGithubClientIdVariable), std::nullopt);
  Json session = start();
  EXPECT_EQ(session["status"], "config_required");
  EXPECT_EQ(session["providerMessage"],
            "Set QUORVESSAN_WORLD_GITHUB_CLIENT_ID to enable GitHub's permission flow.");
  // No device code was fetched, so there is no keychain entry to refer to.
  EXPECT_FALSE(session.contains("pkceVerifierRef"));
  EXPECT_EQ(call(router_, operator_caller(), "POST",
                 "/api/entities/ent/connections/sessions/" + session.value("id", ""), "{}")
                .status,
            424);
  // Neither the start nor the later post may contact GitHub without a client id.
  EXPECT_TRUE(github_.requests().empty());
}

}  // namespace
}  // namespace qv::gateway
