#pragma once
// Connection sessions: the first half of linking an entity to an outside account whose owner must
// approve the link elsewhere. POST /api/entities/{id}/connections/sessions opens one (for "github"
// it starts GitHub's device flow), GET …/sessions/{session_id} reads it back, and POST
// …/sessions/{session_id} finalizes it into a connected connection, once.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// `keyring` holds the connections' secrets and the device codes; none given: the system keychain.
void register_connection_sessions_routes(ApiRouter& api, const ServerState& state,
                                         ConnectionKeyring keyring = {});

}  // namespace qv::gateway::api
