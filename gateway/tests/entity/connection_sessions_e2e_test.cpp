// Connection sessions and OpenClaw orders through the real binary, with a real keychain and a
// loopback fake of GitHub's device flow: a GitHub session waits for the user's approval (409), then
// completes once into a connected connection whose token only the keychain holds; an expired session
// answers 410; an order becomes one task however often it is posted, and only over a connected
// OpenClaw connection whose secret the agent presents.

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
namespace connection_sessions_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kToken = "e2e-conn-sessions-token-5b1e";
// The fake hands this token out and later demands it at the user endpoint. The tests also search
// API replies for it, to show that it does not leak.
constexpr const char* kGithubToken = "gho_e2e_token_9f3a";

// The owner is the workspace that may see the entity: "default" for the operator, "acme" for an
// outsider.
Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = "active";
  e.dept = "General";
  e.owner = std::move(owner);
  return e;
}

// Builds a connection with an empty config object and no secret, so orders over the seeded
// connections need no secret header.
EntityConnection connection(std::string id, std::string entity_id, std::string kind, std::string provider,
                            std::string status) {
  EntityConnection c;
  c.id = std::move(id);
  c.entity_id = std::move(entity_id);
  c.kind = std::move(kind);
  c.provider = std::move(provider);
  c.label = c.provider + " link";
  c.status = std::move(status);
  c.config = Json::object();
  c.created_at = "2026-01-01T00:00:00+00:00";
  c.updated_at = c.created_at;
  return c;
}

void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    // Belongs to the default workspace like "ent", but is tied to the person alice. That lets a
    // test tell workspace access from personal access.
    Entity personal = entity("home", "default");
    personal.is_personal = true;
    personal.personal_user_id = "alice";
    v = {entity("ent", "default"), entity("ent2", "default"), entity("other", "acme"), personal};
  });
  world->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) {
    // "oc-on" is the accepted one, with the provider in mixed case to show that its case does not
    // matter. The next ones each differ in one respect: disconnected, kind in capitals, another
    // entity, another workspace. "oc-home" is merely "limited", which still takes orders.
    v = {connection("oc-on", "ent", "api_service", "OpenClaw", "connected"),
         connection("oc-off", "ent", "api_service", "openclaw", "disconnected"),
         connection("oc-kind", "ent", "API_SERVICE", "openclaw", "connected"),
         connection("oc-ent2", "ent2", "api_service", "openclaw", "connected"),
         connection("oc-home", "home", "api_service", "openclaw", "limited"),
         connection("oc-other", "other", "api_service", "openclaw", "connected")};
  });
  test::write_world_snapshot(home, *world);
}

// One fake plays both of GitHub's hosts, the web side for the device flow and the API side for the
// user lookup. Tests steer it through the atomics and the error queue while the gateway runs.
class ConnectionSessionsEndToEnd : public ::testing::Test {
 protected:
  // The handler reads the members declared above `github_`. They are constructed before it, so a
  // request cannot meet them half made.
  ConnectionSessionsEndToEnd() : github_([this](const FakeRequest& r) { return answer(r); }) {}

