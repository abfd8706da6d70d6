#pragma once
// Files attached to an entity: POST /api/entities/{id}/files stores the first file of a multipart
// form under ~/.quorvessan-world/uploads/<entity id> and records it; GET lists the entity's records in
// upload order. Two uploads of one name keep both contents (the second file on disk takes a free
// variant of the name; both records keep the name given). Failures say why in {"error": ...}.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_entity_files_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
