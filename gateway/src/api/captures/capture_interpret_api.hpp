#pragma once
// Capture interpretation: the model's reading of a captured text, and committing what the user
// confirmed.
//   POST /api/capture/interpret   (changes nothing; one model call)
//   POST /api/capture/commit      (one entity, task or command task through the shared creators)

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/captures/capture_commit.hpp"
#include "gateway/src/missions/mission_planning.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

struct CaptureInterpretDeps {
  // The operations model; its time limit is not used: the provider client's own limits apply.
  PlannerModel model;
  CaptureCommitDeps commit;
};

// With the gateway's operations model and the production commit dependencies.
void register_capture_interpret_routes(ApiRouter& api, const ServerState& state);
void register_capture_interpret_routes(ApiRouter& api, const ServerState& state, CaptureInterpretDeps deps);

}  // namespace qv::gateway::api
