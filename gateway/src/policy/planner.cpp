/*
 * Turns an automation mode, a merged capability policy or an error text into a decision kind with
 * a one-line reason. A mode first becomes a lane, which the caller passes on to the decision for a
 * run or for an action. The action decision also merges the configured policy with the entity's
 * own on every call, so a policy change counts from the next call. No state is kept between calls,
 * so they can come in any order.
 */
#include "gateway/src/policy/planner.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gateway/src/policy/policy_merge.hpp"

namespace qv::gateway::planner {
namespace {

enum class Verdict { Allowed, ApprovalRequired, Denied };

// Reads an empty allow-list as nothing allowed, so it needs the merged layer: in the raw
// configured one an empty list means no restriction.
Verdict capability_verdict(const config::GlobalPolicyLayer& effective, CapabilityId capability) {
  const auto& allowed = effective.allowed_capabilities;
  const auto& approval = effective.approval_required_capabilities;
  // Denial comes first: a capability that is both withheld and approval-required stays withheld.
  if (std::find(allowed.begin(), allowed.end(), capability) == allowed.end()) return Verdict::Denied;
  if (std::find(approval.begin(), approval.end(), capability) != approval.end())
    return Verdict::ApprovalRequired;
  return Verdict::Allowed;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

PlannerLane lane_for(AutomationMode mode) {
  switch (mode) {
    case AutomationMode::Manual:
      return PlannerLane::AnswerOnly;
    case AutomationMode::Suggest:
      return PlannerLane::SuggestWork;
    case AutomationMode::AutoRun:
      return PlannerLane::AutoExecute;
  }
  return PlannerLane::AutoExecute;
}

PlannerLane lane_for(const Entity& entity) {
  return entity.entity_runtime ? lane_for(entity.entity_runtime->automation_mode) : PlannerLane::AutoExecute;
}

std::string_view lane_text(PlannerLane lane) {
  // Indexed by the enumerator's value, so the names must stay in the order PlannerLane declares
  // them; at() throws for a value past the third.
  static constexpr std::array<std::string_view, 3> names = {"AnswerOnly", "SuggestWork", "AutoExecute"};
  return names.at(static_cast<std::size_t>(lane));
}

PlannerDecision planner_decision_for_run(PlannerLane lane, bool tools_allowed,
                                         std::optional<std::string_view> task_kind) {
  using K = PlannerDecisionKind;
  // Tested before the lane, so even the manual lane gets SuggestWork for this kind of task.
  if (task_kind && *task_kind == "prompt-interpretation")
    return {K::SuggestWork, "interpretation lane: structured brief"};
  switch (lane) {
    case PlannerLane::SuggestWork:
      return {K::SuggestWork, "automation_mode=suggest: tools allowed; external actions need approval"};
    case PlannerLane::AutoExecute:
      return {K::AutoExecute, "automation_mode=auto_run: tools and policy-gated execution"};
    case PlannerLane::AnswerOnly:
      break;
  }
  // tools_allowed changes only the reason, never the kind: the manual lane answers AnswerOnly
  // either way.
  return {K::AnswerOnly, tools_allowed ? "automation_mode=manual" : "automation_mode=manual: tools disabled"};
}

PlannerDecision planner_decision_for_entity_action(PlannerLane lane, std::string_view action,
                                                   const config::GlobalPolicyLayer& global,
                                                   const Entity& entity, CapabilityId capability) {
  using K = PlannerDecisionKind;
  const auto effective = policy::merge_global_and_entity(global, entity.execution_policies);
  const Verdict verdict = capability_verdict(effective, capability);
  const bool external = action == "publish_post" || action == "send_email";
  // Shared by the policy's demand for approval and the lane's, so both give the same reason text.
  const auto needs_approval = [&] {
    return PlannerDecision{K::NeedsApproval,
                           fmt::format("lane={} action={} approval required", lane_text(lane), action)};
  };
  if (verdict == Verdict::ApprovalRequired) return needs_approval();
  if (verdict == Verdict::Denied) return {K::Blocked, "capability denied by merged policy"};
  // Reached only with an allowed capability that needs no approval. With "send_email", SuggestWork
  // gives NeedsApproval while AutoExecute falls through to execution; for other actions the lane
  // shows only in the reason.
  if (external && lane != PlannerLane::AutoExecute) return needs_approval();
  return {K::AutoExecute, fmt::format("lane={} action={} execute under policy", lane_text(lane), action)};
}

PlannerDecision decision_from_connection_error_message(std::string_view error) {
  using K = PlannerDecisionKind;
  const std::string lower = ascii_lower(error);
  // The needles must be lower case, as they are sought in the lowered text. Credentials are tried
  // before time-outs, so "401 after timeout" gives NeedsReauth, not RetryLater.
  if (contains_any(lower, {"reauth", "authentication failed", "401", "unauthorized", "403"})) {
    return {K::NeedsReauth, std::string(error)};
  }
  if (contains_any(lower, {"timeout", "timed out"})) return {K::RetryLater, std::string(error)};
  return {K::Blocked, std::string(error)};
}

}  // namespace qv::gateway::planner
