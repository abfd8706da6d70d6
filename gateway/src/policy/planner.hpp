#pragma once
// What the automation of an entity may do: the lane its automation mode stands for, and the
// decisions taken for a task run, for an action over one of its connections, and after a failed
// connection test. Plain values computed from their inputs; nothing is stored and nothing fails.

#include <optional>
#include <string>
#include <string_view>

#include "common/capabilities.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/entity_runtime.hpp"

namespace qv::gateway::planner {

enum class PlannerLane : uint8_t { AnswerOnly, SuggestWork, AutoExecute };

enum class PlannerDecisionKind : uint8_t {
  AnswerOnly,   // answer without acting
  SuggestWork,  // tools allowed; external actions wait for approval
  AutoExecute,  // act under policy
  NeedsApproval,
  Blocked,     // refused, or failed for a reason retrying will not fix
  RetryLater,  // a transient failure
  NeedsReauth,
};

struct PlannerDecision {
  PlannerDecisionKind kind = PlannerDecisionKind::Blocked;
  std::string reason;  // one line for the caller's log

  bool operator==(const PlannerDecision&) const = default;
};

// "manual" -> AnswerOnly, "suggest" -> SuggestWork, "auto_run" -> AutoExecute.
PlannerLane lane_for(AutomationMode mode);
// The lane of the entity's automation mode; AutoExecute when it has no runtime settings.
PlannerLane lane_for(const Entity& entity);
// The lane's name as reasons print it ("AnswerOnly", "SuggestWork", "AutoExecute").
std::string_view lane_text(PlannerLane lane);

// A task run: an interpretation task ("prompt-interpretation", exactly) always suggests work;
// otherwise the lane decides, and the manual lane says whether its tools are off.
PlannerDecision planner_decision_for_run(PlannerLane lane, bool tools_allowed,
                                         std::optional<std::string_view> task_kind);

// An action over one of the entity's connections needing `capability`, under the policy merged
// from `global` and the entity's own. Approval wins whenever the merged policy asks for it; a
// capability outside the merged allow-list is blocked; "send_email" and "publish_post" (exact
// case) need approval outside the AutoExecute lane; anything else executes.
PlannerDecision planner_decision_for_entity_action(PlannerLane lane, std::string_view action,
                                                   const config::GlobalPolicyLayer& global,
                                                   const Entity& entity, CapabilityId capability);

// A failed connection test: credential trouble (reauth, authentication failed, 401, unauthorized,
// 403; any letter case) needs re-authorisation, a time-out is retried later, anything else is
// blocked. The reason is the text as given.
PlannerDecision decision_from_connection_error_message(std::string_view error);

}  // namespace qv::gateway::planner