  void SetUp() override {
    if (!test::keyring_tools_available()) GTEST_SKIP() << "no D-Bus session tools or gnome-keyring";
    // The snapshot must be on disk before the process starts, because the gateway reads its world
    // from this home.
    seed_world(home_.path());
    // Both GitHub addresses lead to the same fake, and the "/api" suffix keeps API paths apart
    // from web paths. The user lookup therefore arrives as "/api/user".
    process_ = std::make_unique<GatewayProcess>(GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                               {"GATEWAY_AUTH_TOKEN", kToken},
                               {"QUORVESSAN_WORLD_GITHUB_CLIENT_ID", "Iv1.e2e"},
                               {"QUORVESSAN_WORLD_GITHUB_WEB_URL", github_.base_url()},
                               {"QUORVESSAN_WORLD_GITHUB_API_URL", github_.base_url() + "/api"}},
                       .home = home_.path(),
                       .program = test::write_keyring_launcher(dir_.path())}));
    client_ = std::make_unique<GatewayClient>(process_->port());
  }

  FakeResponse answer(const FakeRequest& r) {
    // Device codes are numbered per fixture, so the first session of a test gets dev-e2e-1. The
    // user code contains a plus sign on purpose, since that has to be escaped in the authorization
    // URL.
    if (r.target == "/login/device/code") {
      const std::string body =
          R"({"device_code":"dev-e2e-)" + std::to_string(++codes_) +
          R"(","user_code":"WDJB+MJHT","verification_uri":"https://github.example/login/device","expires_in":)" +
          std::to_string(expires_in_.load()) + R"(,"interval":5})";
      return FakeResponse{200, "application/json", body};
    }
    if (r.target == "/login/oauth/access_token") {
      // Counted before the hold, so a test can see that a poll is in flight although it has had no
      // answer.
      polls_seen_ += 1;
      while (hold_polls_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      {
        // Locked after the hold, so a waiting poll does not stop a test from queueing errors.
        std::lock_guard<std::mutex> lock(poll_errors_mutex_);
        // Queued errors come before the approval flag and are used up one per poll. They are sent
        // with status 200, so the gateway has to look in the body to notice them.
        if (!poll_errors_.empty()) {
          const std::string error = poll_errors_.front();
          poll_errors_.pop_front();
          return FakeResponse{200, "application/json",
                              R"({"error":")" + error + R"(","error_description":"x"})"};
        }
      }
      if (!approved_) return FakeResponse{200, "application/json", R"({"error":"authorization_pending"})"};
      // Grants gist on top of what the tests ask for, and separates the scopes with commas. That
      // makes granted scopes and requested capabilities distinguishable in the finished
      // connection.
      return FakeResponse{200, "application/json",
                          std::string(R"({"access_token":")") + kGithubToken +
                              R"(","token_type":"bearer","scope":"repo,read:user,gist"})"};
    }
    if (r.target == "/api/user") {
      // The login and id are given out for the exchanged token alone, so seeing "octo" in a
      // connection proves that the gateway used that token for the lookup.
      auto auth = r.headers.find("authorization");
      if (auth == r.headers.end() || auth->second != std::string("Bearer ") + kGithubToken) {
        return FakeResponse{401, "application/json", "{}"};
      }
      return FakeResponse{200, "application/json", R"({"login":"octo","id":583231})"};
    }
    return FakeResponse{404, "text/plain", "no"};
  }

  // As the operator (workspace default), or as "<workspace>.<actor>".
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& as = "", test::HeaderList extra = {}) {
    const std::string bearer = as.empty() ? std::string(kToken) : std::string(kToken) + "." + as;
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    // Extra headers are added after the standard ones; the order tests use this for the secret
    // header.
    for (auto& h : extra) headers.push_back(h);
    return client_->request(method, target, body, headers);
  }
  // A status other than 200 is recorded as a failure and gives a null value. Calls that are meant
  // to be refused go through `call` instead.
  Json json(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& as = "", test::HeaderList extra = {}) {
    HttpReply r = call(method, target, body, as, std::move(extra));
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // Matches the target exactly and returns copies in the order the requests came, so tests can
  // count polls and read their bodies.
  std::vector<FakeRequest> github_requests(const std::string& target) {
    std::vector<FakeRequest> out;
    for (auto& r : github_.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  // GitHub's answers to the next polls, before approval is looked at.
  void next_polls_answer(std::vector<std::string> errors) {
    std::lock_guard<std::mutex> lock(poll_errors_mutex_);
    poll_errors_.insert(poll_errors_.end(), errors.begin(), errors.end());
  }

  // The handler's state stands before the server and the process after it. On destruction the
  // gateway goes first and the server next, while the state is still alive.
  std::mutex poll_errors_mutex_;
  std::deque<std::string> poll_errors_;
  std::atomic<bool> approved_{false};
  std::atomic<bool> hold_polls_{false};
  std::atomic<int> polls_seen_{0};
  // Tests set this to 0 to get a session that has expired at the moment it is made.
  std::atomic<int> expires_in_{900};
  std::atomic<int> codes_{0};
  FakeHttpServer github_;
  qv::test::TempDir dir_;
  qv::test::TempDir home_;
  std::unique_ptr<GatewayProcess> process_;
  std::unique_ptr<GatewayClient> client_;
};

TEST_F(ConnectionSessionsEndToEnd, AGithubSessionWaitsForApprovalThenCompletesOnce) {
  // The provider is sent with spaces and capitals and must come back as "github", so it is trimmed
  // and lower-cased before it is matched.
  Json session =
      json("POST", "/api/entities/ent/connections/sessions",
           R"({"provider":" GitHub ","requestedCapabilities":["repo","read:user"],"createdBy":"user"})");
  const std::string id = session.value("id", "");
  EXPECT_EQ(session["provider"], "github");
  EXPECT_EQ(session["status"], "pending_auth");
  EXPECT_EQ(session["userCode"], "WDJB+MJHT");
  // The plus sign of the user code becomes %2B, because a bare plus in a query is commonly read as
  // a space.
  EXPECT_EQ(session["authorizationUrl"], "https://github.example/login/device?user_code=WDJB%2BMJHT");
  EXPECT_EQ(session["pollIntervalSeconds"], 5);
  EXPECT_EQ(session["pkceVerifierRef"], "keyring://quorvessan-world/entity.connection.session." + id);
  // The state value must be independent of the session id, which is visible in the path.
  EXPECT_NE(session["state"], session["id"]);
  EXPECT_EQ(session.dump().find("dev-e2e"), std::string::npos) << "the device code never leaves the keychain";
  auto asked = github_requests("/login/device/code");
  ASSERT_EQ(asked.size(), 1u);
  // The requested capabilities become one scope value, joined by a space and percent-encoded: repo
  // and read:user give repo%20read%3Auser.
  EXPECT_EQ(asked[0].body, "client_id=Iv1.e2e&scope=repo%20read%3Auser");

  const std::string path = "/api/entities/ent/connections/sessions/" + id;
  // Reads the keychain directly, which confirms that the reference in the session leads to the
  // device code and that this is the first code issued.
  EXPECT_EQ(test::keyring_entry(home_.path(), "entity.connection.session." + id),
            std::optional<std::string>("dev-e2e-1"));
  // This finalize does reach GitHub and is told to wait. The session must survive it unchanged,
  // because the same session is completed below.
  EXPECT_EQ(call("POST", path, "{}").status, 409) << "the user has not approved yet";
  EXPECT_EQ(json("GET", path)["status"], "pending_auth");

  approved_ = true;
  Json made = json("POST", path, "{}");
  EXPECT_EQ(made["kind"], "api_service");
  EXPECT_EQ(made["provider"], "github");
  EXPECT_EQ(made["label"], "github connection");
  EXPECT_EQ(made["status"], "connected");
  EXPECT_EQ(made["externalHandle"], "octo");
  // The fake sends the id as a number; the connection keeps it as a string.
  EXPECT_EQ(made["externalAccountId"], "583231");
  // The scopes are what GitHub granted, including gist. The capability state below is built from
  // what the session asked for, so gist is missing there.
  EXPECT_EQ(made["scopes"], Json::parse(R"(["repo","read:user","gist"])"));
  EXPECT_EQ(made["config"],
            Json::parse(R"({"authType":"github_device","accepts":["repo","readme"],"tokenType":"oauth"})"));
  EXPECT_EQ(
      made["capabilityState"],
      Json::parse(
          R"({"available":["repo","read:user"],"granted":["repo","read:user"],"verification":{"status":"verified"}})"));
  EXPECT_EQ(made["secretRef"], "keyring://quorvessan-world/entity.connection." + made.value("id", ""));
  EXPECT_EQ(made["createdBy"], "user");
  // The user lookup during the finalize already counts as a check, so a new connection starts with
  // its check time equal to its creation time.
  EXPECT_EQ(made["lastCheckedAt"], made["createdAt"]);
  EXPECT_EQ(made.dump().find(kGithubToken), std::string::npos);
  // The token is now stored under the id of the connection, while the session's own entry must be
  // gone, as the next check shows.
  EXPECT_EQ(test::keyring_entry(home_.path(), "entity.connection." + made.value("id", "")),
            std::optional<std::string>(kGithubToken));
  EXPECT_EQ(test::keyring_entry(home_.path(), "entity.connection.session." + id), std::nullopt)
      << "a completed session keeps no device code";
  auto polls = github_requests("/login/oauth/access_token");
  // One poll was answered with pending and one with the token. The count is taken here so that the
  // repeated finalize below can be shown to add none.
  ASSERT_EQ(polls.size(), 2u);
  // The ampersand ends the value, so a longer code such as dev-e2e-10 would not match by its
  // prefix.
  EXPECT_NE(polls[1].body.find("device_code=dev-e2e-1&"), std::string::npos) << polls[1].body;

  // A session makes one connection: finalizing it again is refused, without asking GitHub.
  EXPECT_EQ(call("POST", path, "{}").status, 409);
  EXPECT_EQ(github_requests("/login/oauth/access_token").size(), 2u);
  EXPECT_EQ(json("GET", path)["status"], "completed");
  Json listed = json("GET", "/api/entities/ent/connections");
  size_t github = 0;
  // Counts instead of looking for one match, since the point is that the refused second finalize
  // did not add another connection.
  for (const auto& c : listed) github += c["provider"] == "github" ? 1 : 0;
  EXPECT_EQ(github, 1u);
  EXPECT_EQ(listed.dump().find(kGithubToken), std::string::npos);
}

TEST_F(ConnectionSessionsEndToEnd, TwoFinalizesAtOnceMakeOneConnection) {
  Json session = json("POST", "/api/entities/ent/connections/sessions", R"({"provider":"github"})");
  const std::string path = "/api/entities/ent/connections/sessions/" + session.value("id", "");
  approved_ = true;
  // Set before the thread starts, so the first finalize is sure to get stuck inside its poll and
  // the second one meets a session in progress.
  hold_polls_ = true;
  HttpReply first;
  std::thread finalizing([&] {
    // A separate client, because the shared one sends the competing finalize from this thread.
    GatewayClient own(process_->port());
    first = own.request("POST", path, "{}",
                        test::HeaderList{{"Authorization", std::string("Bearer ") + kToken},
                                         {"Content-Type", "application/json"}});
  });
  // The first finalize is waiting on GitHub; the second one is refused meanwhile.
  qv::test::eventually([&] { return polls_seen_ != 0; });
  EXPECT_EQ(polls_seen_, 1);
  // The loser is refused while the winner still has no result, so the session must be claimed
  // before GitHub is asked and not after the reply.
  EXPECT_EQ(call("POST", path, "{}").status, 409);
  // The held poll has to be let go before the join, or the thread would not end. Afterwards
  // `first` may be read without a race.
  hold_polls_ = false;
  finalizing.join();
  EXPECT_EQ(first.status, 200) << first.body;
  // Still one poll in total: the refused finalize did not ask GitHub, where a second exchange of
  // the same device code could interfere with the first.
  EXPECT_EQ(polls_seen_, 1);
  EXPECT_EQ(call("POST", path, "{}").status, 409);
}

TEST_F(ConnectionSessionsEndToEnd, AnExpiredSessionAnswers410AndStaysExpired) {
  expires_in_ = 0;
  Json session = json("POST", "/api/entities/ent/connections/sessions", R"({"provider":"github"})");
  // A lifetime of 0 seconds makes both times equal, and a session whose expiry equals the present
  // counts as expired.
  EXPECT_EQ(session["expiresAt"], session["createdAt"]);
  const std::string path = "/api/entities/ent/connections/sessions/" + session.value("id", "");
  // GitHub would now say yes, so expiry is the one reason left for the 410. The empty list of
  // polls at the end shows that it is decided before asking.
  approved_ = true;
  EXPECT_EQ(call("POST", path, "{}").status, 410);
  EXPECT_EQ(json("GET", path)["status"], "expired");
  // Repeated after the status was stored as expired: the answer must come out the same from the
  // stored state as from the clock.
  EXPECT_EQ(call("POST", path, "{}").status, 410);
  EXPECT_TRUE(github_requests("/login/oauth/access_token").empty());
}

TEST_F(ConnectionSessionsEndToEnd, SlowDownLengthensTheWaitOfTheSession) {
  Json session = json("POST", "/api/entities/ent/connections/sessions", R"({"provider":"github"})");
  const std::string path = "/api/entities/ent/connections/sessions/" + session.value("id", "");
  // The wait starts at the 5 seconds GitHub gave and grows by 5 with each slow_down: 5, 10, 15.
  // The third answer is a plain pending and must leave it at 15.
  next_polls_answer({"slow_down", "slow_down", "authorization_pending"});
  HttpReply slowed = call("POST", path, "{}");
  EXPECT_EQ(slowed.status, 409);
  EXPECT_NE(slowed.body.find("wait 10 seconds"), std::string::npos) << slowed.body;
  EXPECT_EQ(json("GET", path)["pollIntervalSeconds"], 10);
  EXPECT_EQ(call("POST", path, "{}").status, 409);
  EXPECT_EQ(json("GET", path)["pollIntervalSeconds"], 15);
  HttpReply pending = call("POST", path, "{}");
  EXPECT_EQ(pending.status, 409);
  // The advice to poll less often belongs to slow_down; a plain pending answer must not repeat it
  // although the wait is still the longer one.
  EXPECT_EQ(pending.body.find("less often"), std::string::npos) << pending.body;
  Json after = json("GET", path);
  EXPECT_EQ(after["pollIntervalSeconds"], 15) << "only slow_down lengthens the wait";
  EXPECT_EQ(after["status"], "pending_auth");
  // The queue is empty by now, so the fake looks at the approval flag, and a session that was
  // slowed down can still be completed.
  approved_ = true;
  EXPECT_EQ(call("POST", path, "{}").status, 200);
}

// A person who said no at GitHub, or a code GitHub let run out, ends the session: it keeps no device
// code and a later finalize answers the same without asking GitHub again.
TEST_F(ConnectionSessionsEndToEnd, ADenialOrAnExpiryAtGithubEndsTheSession) {
  struct Case {
    const char* error;
    int status;
    const char* after;
  };
  // Both endings run in the same gateway, one session each. A denial answers 403 and a code that
  // ran out answers 410, and the stored status differs accordingly.
  for (const Case& c : {Case{"access_denied", 403, "denied"}, Case{"expired_token", 410, "expired"}}) {
    Json session = json("POST", "/api/entities/ent/connections/sessions", R"({"provider":"github"})");
    const std::string id = session.value("id", "");
    const std::string path = "/api/entities/ent/connections/sessions/" + id;
    // A single queued error, used up by the first finalize. Another poll would therefore find the
    // queue empty.
    next_polls_answer({c.error});
    HttpReply refused = call("POST", path, "{}");
    EXPECT_EQ(refused.status, c.status) << c.error;
    EXPECT_FALSE(refused.body.empty()) << c.error << ": the refusal says why";
    EXPECT_EQ(json("GET", path)["status"], c.after) << c.error;
    EXPECT_EQ(test::keyring_entry(home_.path(), "entity.connection.session." + id), std::nullopt) << c.error;
    const size_t polls = github_requests("/login/oauth/access_token").size();
    // With approval given, a second poll would succeed. Getting the same refusal again, with the
    // number of polls unchanged, shows that the stored status decides.
    approved_ = true;
    EXPECT_EQ(call("POST", path, "{}").status, c.status) << c.error;
    EXPECT_EQ(github_requests("/login/oauth/access_token").size(), polls) << c.error;
    // Puts the fake back to unapproved, so the second round starts from the same state as the
    // first.
    approved_ = false;
  }
  for (const auto& made : json("GET", "/api/entities/ent/connections")) EXPECT_NE(made["provider"], "github");
}

TEST_F(ConnectionSessionsEndToEnd, OtherProvidersTakeTheCallersSecretUnverified) {
  Json session = json("POST", "/api/entities/ent/connections/sessions",
                      R"({"provider":"Acme","requestedCapabilities":["read"]})");
  // There is nobody to wait for at another provider, so the status is "pending" and not
  // "pending_auth", and there is no user code and no stored verifier.
  EXPECT_EQ(session["status"], "pending");
  EXPECT_FALSE(session.contains("userCode"));
  EXPECT_FALSE(session.contains("pkceVerifierRef"));
  const std::string path = "/api/entities/ent/connections/sessions/" + session.value("id", "");

  // A status other than "completed" is kept and refused; a later completion still goes through.
  EXPECT_EQ(call("POST", path, R"({"status":"Completed"})").status, 400);
  // The comparison is exact, so "Completed" with a capital is not the accepted word. It is stored
  // as sent even though the reply was 400, and it does not close the session.
  EXPECT_EQ(json("GET", path)["status"], "Completed");
  // The body names no status, and that is taken as a completion.
  Json made = json("POST", path, R"({"secretValue":"  acme-key-1  ","externalHandle":"acme-user"})");
  EXPECT_EQ(made["provider"], "acme");
  EXPECT_EQ(made["config"], Json::object());
  EXPECT_EQ(made["externalHandle"], "acme-user");
  // Nobody checked this secret, unlike the GitHub token that passed a user lookup, and the
  // connection has to say so.
  EXPECT_EQ(made["capabilityState"]["verification"]["status"], "unverified");
  EXPECT_EQ(made["secretRef"], "keyring://quorvessan-world/entity.connection." + made.value("id", ""));
  // The secret is searched without its surrounding spaces, so the check catches it in a reply
  // whether or not it was trimmed.
  EXPECT_EQ(made.dump().find("acme-key-1"), std::string::npos);
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(ConnectionSessionsEndToEnd, SessionsOfEntitiesTheCallerCannotSeeAreMissing) {
  // The operator belongs to the default workspace and "other" to acme, so the entity is reported
  // as missing rather than forbidden.
  EXPECT_EQ(call("POST", "/api/entities/other/connections/sessions", R"({"provider":"acme"})").status, 404);
  // A provider that is blank after trimming is a bad value and gives 400, while a body without the
  // field does not fit the expected shape and gives 422.
  EXPECT_EQ(call("POST", "/api/entities/ent/connections/sessions", R"({"provider":"   "})").status, 400);
  EXPECT_EQ(call("POST", "/api/entities/ent/connections/sessions", R"({})").status, 422);
  Json session = json("POST", "/api/entities/ent/connections/sessions", R"({"provider":"acme"})");
  const std::string id = session.value("id", "");
  // The caller may see both entities, but the session was made under "ent". The entity in the path
  // has to match the session, not just be visible.
  EXPECT_EQ(call("GET", "/api/entities/ent2/connections/sessions/" + id).status, 404);
  EXPECT_EQ(call("GET", "/api/entities/ent/connections/sessions/" + id, "", "acme.bob").status, 404);
  EXPECT_EQ(call("POST", "/api/entities/ent/connections/sessions/" + id, "{}", "acme.bob").status, 404);
  // The outsider's finalize above must not have touched the session.
  EXPECT_EQ(json("GET", "/api/entities/ent/connections/sessions/" + id)["status"], "pending");
}

TEST_F(ConnectionSessionsEndToEnd, AnOrderBecomesOneTaskOfTheEntity) {
  const std::string path = "/api/entities/ent/connections/oc-on/openclaw/orders";
  // The spaces around the id test trimming, since the trimmed id is what marks a repeated order.
  // The task kind is sent to show that it is ignored.
  const std::string order =
      R"({"orderId":"  A-17 ","taskKind":"coding","requiresHumanApproval":true,"payload":{"k":1}})";
  Json first = json("POST", path, order);
  // A reference into `first`, which therefore has to stay alive and unchanged as long as `task` is
  // used below.
  const Json& task = first["task"];
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["externalSource"], "openclaw");
  EXPECT_EQ(first["externalId"], "A-17");
  EXPECT_EQ(task["title"], "OpenClaw order A-17");
  EXPECT_EQ(task["entity_id"], "ent");
  EXPECT_EQ(task["connection_id"], "oc-on");
  EXPECT_EQ(task["external_id"], "A-17");
  EXPECT_EQ(task["requires_human_approval"], true);
  EXPECT_NE(task.value("task_kind", ""), "coding") << "an order cannot choose how its task is run";
  // Compared as a whole, so any other field of the order that slipped into the metadata, such as
  // taskKind, would fail here.
  EXPECT_EQ(
      task["metadata"],
      Json::parse(R"({"source":"openclaw","orderId":"A-17","connectionId":"oc-on","payload":{"k":1}})"));

  // Uses "id" in place of "orderId" and a different title. Both spellings lead to the same
  // external id A-17, and the title does not make it a new order.
  Json again = json("POST", path, R"({"id":"A-17","title":"something else"})");
  EXPECT_EQ(again["task"]["id"], task["id"]);

  // An order cannot waive the approval the creator would ask for.
  Json waived = json("POST", path, R"({"orderId":"B-1","requiresHumanApproval":false})");
  Json plain = json("POST", path, R"({"orderId":"B-2"})");
  // Compared with an order that says nothing about approval instead of with a fixed value, so the
  // test holds whatever the default for the creator is.
  EXPECT_EQ(waived["task"]["requires_human_approval"], plain["task"]["requires_human_approval"]);
}

TEST_F(ConnectionSessionsEndToEnd, OrdersAreRefusedOverAnyOtherConnection) {
  struct Case {
    std::string path;
    std::string body;
    std::string as;
    int status;
  };
  // The kind must match exactly, while the provider may be in any case. A connection of another
  // entity is missing even if the caller can see it elsewhere. A blank orderId gives 400 although
  // "id" is filled in, so there is no fallback from a blank value. A number instead of a string
  // gives 422.
  const std::vector<Case> cases = {
      {"/api/entities/ent/connections/oc-off/openclaw/orders", R"({"orderId":"x"})", "", 409},
      {"/api/entities/ent/connections/oc-kind/openclaw/orders", R"({"orderId":"x"})", "", 400},
      {"/api/entities/ent/connections/oc-ent2/openclaw/orders", R"({"orderId":"x"})", "", 404},
      {"/api/entities/ent/connections/nope/openclaw/orders", R"({"orderId":"x"})", "", 404},
      {"/api/entities/other/connections/oc-other/openclaw/orders", R"({"orderId":"x"})", "", 404},
      {"/api/entities/ent/connections/oc-on/openclaw/orders", R"({"orderId":"x"})", "acme.bob", 404},
      {"/api/entities/ent/connections/oc-on/openclaw/orders", R"({})", "", 400},
      {"/api/entities/ent/connections/oc-on/openclaw/orders", R"({"orderId":"  ","id":"y"})", "", 400},
      {"/api/entities/ent/connections/oc-on/openclaw/orders", R"({"orderId":7})", "", 422},
  };
  for (const auto& c : cases) {
    HttpReply r = call("POST", c.path, c.body, c.as);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " as " << c.as << ": " << r.body;
  }
  HttpReply tasks = call("GET", "/api/tasks");
  // Fatal, because an error body would not contain the word either and the search below would pass
  // for the wrong reason.
  ASSERT_EQ(tasks.status, 200);
  // Tasks made from orders carry "openclaw" as the source in their metadata, so this search would
  // find one whatever its title.
  EXPECT_EQ(tasks.body.find("openclaw"), std::string::npos) << "no refused order made a task";
}

TEST_F(ConnectionSessionsEndToEnd, AnOrderOverAConnectionWithASecretMustCarryIt) {
  // The seeded connections have no secret, so one is made through a session, the way a secret gets
  // into the keychain.
  Json session = json("POST", "/api/entities/ent/connections/sessions", R"({"provider":"OpenClaw"})");
  Json link = json("POST", "/api/entities/ent/connections/sessions/" + session.value("id", ""),
                   R"({"secretValue":"oc-shared-secret-77"})");
  const std::string path = "/api/entities/ent/connections/" + link.value("id", "") + "/openclaw/orders";
  const std::string order = R"({"orderId":"S-1"})";
  EXPECT_EQ(call("POST", path, order).status, 403);
  // Differs from the stored secret in its last digit, so a comparison of the length or the
  // beginning alone would let it pass.
  EXPECT_EQ(call("POST", path, order, "", {{"X-OpenClaw-Secret", "oc-shared-secret-78"}}).status, 403);
  // The same order id as in the two refused posts: being turned away must not use it up.
  Json accepted = json("POST", path, order, "", {{"X-OpenClaw-Secret", "oc-shared-secret-77"}});
  EXPECT_EQ(accepted["externalId"], "S-1");
}

TEST_F(ConnectionSessionsEndToEnd, AnOrderForTheCallersPersonalSpaceCarriesTheCaller) {
  // The caller's name matches the personal user id of "home", and the connection is "limited"
  // rather than connected, so this also covers the second status that accepts orders.
  Json made = json("POST", "/api/entities/home/connections/oc-home/openclaw/orders", R"({"orderId":"P-1"})",
                   "default.alice");
  EXPECT_EQ(made["task"]["entity_id"], "home");
  // bob is in the same workspace as alice and is still answered 404, so a personal space is closed
  // to everyone but its person and not just to other workspaces.
  EXPECT_EQ(call("POST", "/api/entities/home/connections/oc-home/openclaw/orders", R"({"orderId":"P-2"})",
                 "default.bob")
                .status,
            404);
}

}  // namespace connection_sessions_e2e_test
}  // namespace qv::gateway
