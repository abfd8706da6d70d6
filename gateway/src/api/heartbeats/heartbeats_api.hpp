#pragma once
// The heartbeat endpoints: list, create, change and delete the caller's workspace's heartbeats, and
// list an entity's recent results. A caller works on the beats aimed at a target it can see (an
// entity visible to it, or a mission of one); a beat without a target is the operator's alone
// (403 with the reason for anybody else). The operator sees and changes every beat of its workspace.
//
//   GET    /api/heartbeats                         200 the caller's workspace's beats it may see
//   POST   /api/heartbeats                         200 the new beat (403 for a target the caller
//                                                  cannot see)
//   PATCH  /api/heartbeats/{id}                    200 the changed beat (409 when another change
//                                                  landed between read and write)
//   DELETE /api/heartbeats/{id}                    204
//   GET    /api/entities/{id}/heartbeat-results    200 at most 50 results, newest first

#include "gateway/src/api/api_router.hpp"

namespace qv::gateway::api {

// The longest cadence a beat may have: ten years.
inline constexpr uint64_t kMaxHeartbeatCadenceSecs = 10ull * 366 * 24 * 3600;

void register_heartbeats_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
