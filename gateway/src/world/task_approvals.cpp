#include "gateway/src/world/task_approvals.hpp"

#include <map>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/world/approval_queue.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/world_counters.hpp"

namespace qv::gateway {
namespace {

bool approved(const Task& task) {
  if (!task.metadata || !task.metadata->is_object()) return false;
  auto it = task.metadata->find("approvedAt");
  return it != task.metadata->end() && it->is_string() &&
         !trim_unicode(it->get_ref<const std::string&>()).empty();
}

std::string approval_detail(const Task& task, const Mission& mission) {
  const std::string_view title = trim_unicode(mission.title);
  if (task.requires_human_approval) {
    return fmt::format(
        "Proposed for the mission \"{}\" as outward-facing work: nobody acts on it until you approve it.",
        title);
  }
  return fmt::format(
      "Proposed by the model for the mission \"{}\": once you approve it, the coding agent runs it "
      "unattended in "
      "the project folder.",
      title);
}

}  // namespace

bool marked_executable(const Task& task) {
  if (!task.metadata || !task.metadata->is_object()) return false;
  auto it = task.metadata->find("executable");
  if (it == task.metadata->end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && ascii_lower(it->get_ref<const std::string&>()) == "true";
}

bool model_planned(const Task& task) {
  if (!task.metadata || !task.metadata->is_object()) return false;
  auto it = task.metadata->find("planner");
  return it != task.metadata->end() && (*it == "llm" || *it == "replanner");
}

bool executor_needs_approval(const Task& task, const Entity& entity) {
  if (entity.entity_runtime) return entity.entity_runtime->automation_mode != AutomationMode::AutoRun;
  return model_planned(task);
}

bool awaits_approval(const Task& task, const Entity* entity) {
  if (task.requires_human_approval) return true;
  return entity && marked_executable(task) && !approved(task) && executor_needs_approval(task, *entity);
}

boost::asio::awaitable<void> request_task_approvals(ControlState& world, const WorldServices& services,
                                                    const Mission& mission, const std::vector<Task>& tasks,
                                                    std::string_view planner) {
  std::map<std::string, Entity> entities = world.entities.read([&](const std::vector<Entity>& all) {
    std::map<std::string, Entity> wanted;
    for (const auto& t : tasks) {
      if (!t.entity_id || wanted.contains(*t.entity_id)) continue;
      for (const auto& e : all) {
        if (e.id == *t.entity_id) wanted.emplace(e.id, e);
      }
    }
    return wanted;
  });
  for (const auto& task : tasks) {
    if (!task.entity_id) continue;
    auto found = entities.find(*task.entity_id);
    if (!awaits_approval(task, found == entities.end() ? nullptr : &found->second)) continue;
    ApprovalRequest request;
    request.id = new_uuid();
    request.createdAt = now_rfc3339(*system_clock());
    request.updatedAt = request.createdAt;
    request.entityId = *task.entity_id;
    request.taskId = task.id;
    request.action = std::string(trim_unicode(task.title));
    request.status = ApprovalStatus::Pending;
    request.detail = approval_detail(task, mission);
    request.createdBy = std::string(planner);
    co_await enqueue_approval_request(world, services, std::move(request));
  }
}

boost::asio::awaitable<void> settle_approvals_of_finished_task(ControlState& world,
                                                               const WorldServices& services,
                                                               const Task& task) {
  if (task.status != TaskStatus::Completed && task.status != TaskStatus::Failed &&
      task.status != TaskStatus::Cancelled) {
    co_return;
  }
  const std::string now = now_rfc3339(*system_clock());
  std::vector<ApprovalRequest> closed = world.approvals.write([&](std::vector<ApprovalRequest>& list) {
    std::vector<ApprovalRequest> out;
    for (auto& r : list) {
      if (r.status != ApprovalStatus::Pending || !r.taskId || *r.taskId != task.id) continue;
      r.status = ApprovalStatus::Expired;
      r.updatedAt = now;
      out.push_back(r);
    }
    return out;
  });
  for (const auto& request : closed) {
    co_await persist_approval(world, services, request.id);
    std::optional<std::string> detail = "status=expired reason=task_finished";
    co_await push_approval_feed(world, services, OperatorFeedKind::ApprovalRequestResolved, request,
                                std::move(detail));
  }
}

}  // namespace qv::gateway
