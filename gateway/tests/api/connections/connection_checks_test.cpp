// The connection test and verification routes in-process, with scripted checks in place of the
// outside services: which check each connection gets, how an outcome is recorded, that no lock of
// the connection list is held while a check runs (the check itself changes and deletes connections),
// and the verification token the gateway issues, the only one a domain is ever checked against.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/connections/connection_checks_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"

namespace qv::gateway {
namespace {

using test::body_json;
using test::call;
using test::operator_caller;

Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// Every connection belongs to the entity "ent", and its label is "Link" and its id, which the feed
// titles below repeat.
EntityConnection connection(std::string id, std::string kind, std::string provider, std::string status,
                            Json config = Json::object()) {
  EntityConnection c;
  c.id = std::move(id);
  c.entity_id = "ent";
  c.kind = std::move(kind);
  c.provider = std::move(provider);
  c.label = "Link " + c.id;
  c.status = std::move(status);
  c.config = std::move(config);
  c.created_at = "2026-01-01T00:00:00+00:00";
  c.updated_at = c.created_at;
  return c;
}

struct Calls {
  std::vector<std::string> x, sendgrid, domain;
};

class ConnectionChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_shared<ControlState>();
    world_->entities.write([](std::vector<Entity>& v) {
      // Two owners, so that the tests can ask for a connection under the wrong entity and as the
      // wrong account.
      v = {entity("ent", "default"), entity("other", "acme")};
    });
    world_->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) {
      // The domain connection must stay first, since later tests change it as v[0]. "caps" and
      // "Dom" differ from a known status and a known kind only in their capitals, which shows that
      // both are compared exactly.
      v = {connection("dom", "domain", "web", "verification_required",
                      Json{{"domain", "Example.com"}, {"verification_token", "tok-1"}}),
           connection("mail", "email_account", "anything", "connected"),
           connection("x", "social_account", "X", "connected"),
           connection("masto", "social_account", "mastodon", "connected"),
           connection("caps", "api_service", "acme", "Connected"),
           connection("Dom", "Domain", "web", "limited")};
      v[0].verification_token = "tok-1";  // issued by an earlier verification request
    });
    // A secret is found by the connection's id at the end of its key. Only "mail" and "x" have
    // one, as the other checks here use none.
    keychain_->set("quorvessan-world", "entity.connection.mail", "SG.key");
    keychain_->set("quorvessan-world", "entity.connection.x", "x-bearer");
    state_.control_state = world_;

    api::ConnectionCheckers checkers;
    // The checks are coroutines that reach the fixture through the captured pointer, so the
    // fixture and the stored function must both live until a running check has ended.
    checkers.x_bearer = [this](std::optional<std::string> token,
                               Json) -> boost::asio::awaitable<Result<std::string>> {
      calls_.x.push_back(token.value_or("<none>"));
      // Runs before the outcome is given, so the list changes while the route is still waiting for
      // its check.
      during_check();
      if (x_fails_with) co_return fail(*x_fails_with);
      co_return std::string("twitter_bearer_ok");
    };
    checkers.sendgrid_key =
        [this](std::optional<std::string> key) -> boost::asio::awaitable<Result<std::string>> {
      calls_.sendgrid.push_back(key.value_or("<none>"));
      during_check();
      if (!key) co_return fail("missing SendGrid API key in connection secret");
      co_return std::string("sendgrid_key_ok");
    };
    checkers.domain_ownership = [this](std::string domain,
                                       std::string token) -> boost::asio::awaitable<Status> {
      calls_.domain.push_back(domain + "|" + token);
      during_check();
      // served_token plays the text that the domain's page holds. A check passes only when the
      // route asks for exactly that text.
      if (token != served_token)
        co_return fail(
            "Token not found at https://example.com/.well-known/quorvessan-world-verification.txt (and http "
            "fallback). Place the token in that file.");
      co_return Status{};
    };
    api::ApiRouter api(router_);
    api::register_connection_checks_routes(
        api, state_, std::move(checkers),
        api::ConnectionKeyring{std::make_shared<credentials::MemoryKeyringStore>(keychain_)});
  }

  // What a check does while it runs: it must be able to take the connection list's lock.
  void during_check() {
    // The list is rewritten in every check, even when neither switch is set, so each test that
    // reaches a check also proves that the lock is free at that moment.
    world_->entity_connections.rewrite_all([&](std::vector<EntityConnection>& v) {
      if (relabel) {
        for (auto& c : v) c.label = "Renamed " + c.id;
      }
      if (remove) std::erase_if(v, [&](const EntityConnection& c) { return c.id == *remove; });
    });
  }

  // Without a body the request has none at all, which is how the test route is called; the verify
  // route is given at least an empty object.
  Response post(const std::string& target, std::optional<std::string> body = std::nullopt,
                AuthContext caller = operator_caller()) {
    return call(router_, caller, "POST", target, std::move(body));
  }
  // Returns a copy, so it stays as it was when the connection changes later. An unknown id gives
  // an empty record instead of a failure.
  EntityConnection stored(const std::string& id) {
    return world_->entity_connections.read([&](const std::vector<EntityConnection>& v) {
      for (const auto& c : v) {
        if (c.id == id) return c;
      }
      return EntityConnection{};
    });
  }
  std::vector<EntityConnectionEvent> events() { return world_->entity_connection_events.copy(); }

  std::shared_ptr<ControlState> world_;
  std::shared_ptr<credentials::MemoryKeyringBackend> keychain_ =
      std::make_shared<credentials::MemoryKeyringBackend>();
  ServerState state_;
  Router router_;
  Calls calls_;
  // While set, the X check fails with this text; otherwise it passes.
  std::optional<std::string> x_fails_with;
  std::string served_token = "tok-1";
  bool relabel = false;
  // The id of a connection that the next check deletes while it runs.
  std::optional<std::string> remove;
};

