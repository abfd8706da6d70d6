#pragma once
// Small additions to the world: approval requests (also written through to their table,
// approval_queue.hpp), and mission metrics and entity connection events, which live only in memory
// (and the snapshot). Each change is exact under concurrent callers.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/approval.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_connection_event.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// The metric that holds seconds rather than a count.
inline constexpr std::string_view kTimeToFirstCompletedMission = "time_to_first_completed_mission_seconds";

// Appends the request to the approvals (duplicates are kept) and writes its row. A refused row takes
// the request out again and answers the error: nothing of it is listed, announced or saved later.
// Once the row is kept, the approvals are trimmed to the retention limit of each workspace
// (trim_approvals, approval_queue.hpp; the trimmed ones' rows deleted) and the request is announced
// in the feed as "approval_request_created" with its detail.
boost::asio::awaitable<Status> enqueue_approval_request(ControlState& world, const WorldServices& services,
                                                        ApprovalRequest request,
                                                        const Clock& clock = *system_clock());

// Adds one to the metric `name` (case-sensitive; created at 0 first). A count at 2^64-1 stays there.
void increment_mission_metric(ControlState& world, std::string_view name);

// Counts "outcome.<o>", then "outcome.<o>.branch.<b>" when a branch is given (empty included), then
// "outcome.<o>.task_kind.<k>" when a task kind is given; parts inserted unchanged. Each is its own
// `increment_mission_metric`, so a reader may see the first before the others.
void increment_recommendation_metric(ControlState& world, std::string_view outcome,
                                     const std::optional<std::string>& branch,
                                     const std::optional<std::string>& task_kind);

// The metrics `increment_recommendation_metric` counts, in its order.
std::vector<std::string> recommendation_metric_names(std::string_view outcome,
                                                     const std::optional<std::string>& branch,
                                                     const std::optional<std::string>& task_kind);

// Takes one back from each metric of `names`, for a change whose counting was kept but whose own
// rows were refused. A count at 0 stays, as does one at 2^64-1 (it no longer counts).
void uncount_mission_metrics(ControlState& world, const std::vector<std::string>& names);

// Records once, under kTimeToFirstCompletedMission, the whole seconds (cut toward zero) from the
// mission's `created_at` (RFC 3339, any offset) to `now`; an unreadable `created_at` or a negative
// span gives 0. Later calls change nothing.
void record_time_to_first_completed_mission(ControlState& world, const Mission& mission, Timestamp now);

// Appends the event unchanged at the end of the connection events.
void append_entity_connection_event(ControlState& world, EntityConnectionEvent event);

}  // namespace qv::gateway
