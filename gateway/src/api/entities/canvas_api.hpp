#pragma once
// Each entity's canvas: positioned nodes (notes, text, links, shapes, or references to a task, a
// mission or an entity) joined by edges, kept only in the canvas store.
//   GET /api/canvas[?entity_id=&limit=&offset=]
//                                         a page of the canvas (the caller's personal space without
//                                         an id): the paging object of the lists, its items the
//                                         nodes in creation order, plus "entityId" and "edges", the
//                                         edges touching the page's nodes
//   POST /api/canvas/nodes                201 with the node; PATCH and DELETE /api/canvas/nodes/{id}
//   POST /api/canvas/edges                201 with the edge; DELETE /api/canvas/edges/{id}
// Everything is limited to the caller's workspace and to entities the caller may see: anything else
// answers 404, never 403. A reference node shows its record's live title and status ("live") only
// when the caller may see that record; otherwise it reads as deleted. 503 without a world or store.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_canvas_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