TEST_F(ConnectionChecksTest, EachKindGetsItsCheckAndTheOutcomeIsRecorded) {
  // The text is the detail of the recorded event and, for a failed check, also the error shown in
  // the answer.
  struct Case {
    std::string id;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"dom", true, "domain_verification_file_ok"},
      {"mail", true, "sendgrid_key_ok"},
      {"x", true, "twitter_bearer_ok"},
      {"masto", true, "connected_state_ok"},
      {"caps", false, "Connection is not connected; complete OAuth or verification first"},
      {"Dom", true, "connected_state_ok"},
  };
  for (const auto& c : cases) {
    // Kept from before the request, because a test whose outcome leaves the status alone must not
    // move the update time either; only the time of the last check is new.
    const EntityConnection before = stored(c.id);
    Response r = post("/api/entities/ent/connections/" + c.id + "/test");
    ASSERT_EQ(r.status, 200) << c.id << ": " << r.body;
    Json answer = body_json(r);
    EXPECT_EQ(answer["status"], before.status) << c.id;
    EXPECT_EQ(answer["updatedAt"], before.updated_at) << c.id;
    ASSERT_TRUE(answer.contains("lastCheckedAt")) << c.id;
    if (c.ok) {
      EXPECT_FALSE(answer.contains("lastError")) << c.id;
    } else {
      EXPECT_EQ(answer["lastError"], c.text) << c.id;
    }
    // events() returns a temporary copy of the list, so the event is copied out of it; a reference
    // to its last element would dangle.
    const EntityConnectionEvent last = events().back();
    EXPECT_EQ(last.connection_id, c.id);
    EXPECT_EQ(last.kind, c.ok ? EntityConnectionEventKind::ConnectionValidated
                              : EntityConnectionEventKind::ConnectionTestFailed);
    EXPECT_EQ(last.detail, c.text) << c.id;
    EXPECT_EQ(last.timestamp, answer["lastCheckedAt"]) << c.id;
  }
  // One call each: "Dom" did not reach the domain check, nor "masto" the X check. Those two were
  // judged by their stored status alone, and "limited" passed as well as "connected".
  EXPECT_EQ(calls_.domain, (std::vector<std::string>{"Example.com|tok-1"}));
  EXPECT_EQ(calls_.sendgrid, (std::vector<std::string>{"SG.key"}));
  EXPECT_EQ(calls_.x, (std::vector<std::string>{"x-bearer"}));
  const std::vector<OperatorFeedEvent> feed = world_->operator_feed.unlocked();
  ASSERT_EQ(feed.size(), cases.size());
  // Each test adds one entry to the feed in the order of the cases, so index 4 is "caps", the one
  // that failed.
  EXPECT_EQ(feed[0].title, "Connection OK \u00b7 Link dom");
  EXPECT_EQ(feed[4].title, "Connection check failed \u00b7 Link caps");
  EXPECT_EQ(feed[4].kind, OperatorFeedKind::ConnectionCheckFailed);
}

TEST_F(ConnectionChecksTest, RefusedCredentialsNeedReauthUntilATestPassesAgain) {
  // The 401 in the check's error turns the status into reauth_required, and the caller sees a
  // fixed sentence in place of the raw text. The next test that passes sets the status back and
  // clears the error.
  x_fails_with = "twitter api 401 Unauthorized: {}";
  Json failed = body_json(post("/api/entities/ent/connections/x/test"));
  EXPECT_EQ(failed["status"], "reauth_required");
  EXPECT_EQ(failed["lastError"],
            "Authentication failed — reconnect or rotate credentials (reauth required).");
  x_fails_with.reset();
  Json passed = body_json(post("/api/entities/ent/connections/x/test"));
  EXPECT_EQ(passed["status"], "connected");
  EXPECT_FALSE(passed.contains("lastError"));
}

