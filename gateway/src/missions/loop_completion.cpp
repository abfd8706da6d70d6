#include "gateway/src/missions/loop_completion.hpp"

#include "gateway/src/missions/report_generation.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {

boost::asio::awaitable<void> complete_loop_mission(ControlState& world, const WorldServices& services,
                                                   const Mission& mission, const Clock& clock) {
  const Timestamp now = clock.now();
  const std::string now_text = format_rfc3339(now);
  // Copied before the first suspension: the caller's record may not outlive it.
  const Mission announced = mission;
  // Shown to others once its row answers; the loop has met its goal whatever that answer is, so a
  // refused row is the periodic sync's to write (keep_held_mission).
  auto stored = change_held_mission(world, announced.id, [&](Mission& m) {
    m.status = MissionStatus::Completed;
    m.updated_at = now_text;
    m.last_reviewed_at = now_text;
    return true;
  });
  if (stored) co_await keep_held_mission(world, services, *stored);

  record_time_to_first_completed_mission(world, announced, now);
  co_await push_mission_feed(world, services, OperatorFeedKind::MissionCompleted, announced,
                             std::string("reason=loop_definition_of_done_met"), clock);
  co_await generate_mission_report(world, services, announced.id, clock);
}

boost::asio::awaitable<void> accrue_loop_cost(ControlState& world, const WorldServices& services,
                                              std::string mission_id, double cost_usd) {
  if (!(cost_usd > 0)) co_return;
  // The cost was spent whatever the row answers: others are shown it once the row has answered.
  // Charged to the first loop mission of the id, so not found through the list's index.
  std::optional<HeldChange<Mission>> changed = world.missions.write_noted(
      [&](std::vector<Mission>& missions, ListEdits& edits) -> std::optional<HeldChange<Mission>> {
        for (size_t i = 0; i < missions.size(); ++i) {
          Mission& m = missions[i];
          if (m.id != mission_id || !m.loop_config) continue;
          Mission was = m;
          if (!accrue_loop_cost(m, cost_usd)) return std::nullopt;
          edits.changed(i);
          return hold_change(world.pending_missions, std::move(was), m);
        }
        return std::nullopt;
      });
  if (!changed) co_return;
  co_await persist_mission(services, changed->now);
  changed->hold.release();
}

std::optional<std::string> loop_mission_id_for_task(const ControlState& world, const Task& task) {
  if (!task.mission_id) return std::nullopt;
  const std::string& id = *task.mission_id;
  return world.missions.read([&](const std::vector<Mission>& missions) -> std::optional<std::string> {
    for (const auto& m : missions) {
      if (m.id == id && m.loop_config) return id;
    }
    return std::nullopt;
  });
}

}  // namespace qv::gateway
