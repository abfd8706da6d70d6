// The outcomes of an action over an entity's connection and what each leaves in the world: nothing,
// one refusal event, or the audit pair (with an approval request when the policy or the lane asks).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "gateway/src/entity/entity_actions.hpp"
#include "gateway/src/state/control_state.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

// Snapshot that left() takes of the world's records. The two vectors run in parallel: details[i]
// is the text of connection_events[i], and an event without a detail gives an empty string, so the
// indexes stay aligned.
struct Left {
  size_t action_events = 0;
  std::vector<EntityConnectionEventKind> connection_events;
  std::vector<std::string> details;
  size_t approvals = 0;
};

class EntityActionsTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so records never carry over from one test to the next.
  // world_ is null until here, and the single entity "e1" is the one that run() names by default
  // and that its connection belongs to.
  void SetUp() override {
    world_ = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world_->entities.write([](std::vector<Entity>& v) {
      Entity e;
      e.id = "e1";
      e.name = "Acme";
      e.status = "active";
      v.push_back(e);
    });
  }
  // Edits the entity in place inside the world. It takes the front element, which is right only
  // while SetUp's "e1" is the first entity in the list.
  void set_entity(const std::function<void(Entity&)>& change) {
    world_->entities.write([&](std::vector<Entity>& v) { change(v.front()); });
  }
  // Builds the connection from the current kind_, provider_ and config_, so a test must change
  // those fields before calling. The entity_id argument reaches only the input; the connection
  // still belongs to "e1". With secret false the connection has no secret_ref at all, which is a
  // different case from a secret_ref whose value is not found in secrets_.
  PerformEntityActionResult run(std::string action, Json payload = Json::object(), bool secret = true,
                                config::GlobalPolicyLayer global = {}, std::string entity_id = "e1") {
    EntityConnection c;
    c.id = "c1";
    c.entity_id = "e1";
    c.kind = kind_;
    c.provider = provider_;
    c.status = "connected";
    c.config = config_;
    if (secret) c.secret_ref = "keyring://quorvessan-world/entity.connection.c1";
    PerformEntityActionInput in;
    in.entity_id = std::move(entity_id);
    in.action = std::move(action);
    in.channel = kind_;
    in.payload = std::move(payload);
    // The outlets are built anew for each call, while world_ is shared, so several runs in one
    // test add to the same records.
    return qv::test::run_coro(run_with_connection(std::move(in), *world_, services_, global, c, outlets()));
  }
  ActionOutlets outlets() {
    ActionOutlets o;
    o.http = http_;
    o.endpoints.sendgrid_base_url = service_.base_url();
    // The extra path segment would make a request to X distinguishable from one to SendGrid, since
    // one fake server stands in for both.
    o.endpoints.x_api_base_url = service_.base_url() + "/x";
    // Looks the key up when it is asked for, not when the outlets are built, so a test can swap
    // secrets_ between runs. The id is the connection's id, "c1", and an absent entry yields
    // nullopt instead of an empty string.
    o.read_secret = [this](const std::string& id) -> std::optional<std::string> {
      auto it = secrets_.find(id);
      if (it == secrets_.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }
  // Works on copies of the world's lists, so the result stays as it was while later runs add more
  // records.
  Left left() const {
    Left l;
    l.action_events = world_->action_events.copy().size();
    for (const auto& e : world_->entity_connection_events.copy()) {
      l.connection_events.push_back(e.kind);
      l.details.push_back(e.detail.value_or(""));
    }
    l.approvals = world_->approvals.copy().size();
    return l;
  }

  // The fake SendGrid and X: answers `reply_` to everything and records what it was sent.
  qv::test::FakeResponse reply_{202, "application/json", ""};
  // Guards reply_, which the server's handler reads while the test body may replace it. It is
  // declared before service_ so that it is built before the handler can run and is destroyed only
  // after the server is gone.
  std::mutex reply_mutex_;
  qv::test::FakeHttpServer service_{[this](const qv::test::FakeRequest&) {
    std::lock_guard lock(reply_mutex_);
    return reply_;
  }};
  void reply(qv::test::FakeResponse r) {
    std::lock_guard lock(reply_mutex_);
    reply_ = std::move(r);
  }
  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  std::string kind_ = "email_account";
  std::string provider_ = "sendgrid";
  Json config_ = Json{{"from", "ops@acme.test"}, {"to", "Ceo <ceo@acme.test>"}};
  // The padding is deliberate: the e-mail test expects the header "Bearer SG.key-1", so the key
  // has to be trimmed before use.
  std::map<std::string, std::string> secrets_{{"c1", "  SG.key-1  "}};
  qv::test::TempDir vault_;
  // Must follow vault_, because the initialiser reads its path. Members are destroyed in reverse
  // order, so this override ends before the directory object does.
  qv::test::ScopedEnv env_{"QUORVESSAN_WORLD_VAULT_ROOT", vault_.path().string()};
  std::shared_ptr<ControlState> world_;
  WorldServices services_;
};

TEST_F(EntityActionsTest, NothingRecordedForAMissingEntityOrSecret) {
  // The connection and its secret are both present here, so the unknown entity id alone decides
  // the answer.
  EXPECT_EQ(run("send_email", Json::object(), true, {}, "gone").status, "entity_not_found");
  PerformEntityActionResult r = run("publish_post", Json::object(), false);
  EXPECT_EQ(r.status, "missing_secret");
  EXPECT_EQ(r.message, "Connection is missing secret_ref; reconnect required");
  EXPECT_EQ(r.connection_id, "c1");
  // Taken after both refusals, so the zero counts cover the missing entity and the missing secret
  // together.
  const Left l = left();
  EXPECT_EQ(l.action_events, 0u);
  EXPECT_TRUE(l.connection_events.empty());
  // Verifying ownership needs no secret: recorded, and nothing performs it yet.
  EXPECT_EQ(run("verify_ownership", Json::array(), false).status, "not_implemented");
  // Exactly one detail proves that the two earlier refusals added none. The payload was an array,
  // which has no keys, so the list after "payload_keys=" is empty.
  EXPECT_EQ(left().details,
            std::vector<std::string>{"action=verify_ownership provider=sendgrid channel=email_account "
                                     "payload_keys="});
}

TEST_F(EntityActionsTest, PolicyRefusesBeforeAnythingIsAudited) {
  config::GlobalPolicyLayer global;
  // Only internal messages are granted, while send_email needs message.external, as the refusal
  // text below spells out.
  global.allowed_capabilities = {CapabilityId::MessageInternal};
  PerformEntityActionResult r = run("send_email", Json::object(), true, global);
  EXPECT_EQ(r.status, "blocked_by_policy");
  EXPECT_EQ(r.message, "Blocked by execution policy");
  Left l = left();
  EXPECT_EQ(l.action_events, 0u);
  EXPECT_EQ(l.approvals, 0u);
  // The refusal is the sole event: no ActionAttempted comes before it, and neither an action event
  // nor an approval is written.
  EXPECT_EQ(l.connection_events, std::vector{EntityConnectionEventKind::ActionBlockedByPolicy});
  EXPECT_EQ(l.details,
            std::vector<std::string>{
                "action=send_email blocked: capability 'message.external' not in effective allow-list"});

  // An entity narrowing to what the configuration does not grant is left with nothing, not everything.
  set_entity([](Entity& e) {
    // The configuration grants MessageInternal and the entity asks for PublishPublic, so the two
    // lists share nothing. That empty overlap must refuse everything, unlike the empty list of a
    // default policy layer, under which send_email runs in the next test.
    e.execution_policies = ExecutionPolicies{{CapabilityId::PublishPublic}, {}, {}};
  });
  EXPECT_EQ(run("Send_Email", Json::object(), true, global).status, "blocked_by_policy");
}

TEST_F(EntityActionsTest, ApprovalByPolicyOrByLane) {
  config::GlobalPolicyLayer global;
  global.approval_required_capabilities = {CapabilityId::MessageInternal};
  // The keys are given as b, then a. Both the approval's detail and the event's reason below
  // expect that order, so the JSON type has to keep insertion order and not sort.
  PerformEntityActionResult r = run("ping", Json{{"b", 1}, {"a", 2}}, true, global);
  EXPECT_EQ(r.status, "approval_required");
  EXPECT_TRUE(r.requires_approval);
  EXPECT_FALSE(r.ok);
  auto approvals = world_->approvals.copy();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].detail, R"({"b":1,"a":2})");
  EXPECT_EQ(approvals[0].connectionId, "c1");
  auto events = world_->action_events.copy();
  ASSERT_EQ(events.size(), 1u);
  // An action held for approval still gets its action event, with the outcome showing that it was
  // not carried out.
  EXPECT_EQ(events[0].outcome, ActionOutcome::ApprovalRequired);
  EXPECT_EQ(events[0].executionLevel, ExecutionLevel::Coordinate);
  EXPECT_EQ(events[0].target, "entity_connection:c1");
  EXPECT_EQ(events[0].reason, "action=ping provider=sendgrid channel=email_account payload_keys=b,a");

  // Without runtime settings the lane executes: the e-mail is sent.
  EXPECT_EQ(run("send_email").status, "executed");
  // The policy layer is the default one from here on, so the Suggest mode alone turns the same
  // send_email from executed into approval_required.
  set_entity([](Entity& e) { e.entity_runtime = EntityRuntimeConfig{AutomationMode::Suggest, {}, {}, {}}; });
  EXPECT_EQ(run("send_email").status, "approval_required");
  // Action names are compared with their letter case, so this spelling is not held by the Suggest
  // lane as send_email is.
  EXPECT_EQ(run("SEND_EMAIL").status, "not_implemented");  // another action, another capability
  const Left l = left();
  // Four runs happened: ping, send_email twice and SEND_EMAIL. Each left one action event; ping
  // and the second send_email asked for approval; the connection events are four attempts plus one
  // success, which makes five.
  EXPECT_EQ(l.action_events, 4u);
  EXPECT_EQ(l.approvals, 2u);
  EXPECT_EQ(l.connection_events.size(), 5u);  // the sent e-mail's "action_succeeded" too
  EXPECT_EQ(service_.requests().size(), 1u);  // only the allowed e-mail went out
}