TEST_F(ConnectionChecksTest, NoLockIsHeldWhileACheckRunsAndOthersChangesRemain) {
  relabel = true;
  Json answer = body_json(post("/api/entities/ent/connections/mail/test"));
  // The label was changed during the check, so the outcome must be written to the connection as it
  // stands afterwards. Saving a copy taken before the check would bring the old label back.
  EXPECT_EQ(answer["label"], "Renamed mail");
  EXPECT_EQ(world_->operator_feed.unlocked().back().title, "Connection OK \u00b7 Renamed mail");

  relabel = false;
  remove = "mail";
  const size_t before = events().size();
  // The connection existed when the request came in, but there is nothing left to record the
  // outcome on.
  EXPECT_EQ(post("/api/entities/ent/connections/mail/test").status, 404);
  EXPECT_EQ(events().size(), before) << "a connection deleted while its check ran leaves no event";
}

TEST_F(ConnectionChecksTest, MissingAndForeignConnectionsAre404) {
  EXPECT_EQ(post("/api/entities/ent/connections/nope/test").status, 404);
  // "dom" exists, but under "ent", so the path must name the right entity as well as the right id.
  EXPECT_EQ(post("/api/entities/other/connections/dom/test").status, 404);
  // Another account gets the same 404 as for an unknown id, so the answer does not tell it that
  // the connection exists.
  EXPECT_EQ(post("/api/entities/ent/connections/dom/test", std::nullopt, test::account_in("acme")).status,
            404);
  EXPECT_EQ(post("/api/entities/ent/connections/dom/verify", "{}", test::account_in("acme")).status, 404);
  EXPECT_TRUE(events().empty());
}

TEST_F(ConnectionChecksTest, VerificationWithoutATokenIssuesOneThenVerifiesIt) {
  world_->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) {
    v[0].config = Json{{"domain", "example.com"}};
    // Both places are cleared, the config's copy and the field that holds the issued token, so the
    // gateway has to make a new one.
    v[0].verification_token.reset();
  });
  Json issued = body_json(post("/api/entities/ent/connections/dom/verify", "{}"));
  const std::string token = issued["config"].value("verification_token", "");
  // Each hex digit holds 4 bits, so 128 bits take 32 digits.
  EXPECT_EQ(token.size(), 32u) << "128 random bits in hex";
  EXPECT_EQ(issued["verificationToken"], token);
  EXPECT_EQ(stored("dom").verification_token, token);
  EXPECT_EQ(issued["status"], "verification_required");
  EXPECT_NE(
      issued.value("lastError", "").find("https://example.com/.well-known/quorvessan-world-verification.txt"),
      std::string::npos);
  // Issuing is a step of its own: the domain is not checked until the owner has had a chance to
  // place the token.
  EXPECT_TRUE(calls_.domain.empty());
  EXPECT_EQ(events().back().kind, EntityConnectionEventKind::VerificationRequested);

  // Asking again keeps the issued token rather than making another.
  EXPECT_EQ(body_json(post("/api/entities/ent/connections/dom/verify", "{}"))["config"]["verification_token"],
            token);

  // Up to here the page still held the old text, so no check could pass; now it serves the issued
  // token.
  served_token = token;
  Json verified = body_json(post("/api/entities/ent/connections/dom/verify", R"({})"));
  EXPECT_EQ(verified["status"], "connected");
  EXPECT_FALSE(verified.contains("lastError"));
  EXPECT_EQ(verified["lastCheckedAt"], verified["updatedAt"]);
  const Json& note = verified["config"]["verification"];
  // The request named no method, so the note holds the default one.
  EXPECT_EQ(note["verification_method"], "manual_dns");
  EXPECT_EQ(note["verification_token"], token);
  EXPECT_EQ(note["status"], "verified");
  EXPECT_EQ(events().back().kind, EntityConnectionEventKind::VerificationSucceeded);
  EXPECT_EQ(events().back().detail, "verification=domain_http");
  EXPECT_EQ(world_->operator_feed.unlocked().back().title, "Domain verified \u00b7 Link dom");
}

