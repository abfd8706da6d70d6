/*
 * Counts the three kinds of work that call for keeping the machine awake, walking each collection
 * inside its own read call. The reads are separate, so the counts may come from slightly different
 * moments.
 */
#include "gateway/src/ops/wake.hpp"

#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

namespace {

constexpr std::chrono::seconds kApprovalWindow{3600};

// Accepts the JSON boolean true or exactly the text "true"; a number, "True", a missing key or
// metadata that is no object counts as not executable.
bool is_executable_flag(const std::optional<Json>& metadata) {
  if (!metadata || !metadata->is_object()) return false;
  auto it = metadata->find("executable");
  if (it == metadata->end()) return false;
  return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
}

}  // namespace

WakeReasons wake_reasons(const ControlState& world, Timestamp now) {
  WakeReasons out;
  out.running_external_runs = world.external_agent_runs.read([](const std::vector<ExternalAgentRun>& runs) {
    size_t n = 0;
    for (const auto& run : runs) n += run.status == "running" ? 1 : 0;
    return n;
  });
  const Timestamp cutoff = now - kApprovalWindow;
  out.recent_pending_approvals =
      world.approvals.read([cutoff](const std::vector<ApprovalRequest>& approvals) {
        size_t n = 0;
        for (const auto& a : approvals) {
          if (a.status != ApprovalStatus::Pending) continue;
          auto created = parse_rfc3339(a.createdAt);
          // A creation time that does not parse is not counted; with now at 12:00:00, one of
          // 11:00:00 falls out and one of 11:00:01 counts.
          n += created && *created > cutoff ? 1 : 0;
        }
        return n;
      });
  out.waiting_executable_tasks = world.tasks.read([](const std::vector<Task>& tasks) {
    size_t n = 0;
    for (const auto& t : tasks) {
      n += t.status == TaskStatus::Queued && !t.requires_human_approval && is_executable_flag(t.metadata) ? 1
                                                                                                          : 0;
    }
    return n;
  });
  return out;
}

}  // namespace qv::gateway