TEST_F(EntityActionsTest, AnAllowedEmailGoesToSendGridExactlyAndIsRecordedAsSucceeded) {
  PerformEntityActionResult r = run("send_email", Json{{"subject", "Hello"}, {"body", "Line 1\nLine \"2\""}});
  EXPECT_EQ(r, (PerformEntityActionResult{"executed", "Action executed", "c1", true, false}));
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v3/mail/send");
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer SG.key-1");
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  // Compared as raw text, so the order of the keys counts as well as their values. The configured
  // "to" goes whole into the email field, display name included, and the line break and quotes in
  // the body must arrive JSON-escaped.
  EXPECT_EQ(
      sent[0].body,
      R"({"personalizations":[{"to":[{"email":"Ceo <ceo@acme.test>"}]}],"from":{"email":"ops@acme.test"},)"
      R"("subject":"Hello","content":[{"type":"text/plain","value":"Line 1\nLine \"2\""}]})");
  const Left l = left();
  // The order matters: the attempt is recorded first and the success follows.
  EXPECT_EQ(l.connection_events, (std::vector{EntityConnectionEventKind::ActionAttempted,
                                              EntityConnectionEventKind::ActionSucceeded}));
  ASSERT_EQ(world_->action_events.copy().size(), 1u);
  EXPECT_EQ(world_->action_events.copy()[0].outcome, ActionOutcome::Allowed);

  // A payload that is not an object sends the defaults.
  EXPECT_EQ(run("send_email", Json::array()).status, "executed");
  // Without a usable payload the subject falls back to a fixed text and the body to an empty
  // string, and the mail still goes out.
  EXPECT_EQ(Json::parse(service_.requests().back().body)["subject"], "(no subject)");
  EXPECT_EQ(Json::parse(service_.requests().back().body)["content"][0]["value"], "");
}