TEST_F(ConnectionChecksTest, AFailedVerificationKeepsTheStatusAndRecordsTheUserText) {
  // Starts from a connected domain to show that a failed verification does not take the status
  // away.
  world_->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) { v[0].status = "connected"; });
  served_token = "tok-of-another-site";
  Json failed =
      body_json(post("/api/entities/ent/connections/dom/verify", R"({"verificationMethod":"txt"})"));
  EXPECT_EQ(failed["status"], "connected");
  EXPECT_EQ(failed["lastError"], "Resource not found — check domain, token path, or provider configuration.");
  // Unlike a failed test, a failed verification sets no time of the last check, and no
  // verification note is added to the config.
  EXPECT_FALSE(failed.contains("lastCheckedAt"));
  EXPECT_FALSE(failed["config"].contains("verification"));
  EXPECT_EQ(events().back().kind, EntityConnectionEventKind::ConnectionTestFailed);
  EXPECT_EQ(world_->operator_feed.unlocked().back().title, "Domain verification failed \u00b7 Link dom");
}

TEST_F(ConnectionChecksTest, OnlyTheIssuedTokenIsEverChecked) {
  // The page serves the caller's text; the caller names it, in the request or in the config.
  served_token = "Welcome!";
  Response brought = post("/api/entities/ent/connections/dom/verify", R"({"token":"Welcome!"})");
  EXPECT_EQ(brought.status, 400);
  EXPECT_NE(brought.body.find("issued by the gateway"), std::string::npos) << brought.body;
  // Any token in the request is refused, so a match with the issued one makes no difference.
  EXPECT_EQ(post("/api/entities/ent/connections/dom/verify", R"({"token":"tok-1"})").status, 400)
      << "even the issued token is not taken from the request";
  EXPECT_TRUE(calls_.domain.empty());
  EXPECT_EQ(stored("dom").status, "verification_required");

  // Now the caller's text stands only in the config, with no issued token beside it. The config's
  // copy does not count as issued, so the test fails without asking the domain.
  world_->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) {
    v[0].config = Json{{"domain", "example.com"}, {"verification_token", "Welcome!"}};
    v[0].verification_token.reset();
  });
  Json tested = body_json(post("/api/entities/ent/connections/dom/test"));
  EXPECT_EQ(
      tested["lastError"],
      "No verification token has been issued yet: ask for verification first, then place the issued token");
  EXPECT_TRUE(calls_.domain.empty());

  Json issued = body_json(post("/api/entities/ent/connections/dom/verify", "{}"));
  const std::string token = issued.value("verificationToken", "");
  EXPECT_EQ(token.size(), 32u);
  // Issuing overwrites the copy in the config, so the caller reads there the token that has to be
  // placed.
  EXPECT_EQ(issued["config"]["verification_token"], token)
      << "the config shows the issued token, not the caller's";
  EXPECT_EQ(issued["status"], "verification_required");
  EXPECT_TRUE(calls_.domain.empty());

  // Writing the caller's text into the config again changes nothing: the check asks for the issued token.
  world_->entity_connections.rewrite_all(
      [](std::vector<EntityConnection>& v) { v[0].config["verification_token"] = "Welcome!"; });
  Json failed = body_json(post("/api/entities/ent/connections/dom/verify", "{}"));
  EXPECT_EQ(failed["status"], "verification_required");
  // The answer shows the issued token again, although the config was changed just before.
  EXPECT_EQ(failed["config"]["verification_token"], token);
  // The answer does not matter here; the request is made so that the test route's check is
  // recorded too.
  body_json(post("/api/entities/ent/connections/dom/test"));
  // One call from the verification and one from the test, both with the issued token, even though
  // the page would have matched the caller's text.
  EXPECT_EQ(calls_.domain, (std::vector<std::string>{"example.com|" + token, "example.com|" + token}));
}

TEST_F(ConnectionChecksTest, OnlyDomainsAreVerified) {
  Json answer = body_json(post("/api/entities/ent/connections/mail/verify", "{}"));
  // The mail connection is stored as connected, yet the answer says that verification is required.
  // No event is recorded for it.
  EXPECT_EQ(answer["status"], "verification_required");
  EXPECT_EQ(answer["lastError"], "Verification is currently supported for domain connections only");
  EXPECT_TRUE(events().empty());

  world_->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) {
    // The domain key is there but null, which must count as having no domain.
    v[0].config = Json{{"domain", nullptr}};
  });
  EXPECT_EQ(post("/api/entities/ent/connections/dom/verify", "{}").status, 400) << "no domain to check";
  // A token of the wrong type fails while the body is read, hence 422, whereas a token that is a
  // string is understood and then refused with 400.
  EXPECT_EQ(post("/api/entities/ent/connections/dom/verify", R"({"token":5})").status, 422);
  EXPECT_TRUE(calls_.domain.empty());
}

}  // namespace
}  // namespace qv::gateway
