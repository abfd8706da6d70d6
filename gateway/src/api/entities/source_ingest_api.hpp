#pragma once
// POST /api/entity-source-ingest: a web address (a GitHub repository or any page) read into an
// entity's narrative. The operations model drafts the foundation (a rule-based one stands in when it
// gives nothing usable); the source either fills the gaps of the caller's entity `entityId` or makes
// a new entity through the shared creator. The source becomes a read-only resource, the entity is
// written through and one "entity_source_imported" feed event announces it. An address that cannot
// be read answers its status with the reason in words.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/entities/onboarding_lane.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_source_ingest_routes(ApiRouter& api, const ServerState& state,
                                   std::shared_ptr<const OnboardingLane> lane);

}  // namespace qv::gateway::api
