#pragma once
// An entity's connections to outside accounts and services, and their event log:
//   GET    /api/entities/{id}/connections                    the entity's connections, in creation order
//   POST   /api/entities/{id}/connections                    200 with the new connection
//   PATCH  /api/entities/{id}/connections/{connection_id}    200 with the changed connection
//   DELETE /api/entities/{id}/connections/{connection_id}    204
//   GET    /api/entities/{id}/connection-events              the entity's last 200 events, newest first
// An entity the caller may not see (another workspace's, another user's personal space, a deleted
// one) answers 404 on every route. A secret sent as `secretValue` goes to the credential store
// (connection_secrets.hpp) before the record changes; the record and every answer carry only its
// `keyring://` reference. Deleting a connection removes its secret from the store.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_connection_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
