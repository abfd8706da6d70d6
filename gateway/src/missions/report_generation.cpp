/*
 * Builds a mission's report from copies of the shared state, then stores and announces it. The
 * copies are taken one after another, so they are separate snapshots and not one view of a single
 * moment. Storing looks the mission up again by id, and that second result decides whether there
 * is a row to write and which version of the mission the feed event carries.
 */
#include "gateway/src/missions/report_generation.hpp"

#include "common/time.hpp"
#include "gateway/src/missions/mission_report.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/task_reads.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {

boost::asio::awaitable<std::optional<std::string>> generate_mission_report(ControlState& world,
                                                                           const WorldServices& services,
                                                                           std::string mission_id,
                                                                           const Clock& clock) {
  // The mission is copied out, so it stays usable after the read ends and across the awaits below.
  std::optional<Mission> mission =
      world.missions.read([&](const std::vector<Mission>& missions) -> std::optional<Mission> {
        for (const auto& m : missions) {
          if (m.id == mission_id) return m;
        }
        return std::nullopt;
      });
  if (!mission) co_return std::nullopt;
  std::vector<Task> tasks = tasks_of_mission(world, mission_id);
  // A private copy, which is why matching runs can be moved out of it.
  std::vector<VerificationRun> all_runs = world.verifications.copy();
  std::vector<VerificationRun> runs;
  for (auto& r : all_runs) {
    if (r.missionId == mission_id) runs.push_back(std::move(r));
  }
  std::string text = build_mission_report(*mission, tasks, runs);

  const std::string now = now_rfc3339(clock);
  // Shown to others once its row answers; a report made stands, its row refused or not
  // (keep_held_mission).
  auto stored = change_held_mission(world, mission_id, [&](Mission& m) {
    // Only these two fields are assigned, so changes made to the others while the text was built
    // are kept. The text is copied because it is also the return value.
    m.final_report = text;
    m.updated_at = now;
    return true;
  });
  if (stored) co_await keep_held_mission(world, services, *stored);
  // Refers to one of two locals of this coroutine, so it stays valid while the push is awaited.
  // The fallback is the earlier copy, without the new report.
  const Mission& announced = stored ? stored->now : *mission;
  std::optional<std::string> detail = std::string("Final mission report generated.");
  co_await push_mission_feed(world, services, OperatorFeedKind::MissionReportReady, announced,
                             std::move(detail), clock);
  co_return text;
}

}  // namespace qv::gateway
