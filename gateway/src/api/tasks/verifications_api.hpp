#pragma once
// Verification runs, in the caller's workspace:
//   POST /api/verifications runs one check (a shell command in the entity's folder, or a GET of a
//   web address) and answers the finished run; a failed run marks its task for review and files a
//   high-priority follow-up task. GET /api/verifications lists runs, newest first.
// Running a check starts a program on this machine, so only a person signed in to the workspace
// (an account, or the machine owner's own token) may ask for one; service principals may not. A
// command's folder lies inside the entity's own folders. A run is on disk when it is acknowledged.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// Set to "1" only by tests: URL checks may then reach 127.0.0.1, where their fake servers listen.
inline constexpr const char* kVerificationLoopbackTestVariable = "QUORVESSAN_WORLD_TEST_VERIFY_LOOPBACK";

void register_verifications_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
