#pragma once
// The heartbeat endpoints: list, create, change and delete the caller's workspace's heartbeats
// (changes are the operator's), and list an entity's recent results.
//
//   GET    /api/heartbeats                         200 the caller's workspace's beats
//   POST   /api/heartbeats                         200 the new beat (operator only)
//   PATCH  /api/heartbeats/{id}                    200 the changed beat (operator only; 409 when
//                                                  another change landed between read and write)
//   DELETE /api/heartbeats/{id}                    204 (operator only)
//   GET    /api/entities/{id}/heartbeat-results    200 at most 50 results, newest first

#include "gateway/src/api/api_router.hpp"

namespace qv::gateway::api {

// The longest cadence a beat may have: ten years.
inline constexpr uint64_t kMaxHeartbeatCadenceSecs = 10ull * 366 * 24 * 3600;

void register_heartbeats_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
