#pragma once
// GET /api/daily-review: one summary of the user's day in the caller's workspace, read-only. The
// open tasks overdue and still due today (local calendar day), pending approvals, missions waiting on
// the user, up to three heartbeat results of the last 24 hours, up to twelve enabled heartbeats due
// within a week, the completion streak and up to three focus tasks. Beats, reminders and notes
// appear nowhere. 503 without a world; a failing heartbeat-result store only empties its section
// (with one warning), a failing or absent heartbeat store likewise (silently). The task sections and
// the streak are read from an index kept beside the task list (daily_review_index.hpp): a review
// costs what it lists, not the number of tasks.

#include <memory>

#include "common/time.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// Every request reads `clock` once; all of its comparisons use that one instant.
void register_daily_review_routes(ApiRouter& api, const ServerState& state,
                                  std::shared_ptr<Clock> clock = system_clock());

}  // namespace qv::gateway::api
