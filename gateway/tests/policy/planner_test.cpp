// The planner's decisions for task runs, entity actions and failed connection tests.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/policy/planner.hpp"

namespace qv::gateway::planner {
namespace {

using C = CapabilityId;
using K = PlannerDecisionKind;
using Lane = PlannerLane;

// Checks the planner step by step: an entity's automation mode gives a lane, the lane together
// with the run's or action's details gives a decision, and the text of a failed connection test
// gives a decision on its own. The lane is passed in by hand in the later tests, so a fault in
// lane_for shows up only in the first. Expected decisions spell out the reason as well as the
// kind, so rewording a reason in the planner means updating these tables.
TEST(Planner, LaneOfAnEntity) {
  Entity entity;
  EXPECT_EQ(lane_for(entity), Lane::AutoExecute) << "no runtime settings";
  const std::vector<std::pair<AutomationMode, Lane>> modes = {{AutomationMode::Manual, Lane::AnswerOnly},
                                                              {AutomationMode::Suggest, Lane::SuggestWork},
                                                              {AutomationMode::AutoRun, Lane::AutoExecute}};
  for (const auto& [mode, lane] : modes) {
    // A fresh config each round carries nothing over from the last mode, and it has to be assigned
    // before the mode is set through it. Without any config the lane is AutoExecute, the same as
    // for AutoRun and not the cautious Manual.
    entity.entity_runtime = EntityRuntimeConfig{};
    entity.entity_runtime->automation_mode = mode;
    EXPECT_EQ(lane_for(entity), lane);
  }
}

TEST(Planner, RunDecisions) {
  struct Case {
    Lane lane;
    bool tools;
    std::optional<std::string_view> kind;
    PlannerDecision expected;
  };
  // The prompt-interpretation kind is decided before the lane: AnswerOnly without tools and
  // AutoExecute with tools give the same SuggestWork decision. Otherwise the lane sets the kind of
  // decision. In the AnswerOnly rows the tools flag changes only the reason, and entity-enrichment
  // gets no special treatment.
  const std::vector<Case> cases = {
      {Lane::AnswerOnly,
       false,
       "prompt-interpretation",
       {K::SuggestWork, "interpretation lane: structured brief"}},
      {Lane::AutoExecute,
       true,
       "prompt-interpretation",
       {K::SuggestWork, "interpretation lane: structured brief"}},
      {Lane::SuggestWork,
       true,
       std::nullopt,
       {K::SuggestWork, "automation_mode=suggest: tools allowed; external actions need approval"}},
      {Lane::AutoExecute,
       false,
       "entity-enrichment",
       {K::AutoExecute, "automation_mode=auto_run: tools and policy-gated execution"}},
      {Lane::AnswerOnly, true, std::nullopt, {K::AnswerOnly, "automation_mode=manual"}},
      {Lane::AnswerOnly, false, std::nullopt, {K::AnswerOnly, "automation_mode=manual: tools disabled"}},
      // Only the exact kind picks the interpretation lane.
      {Lane::AnswerOnly,
       false,
       "Prompt-Interpretation",
       {K::AnswerOnly, "automation_mode=manual: tools disabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(lane_text(c.lane)) + " " + std::string(c.kind.value_or("<none>")));
    EXPECT_EQ(planner_decision_for_run(c.lane, c.tools, c.kind), c.expected);
  }
}

// Passing nullopt gives an entity with no policies at all, which is how rows test the
// configuration alone.
Entity entity_with(std::optional<ExecutionPolicies> policies) {
  Entity e;
  e.id = "ent-1";
  e.execution_policies = std::move(policies);
  return e;
}

TEST(Planner, EntityActionDecisions) {
  struct Case {
    std::string name;
    Lane lane;
    std::string action;
    // The braces in the rows list allowed capabilities, execution levels and approval-required
    // capabilities, in that order. An empty allow-list here withholds nothing.
    config::GlobalPolicyLayer global;
    std::optional<ExecutionPolicies> entity;
    C capability;
    PlannerDecision expected;
  };
  // Builds the full reason, for example "lane=SuggestWork action=send_email approval required".
  // The lane name is typed by hand in each row, so the planner's own lane text is checked too.
  const auto approval = [](std::string_view lane, std::string_view action) {
    return PlannerDecision{K::NeedsApproval, "lane=" + std::string(lane) + " action=" + std::string(action) +
                                                 " approval required"};
  };
  const auto execute = [](std::string_view lane, std::string_view action) {
    return PlannerDecision{K::AutoExecute, "lane=" + std::string(lane) + " action=" + std::string(action) +
                                               " execute under policy"};
  };
  // One reason serves all blocked rows and names neither lane nor action, so it does not tell
  // whether the entity or the configuration withheld the capability.
  const PlannerDecision blocked{K::Blocked, "capability denied by merged policy"};
  // The first five rows set no policy, so lane and action name decide: send_email waits in
  // SuggestWork and runs in AutoExecute. The name is matched exactly and the capability does not
  // stand in for it, so Send_Email with MessageExternal still runs. The other rows stay in
  // AutoExecute, where only the merged policy can stop an action. Blocking comes before approval:
  // PublishPublic is approval-required but missing from the allow-list {FsRead}, so it is blocked.
  // Disjoint lists {FsRead} and {HttpFetch} merge to an empty one, which blocks even FsRead.
  const std::vector<Case> cases = {
      {"external action waits in the suggest lane",
       Lane::SuggestWork,
       "send_email",
       {},
       std::nullopt,
       C::MessageExternal,
       approval("SuggestWork", "send_email")},
      {"external action waits in the manual lane",
       Lane::AnswerOnly,
       "publish_post",
       {},
       std::nullopt,
       C::PublishPublic,
       approval("AnswerOnly", "publish_post")},
      {"external action runs in the auto lane",
       Lane::AutoExecute,
       "send_email",
       {},
       std::nullopt,
       C::MessageExternal,
       execute("AutoExecute", "send_email")},
      {"other letter case is not external",
       Lane::SuggestWork,
       "Send_Email",
       {},
       std::nullopt,
       C::MessageExternal,
       execute("SuggestWork", "Send_Email")},
      {"internal action runs in the manual lane",
       Lane::AnswerOnly,
       "sync_inbox",
       {},
       std::nullopt,
       C::FsRead,
       execute("AnswerOnly", "sync_inbox")},
      {"entity narrows the configured allow-list",
       Lane::AutoExecute,
       "fetch_page",
       {{C::FsRead, C::HttpFetch}, {}, {}},
       ExecutionPolicies{{C::FsRead}, {}, {}},
       C::HttpFetch,
       blocked},
      {"disjoint allow-lists block everything",
       Lane::AutoExecute,
       "read_notes",
       {{C::FsRead}, {}, {}},
       ExecutionPolicies{{C::HttpFetch}, {}, {}},
       C::FsRead,
       blocked},
      {"entity cannot allow what the configuration withholds",
       Lane::AutoExecute,
       "fetch_page",
       {{C::FsRead}, {}, {}},
       ExecutionPolicies{{C::FsRead, C::HttpFetch}, {}, {}},
       C::HttpFetch,
       blocked},
      {"approval asked by the entity alone",
       Lane::AutoExecute,
       "fetch_page",
       {},
       ExecutionPolicies{{}, {}, {C::HttpFetch}},
       C::HttpFetch,
       approval("AutoExecute", "fetch_page")},
      {"approval asked by the configuration",
       Lane::AutoExecute,
       "send_email",
       {{}, {}, {C::MessageExternal}},
       std::nullopt,
       C::MessageExternal,
       approval("AutoExecute", "send_email")},
      {"withheld stays withheld even when approval-required",
       Lane::AutoExecute,
       "post",
       {{C::FsRead}, {}, {C::PublishPublic}},
       std::nullopt,
       C::PublishPublic,
       blocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        planner_decision_for_entity_action(c.lane, c.action, c.global, entity_with(c.entity), c.capability),
        c.expected);
  }
}

TEST(Planner, ConnectionErrorDecisions) {
  // Signs of lost sign-in are looked for first, then timeouts, and anything else is Blocked,
  // including an empty text. "401 after timeout" matches both and must ask for a new sign-in,
  // since a retry would not help. Letter case does not matter, and "order 14012 rejected" matches
  // because 401 sits inside 14012.
  const std::vector<std::pair<std::string, K>> cases = {
      {"HTTP 401 Unauthorized", K::NeedsReauth},
      {"Authentication Failed", K::NeedsReauth},
      {"please REAUTH this account", K::NeedsReauth},
      {"status 403", K::NeedsReauth},
      {"order 14012 rejected", K::NeedsReauth},  // the digits anywhere count
      {"401 after timeout", K::NeedsReauth},
      {"request Timed Out", K::RetryLater},
      {"upstream TIMEOUT", K::RetryLater},
      {"connection refused", K::Blocked},
      {"", K::Blocked},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    const auto decision = decision_from_connection_error_message(text);
    EXPECT_EQ(decision.kind, kind);
    // Matching ignores case, but the reason must keep the original letters, so a lowered copy must
    // not leak into it.
    EXPECT_EQ(decision.reason, text) << "the reason is the text as received";
  }
}

}  // namespace
}  // namespace qv::gateway::planner
