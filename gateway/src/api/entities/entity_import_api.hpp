#pragma once
// Importing an existing project as an entity, in two steps: POST /api/entity-import/analyze starts a
// background analysis of a folder, repository or web site and answers its job id at once; GET
// /api/entity-import/jobs/{job_id} shows the job until it holds a draft or an error; POST
// /api/entity-import/commit turns a (possibly edited) draft into a new or filled entity with its
// suggested tasks and reminders.
//
// Jobs belong to the caller's workspace: another workspace's job answers 404. A folder on this
// machine is analysed only for callers the host rule admits, and outside the operator's workspace
// only under the named entity's own folders (403 otherwise); a workspace runs a bounded number of
// analyses at once (429 beyond), and keeps its own jobs however many another starts. A job is
// committed once, also after it left the table or the gateway restarted: a second commit answers 409
// with {"error": …, "entityId": …}.

#include <memory>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/entities/onboarding_lane.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// Seconds a local analysis may run, when set and a positive whole number; 900 otherwise.
inline constexpr const char* kImportAnalysisLimitVariable = "QUORVESSAN_WORLD_IMPORT_ANALYSIS_LIMIT_SECS";

// Remote sources are analysed through `lane` (its fetcher, operations model and key resolver).
void register_entity_import_routes(ApiRouter& api, const ServerState& state,
                                   std::shared_ptr<const OnboardingLane> lane);

}  // namespace qv::gateway::api
