#include "gateway/src/world/world_counters.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "gateway/src/world/approval_queue.hpp"
#include "gateway/src/world/feed_events.hpp"

namespace qv::gateway {

boost::asio::awaitable<Status> enqueue_approval_request(ControlState& world, const WorldServices& services,
                                                        ApprovalRequest request, const Clock& clock) {
  world.approvals.write([&](std::vector<ApprovalRequest>& approvals) { approvals.push_back(request); });
  Status saved = co_await persist_approval(world, services, request.id);
  if (!saved) {
    // Refused: out of the world again, so that it neither shows nor asks anybody, nor is saved later.
    world.approvals.write([&](std::vector<ApprovalRequest>& approvals) {
      std::erase_if(approvals, [&](const ApprovalRequest& r) { return r.id == request.id; });
    });
    co_return saved;
  }
  // The oldest decided requests make room only once the new one is kept. Taken before the approvals
  // lock, never both at once; the request's own entity was found by its caller, so it is among them.
  const EntityWorkspaces workspaces = entity_workspaces(world);
  const std::vector<std::string> trimmed =
      world.approvals.write([&](std::vector<ApprovalRequest>& approvals) {
        return trim_approvals(approvals, kApprovalRetention, workspaces);
      });
  for (const auto& id : trimmed) co_await persist_approval(world, services, id);
  // Announced after the approvals lock is released: the feed append awaits the store and the mirror.
  co_await push_approval_feed(world, services, OperatorFeedKind::ApprovalRequestCreated, request,
                              request.detail, clock);
  co_return saved;
}

void increment_mission_metric(ControlState& world, std::string_view name) {
  world.mission_metrics.write([&](MapEditor<uint64_t>& metrics) {
    uint64_t& count = metrics[std::string(name)];
    // Saturates: a wrapped counter would read as "never happened".
    if (count != std::numeric_limits<uint64_t>::max()) ++count;
  });
}

std::vector<std::string> recommendation_metric_names(std::string_view outcome,
                                                     const std::optional<std::string>& branch,
                                                     const std::optional<std::string>& task_kind) {
  const std::string base = "outcome." + std::string(outcome);
  std::vector<std::string> names{base};
  if (branch) names.push_back(base + ".branch." + *branch);
  if (task_kind) names.push_back(base + ".task_kind." + *task_kind);
  return names;
}

void increment_recommendation_metric(ControlState& world, std::string_view outcome,
                                     const std::optional<std::string>& branch,
                                     const std::optional<std::string>& task_kind) {
  for (const auto& name : recommendation_metric_names(outcome, branch, task_kind))
    increment_mission_metric(world, name);
}

void uncount_mission_metrics(ControlState& world, const std::vector<std::string>& names) {
  world.mission_metrics.write([&](MapEditor<uint64_t>& metrics) {
    for (const auto& name : names) {
      auto it = metrics.rows().find(name);
      if (it == metrics.rows().end() || it->second == 0 || it->second == std::numeric_limits<uint64_t>::max())
        continue;
      metrics.set(name, it->second - 1);
    }
  });
}

void record_time_to_first_completed_mission(ControlState& world, const Mission& mission, Timestamp now) {
  const Timestamp created = parse_rfc3339(mission.created_at).value_or(now);
  const int64_t seconds = whole_seconds_between(created, now);
  const uint64_t value = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  world.mission_metrics.write([&](MapEditor<uint64_t>& metrics) {
    if (!metrics.contains(std::string(kTimeToFirstCompletedMission)))
      metrics.set(std::string(kTimeToFirstCompletedMission), value);
  });
}

void append_entity_connection_event(ControlState& world, EntityConnectionEvent event) {
  world.entity_connection_events.write(
      [&](RowEditor<EntityConnectionEvent>& events) { events.push_back(std::move(event)); });
}

}  // namespace qv::gateway
