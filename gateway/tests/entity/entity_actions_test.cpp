// The outcomes of an action over an entity's connection and what each leaves in the world: nothing,
// one refusal event, or the audit pair (with an approval request when the policy or the lane asks).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/entity/entity_actions.hpp"
#include "gateway/src/state/control_state.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

struct Left {
  size_t action_events = 0;
  std::vector<EntityConnectionEventKind> connection_events;
  std::vector<std::string> details;
  size_t approvals = 0;
};

class EntityActionsTest : public ::testing::Test {
 protected:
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
  void set_entity(const std::function<void(Entity&)>& change) {
    world_->entities.write([&](std::vector<Entity>& v) { change(v.front()); });
  }
  PerformEntityActionResult run(std::string action, Json payload = Json::object(), bool secret = true,
                                config::GlobalPolicyLayer global = {}, std::string entity_id = "e1") {
    EntityConnection c;
    c.id = "c1";
    c.entity_id = "e1";
    c.kind = "email_account";
    c.provider = "sendgrid";
    c.status = "connected";
    if (secret) c.secret_ref = "entity.connection.c1";
    PerformEntityActionInput in;
    in.entity_id = std::move(entity_id);
    in.action = std::move(action);
    in.channel = "email_account";
    in.payload = std::move(payload);
    return qv::test::run_coro(run_with_connection(std::move(in), *world_, services_, global, c));
  }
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

  qv::test::TempDir vault_;
  qv::test::ScopedEnv env_{"QUORVESSAN_WORLD_VAULT_ROOT", vault_.path().string()};
  std::shared_ptr<ControlState> world_;
  WorldServices services_;
};

TEST_F(EntityActionsTest, NothingRecordedForAMissingEntityOrSecret) {
  EXPECT_EQ(run("send_email", Json::object(), true, {}, "gone").status, "entity_not_found");
  PerformEntityActionResult r = run("publish_post", Json::object(), false);
  EXPECT_EQ(r.status, "missing_secret");
  EXPECT_EQ(r.message, "Connection is missing secret_ref; reconnect required");
  EXPECT_EQ(r.connection_id, "c1");
  const Left l = left();
  EXPECT_EQ(l.action_events, 0u);
  EXPECT_TRUE(l.connection_events.empty());
  // Verifying ownership needs no secret: recorded, and nothing performs it yet.
  EXPECT_EQ(run("verify_ownership", Json::array(), false).status, "not_implemented");
  EXPECT_EQ(left().details, std::vector<std::string>{"action=verify_ownership provider=sendgrid channel=email_account "
                                                     "payload_keys="});
}

TEST_F(EntityActionsTest, PolicyRefusesBeforeAnythingIsAudited) {
  config::GlobalPolicyLayer global;
  global.allowed_capabilities = {CapabilityId::MessageInternal};
  PerformEntityActionResult r = run("send_email", Json::object(), true, global);
  EXPECT_EQ(r.status, "blocked_by_policy");
  EXPECT_EQ(r.message, "Blocked by execution policy");
  Left l = left();
  EXPECT_EQ(l.action_events, 0u);
  EXPECT_EQ(l.approvals, 0u);
  EXPECT_EQ(l.connection_events, std::vector{EntityConnectionEventKind::ActionBlockedByPolicy});
  EXPECT_EQ(l.details,
            std::vector<std::string>{"action=send_email blocked: capability 'message.external' not in effective allow-list"});

  // An entity narrowing to what the configuration does not grant is left with nothing, not everything.
  set_entity([](Entity& e) { e.execution_policies = ExecutionPolicies{{CapabilityId::PublishPublic}, {}, {}}; });
  EXPECT_EQ(run("Send_Email", Json::object(), true, global).status, "blocked_by_policy");
}

TEST_F(EntityActionsTest, ApprovalByPolicyOrByLane) {
  config::GlobalPolicyLayer global;
  global.approval_required_capabilities = {CapabilityId::MessageInternal};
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
  EXPECT_EQ(events[0].outcome, ActionOutcome::ApprovalRequired);
  EXPECT_EQ(events[0].executionLevel, ExecutionLevel::Coordinate);
  EXPECT_EQ(events[0].target, "entity_connection:c1");
  EXPECT_EQ(events[0].reason, "action=ping provider=sendgrid channel=email_account payload_keys=b,a");

  // Without runtime settings the lane executes: the e-mail is allowed (and not sent: no adapter).
  EXPECT_EQ(run("send_email").status, "not_implemented");
  set_entity([](Entity& e) { e.entity_runtime = EntityRuntimeConfig{AutomationMode::Suggest, {}, {}, {}}; });
  EXPECT_EQ(run("send_email").status, "approval_required");
  EXPECT_EQ(run("SEND_EMAIL").status, "not_implemented");  // another action, another capability
  const Left l = left();
  EXPECT_EQ(l.action_events, 4u);
  EXPECT_EQ(l.approvals, 2u);
  EXPECT_EQ(l.connection_events.size(), 4u);
}

}  // namespace
}  // namespace qv::gateway
