#pragma once
// The creation interview over HTTP: POST /api/entities/conversational/start, /answer, /colour and
// /complete, GET /api/entities/conversational/sessions, DELETE /api/entities/conversational/{id}.
//
// A session belongs to the workspace of the caller that started it: another workspace neither lists,
// answers, recolours, cancels nor completes it (404, as for an unknown session; nothing changes). Each
// free answer is split into narrative fields by the configured model; the entity's folder comes only
// from the person's own answer to the folder question, never from the model.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_creation_interview_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
