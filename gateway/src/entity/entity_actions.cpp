/*
 * Takes a requested action through four stages in a fixed order: choosing a connection, judging
 * policy, recording the attempt, then queueing an approval or sending. The choice is separate, so
 * run_with_connection starts from a connection copy and does not search again. Its verdict is
 * computed inside one read of the entities and carried out as plain flags, since the stages after
 * it await. Early refusals return before the audit records are written; from there on, each path
 * ends in a status text that both outcome and action_recorded interpret, so a new status must be
 * weighed in both.
 */
#include "gateway/src/entity/entity_actions.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/policy/planner.hpp"
#include "gateway/src/policy/policy_merge.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_connection_event.hpp"
#include "gateway/src/world/action_appender.hpp"
#include "gateway/src/world/world_counters.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

namespace {

// Derives both flags from the status text, so they cannot disagree with it: "executed" gives ok,
// "approval_required" gives requires_approval, and any other status leaves both false.
PerformEntityActionResult outcome(std::string status, std::string message,
                                  const EntityConnection& connection) {
  // The flags are set before the status is moved into the result; comparing after the move would
  // read an emptied string.
  PerformEntityActionResult r;
  r.ok = status == "executed";
  r.requires_approval = status == "approval_required";
  r.status = std::move(status);
  r.message = std::move(message);
  r.connection_id = connection.id;
  return r;
}

// Matching is exact, so "Send_Email" is not an external message here. Unknown actions fall to
// MessageInternal rather than being refused at this point; they still have to pass the allow-list
// under that capability, as "verify_ownership" does.
CapabilityId action_capability(std::string_view action) {
  if (action == "send_email") return CapabilityId::MessageExternal;
  if (action == "publish_post") return CapabilityId::PublishPublic;
  return CapabilityId::MessageInternal;
}

// The summary names the payload's keys, never its values.
std::string action_summary(const PerformEntityActionInput& input, const EntityConnection& connection) {
  // A payload that is an array, a text or a number has no keys, and the list stays empty.
  std::vector<std::string> keys;
  if (input.payload.is_object()) {
    for (auto it = input.payload.begin(); it != input.payload.end(); ++it) keys.push_back(it.key());
  }
  return detail_action_attempted(input.action, connection.provider, input.channel, keys);
}

// Gives each event its own id and time, so the attempt and the success of one action are two
// separate entries tied by the same connection and entity ids.
EntityConnectionEvent connection_event(const PerformEntityActionInput& input,
                                       const EntityConnection& connection, EntityConnectionEventKind kind,
                                       std::string detail) {
  EntityConnectionEvent e;
  e.id = new_uuid();
  e.timestamp = now_rfc3339(*system_clock());
  e.entity_id = input.entity_id;
  e.connection_id = connection.id;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// The secret read off the request's thread; none when it cannot be read.
asio::awaitable<std::optional<std::string>> read_connection_secret(const ActionOutlets& outlets,
                                                                   std::string connection_id) {
  // The references in this coroutine and in send_through_adapter stay valid because
  // run_with_connection awaits them while its own frame holds the connection and the outlets.
  if (!outlets.read_secret) co_return std::nullopt;
  // The work owns a copy of the reader and the id, so nothing it uses on the pool's thread depends
  // on this frame's references.
  auto reader = outlets.read_secret;
  auto work = [reader, id = std::move(connection_id)]() -> Result<std::optional<std::string>> {
    return reader(id);
  };
  auto read = co_await run_blocking_or_inline(outlets.pool, std::move(work));
  // A failed read and a secret that is not stored both come back as none. The e-mail adapter turns
  // that into its missing-secret failure, so the caller sees "send_failed" and not
  // "missing_secret", which stands for a connection without a secret_ref.
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

// Carries out an allowed action where an adapter exists; none when there is none.
asio::awaitable<std::optional<Status>> send_through_adapter(const PerformEntityActionInput& input,
                                                            const EntityConnection& connection,
                                                            const ActionOutlets& outlets) {
  // E-mail is the one action with an adapter; posts and the rest are recorded and answered as not
  // implemented.
  if (input.action != "send_email" || connection.kind != "email_account") co_return std::nullopt;
  // The result has two layers: an empty optional means no adapter took the action, while a failed
  // Status inside it means one did and could not send. The caller answers "not_implemented" for
  // the first and "send_failed" for the second.
  std::optional<std::string> secret = co_await read_connection_secret(outlets, connection.id);
  if (!outlets.http) co_return Status(fail("no outgoing HTTP client"));
  Status sent = co_await entity_adapters::send_email_via_adapter(*outlets.http, outlets.endpoints, connection,
                                                                 input.payload, std::move(secret));
  co_return sent;
}

}  // namespace

// Returns a copy because the vector may be looked at only inside the read callback. With several
// matches the stored order decides: of a "limited" connection followed by a "connected" one for
// the same provider, the "limited" one is taken.
std::optional<EntityConnection> choose_action_connection(const ControlState& world,
                                                         const std::string& entity_id,
                                                         const std::string& channel) {
  // Lower-cased once outside the loop; the provider is lowered per entry, so "SendGrid" finds
  // "sendgrid". The status gets no such treatment, and "Connected" would not match.
  const std::string wanted = ascii_lower(channel);
  return world.entity_connections.read(
      [&](const std::vector<EntityConnection>& all) -> std::optional<EntityConnection> {
        for (const auto& c : all) {
          if (c.entity_id == entity_id && ascii_lower(c.provider) == wanted &&
              (c.status == "connected" || c.status == "limited")) {
            return c;
          }
        }
        return std::nullopt;
      });
}

// Leaves connection_id empty and both flags false, as there is no connection to name.
PerformEntityActionResult connection_not_found(const std::string& channel) {
  PerformEntityActionResult r;
  r.status = "connection_not_found";
  r.message = fmt::format("No connected '{}' integration for this entity", channel);
  return r;
}

// Lists the statuses that return before the first append. "blocked_by_policy" is absent from the
// list because a refusal by policy does leave a connection event. A new early return that writes
// nothing belongs here too.
bool action_recorded(const PerformEntityActionResult& result) {
  return result.status != "connection_not_found" && result.status != "entity_not_found" &&
         result.status != "missing_secret";
}

// The input, connection and outlets are taken by value so that they live in the coroutine's frame
// across every suspension. The world, services and global policy are references and must outlive
// the awaited call.
asio::awaitable<PerformEntityActionResult> run_with_connection(
    PerformEntityActionInput input, ControlState& world, const WorldServices& services,
    const config::GlobalPolicyLayer& global, EntityConnection connection, ActionOutlets outlets) {
  const CapabilityId capability = action_capability(input.action);
  struct Verdict {
    bool found = false;
    bool allowed = false;
    bool needs_approval = false;
  };
  // The callback returns flags instead of the entity, so no reference into the entities is held
  // once the read ends. All three start false, and an entity that is not found keeps them so.
  const Verdict verdict = world.entities.read([&](const std::vector<Entity>& entities) {
    Verdict v;
    auto it = std::find_if(entities.begin(), entities.end(),
                           [&](const Entity& e) { return e.id == input.entity_id; });
    if (it == entities.end()) return v;
    v.found = true;
    const planner::PlannerLane lane = planner::lane_for(*it);
    // The planner's decision feeds the debug log alone; the verdict comes from the lane and the
    // merged policy below.
    const auto decision =
        planner::planner_decision_for_entity_action(lane, input.action, global, *it, capability);
    state_log()->debug("perform_entity_action: planner detail={}", decision.reason);
    const auto effective = policy::merge_global_and_entity(global, it->execution_policies);
    // The merged allow-list is complete: an empty one admits nothing (an entity narrowing to
    // capabilities the configuration does not grant must not end up allowed everything).
    const auto& allowed = effective.allowed_capabilities;
    v.allowed = std::find(allowed.begin(), allowed.end(), capability) != allowed.end();
    const auto& approval = effective.approval_required_capabilities;
    const bool external = input.action == "send_email" || input.action == "publish_post";
    // Either reason is enough. An e-mail in a lane other than AutoExecute waits for approval even
    // when MessageExternal is not on the approval list; in AutoExecute the list alone decides. An
    // internal action is never held back by its lane.
    v.needs_approval = std::find(approval.begin(), approval.end(), capability) != approval.end() ||
                       (external && lane != planner::PlannerLane::AutoExecute);
    return v;
  });
  if (!verdict.found) co_return outcome("entity_not_found", "Entity not found", connection);
  if (!verdict.allowed) {
    const std::string reason =
        fmt::format("capability '{}' not in effective allow-list", json::to_wire(capability));
    append_entity_connection_event(
        world, connection_event(input, connection, EntityConnectionEventKind::ActionBlockedByPolicy,
                                detail_action_blocked(input.action, reason)));
    co_return outcome("blocked_by_policy", "Blocked by execution policy", connection);
  }
  // Checked after policy, so a blocked action is reported as blocked even when its secret is
  // missing too. "verify_ownership" may go on without a secret_ref.
  if (!connection.secret_ref && input.action != "verify_ownership") {
    co_return outcome("missing_secret", "Connection is missing secret_ref; reconnect required", connection);
  }

  const std::string summary = action_summary(input, connection);
  // Both audit records are written before the approval is queued or anything is sent, so an
  // attempt is on record even if the send fails or never returns.
  ActionEvent event;
  event.id = new_uuid();
  event.timestamp = now_rfc3339(*system_clock());
  event.scopeType = ScopeType::Entity;
  event.scopeId = input.entity_id;
  event.entityId = input.entity_id;
  event.taskId = input.task_id;
  event.agentId = input.agent_id;
  event.capability = capability;
  event.executionLevel = verdict.needs_approval ? ExecutionLevel::Coordinate : ExecutionLevel::Draft;
  event.target = fmt::format("entity_connection:{}", connection.id);
  event.outcome = verdict.needs_approval ? ActionOutcome::ApprovalRequired : ActionOutcome::Allowed;
  // Copied, not moved: the same summary goes into the attempted event and, after a send, into the
  // succeeded one.
  event.reason = summary;
  co_await append_action_event(world, services, std::move(event));
  append_entity_connection_event(
      world, connection_event(input, connection, EntityConnectionEventKind::ActionAttempted, summary));

  if (verdict.needs_approval) {
    // Nothing is sent on this path. The request keeps the action, connection and payload text,
    // while the caller is told at once that approval is pending.
    ApprovalRequest request;
    request.id = new_uuid();
    request.createdAt = now_rfc3339(*system_clock());
    request.updatedAt = request.createdAt;
    request.entityId = input.entity_id;
    request.connectionId = connection.id;
    request.taskId = input.task_id;
    request.action = input.action;
    request.status = ApprovalStatus::Pending;
    // Strict dumping throws on text that is not valid UTF-8. The placeholder keeps such a payload
    // from ending the coroutine with an exception after the attempt was already recorded.
    try {
      request.detail = input.payload.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
      request.detail = "(payload)";
    }
    request.createdBy = input.agent_id;
    co_await enqueue_approval_request(world, services, std::move(request));
    co_return outcome("approval_required", "Action requires approval by policy", connection);
  }
  std::optional<Status> sent = co_await send_through_adapter(input, connection, outlets);
  // The first test asks whether an adapter ran, the second whether its Status is a success; the
  // order matters because an empty optional must not be dereferenced.
  if (sent && *sent) {
    append_entity_connection_event(
        world, connection_event(input, connection, EntityConnectionEventKind::ActionSucceeded, summary));
    co_return outcome("executed", "Action executed", connection);
  }
  if (sent) {
    co_return outcome("send_failed", entity_adapters::user_facing_adapter_error(sent->error().message()),
                      connection);
  }
  co_return outcome(
      "not_implemented",
      fmt::format("No adapter is wired for '{}' on a '{}' connection yet, so nothing was sent. The "
                  "request was recorded but not performed.",
                  input.action, connection.provider),
      connection);
}

}  // namespace qv::gateway

// Maps members to their wire names, which differ for connectionId and requiresApproval. The
// specialisation has to stand before any use that would instantiate the template for this type.
template <>
struct qv::json::RecordFields<qv::gateway::PerformEntityActionResult> {
  using T = qv::gateway::PerformEntityActionResult;
  static constexpr std::string_view name = "PerformEntityActionResult";
  static constexpr auto fields = std::make_tuple(
      required("ok", &T::ok), required("status", &T::status), required("message", &T::message),
      nullable("connectionId", &T::connection_id), required("requiresApproval", &T::requires_approval));
};

QV_JSON_RECORD_CODEC(qv::gateway::PerformEntityActionResult)
