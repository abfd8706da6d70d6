#pragma once
// The mission gap reporter: for missions the mission engine does not drive, tells the feed when a
// review is due and when nothing executable is left, moves a mission that made no progress for 48
// hours to "user-input-needed", counts every recommendation, and (when configured) queues the next
// step itself. Also the auto-run check: whether any director could run a mission's open tasks now.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/state/task.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::memory {
class MemoryStore;
}  // namespace qv::memory

namespace qv::gateway {

inline constexpr std::chrono::seconds kGapReportWindow{300};
inline constexpr std::chrono::seconds kAutoCreateWindow{900};
inline constexpr std::chrono::seconds kReviewDueWindow{3600};
inline constexpr int64_t kInactiveHours = 48;

// When each mission was last reported, given a follow-up and announced as due for review. The loop
// that calls the reporter owns one for its lifetime and hands it to every call; the windows keep the
// feed from being flooded across passes. Entries of missions that are no longer active or waiting
// for input are dropped at the end of each call.
struct MissionGapWindows {
  std::map<std::string, Timestamp> reported;
  std::map<std::string, Timestamp> auto_created;
  std::map<std::string, Timestamp> review_due;
};

struct MissionActivity {
  uint64_t recent_activity_24h = 0;
  std::optional<Timestamp> last_progress;
  std::optional<int64_t> inactivity_hours;
};

// The mission's feed events of the last 90,000 seconds, and the whole hours since its last
// "task_created", "task_completed" or "mission_recommendation_accepted" event. Events with an
// unreadable timestamp are ignored.
MissionActivity mission_activity_snapshot(const std::vector<OperatorFeedEvent>& feed,
                                          std::string_view mission_id, Timestamp now);

// The text trimmed and, when it has more than `max_chars` characters, its first `max_chars` - 3
// characters followed by "...".
std::string trimmed_for_task_title(std::string_view text, size_t max_chars);

// None when some director may run at least one of the mission's open tasks (of `tasks`) now;
// otherwise the distinct reasons, sorted and joined by ",". "no_open_mission_tasks" when it has
// none. Takes the entity, director and agent lists' read locks one at a time.
std::optional<std::string> mission_autorun_block_reason(const config::AppConfig& config,
                                                        const ControlState& world, const Mission& mission,
                                                        const std::vector<Task>& tasks);

// One pass over the missions at `now` (which also measures the windows). Never fails: feed appends
// and metrics are best effort, and the created tasks and status changes reach storage through the
// persistence pass.
boost::asio::awaitable<void> report_mission_gaps(ControlState& world, const WorldServices& services,
                                                 const config::AppConfig& config, Timestamp now,
                                                 MissionGapWindows& windows,
                                                 memory::MemoryStore* memory = nullptr);

// The reporter as the orchestrator loop calls it, once per pass: it keeps one set of windows for its
// own lifetime and recalls short memory from `memory` when given. Never called concurrently.
using MissionGapReport = std::function<boost::asio::awaitable<void>(ControlState&, const WorldServices&,
                                                                    const config::AppConfig&, Timestamp now)>;
MissionGapReport mission_gap_reporter(std::shared_ptr<memory::MemoryStore> memory = nullptr);

}  // namespace qv::gateway