TEST_F(EntityActionsTest, AFailedSendIsAnsweredInTheUsersWordsAndNotRecordedAsSucceeded) {
  // One way for a send to fail. An empty secret means that read_secret finds nothing. The cases
  // expected to stop before sending still carry a 202 answer, so a request that slipped through
  // would succeed and fail the test.
  struct Case {
    const char* name;
    std::optional<std::string> secret;
    Json config;
    qv::test::FakeResponse answer;
    std::string message;
  };
  // A copy is needed because the loop below overwrites config_ for each case.
  const Json good = config_;
  const std::vector<Case> cases = {
      {"blank key",
       "   ",
       good,
       {202, "", ""},
       "missing email API secret (store SendGrid key in connection secret)"},
      {"no key stored",
       std::nullopt,
       good,
       {202, "", ""},
       "missing email API secret (store SendGrid key in connection secret)"},
      {"to is a list",
       "k",
       Json{{"from", "a@b"}, {"to", Json::array({"c@d"})}},
       {202, "", ""},
       "config.to required for email send"},
      {"config not an object", "k", Json("x"), {202, "", ""}, "config.from required for email send"},
      {"refused key",
       "k",
       good,
       {401, "application/json", R"({"errors":[]})"},
       "Authentication failed \u2014 reconnect or rotate credentials (reauth required)."},
      {"bad request", "k", good, {400, "text/plain", "bad"}, "sendgrid error 400 Bad Request: bad"},
  };
  for (const auto& c : cases) {
    secrets_.clear();
    if (c.secret) secrets_["c1"] = *c.secret;
    config_ = c.config;
    reply(c.answer);
    // The world outlives each case, so the connection events are cleared to let the check at the
    // end of the loop see this case alone. Action events are left to pile up and are not checked
    // here.
    world_->entity_connection_events.rewrite_all([](auto& v) { v.clear(); });
    PerformEntityActionResult r = run("send_email");
    // run() always sets secret_ref here, so even "no key stored" gets past the missing_secret
    // refusal and fails later, in the send itself.
    EXPECT_EQ(r.status, "send_failed") << c.name;
    // A 401 is replaced by advice to reconnect, while the 400 keeps its status and the body of the
    // answer.
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(left().connection_events, std::vector{EntityConnectionEventKind::ActionAttempted}) << c.name;
  }
}

TEST_F(EntityActionsTest, APostIsRecordedButNotSentAnywhere) {
  // kind_ also feeds the input's channel, so connection and request change together.
  kind_ = "social_account";
  provider_ = "X";
  secrets_ = {{"c1", "x-token"}};
  // A secret is in place, so the answer is about the action itself and not a missing_secret
  // refusal.
  EXPECT_EQ(run("publish_post", Json{{"text", "Launch day"}}).status, "not_implemented");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace qv::gateway
