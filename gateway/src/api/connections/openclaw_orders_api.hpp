#pragma once
// POST /api/entities/{id}/connections/{connection_id}/openclaw/orders: an outside OpenClaw agent
// hands the entity work. Each order becomes a task of the entity through the shared task creator
// (a re-posted order answers the task it made before) and leaves one connection event.
//
// The route trusts the order no further than the connection does: the connection must be an
// "api_service" to "openclaw" that is connected or limited; when it holds a secret, the agent
// presents it in the X-OpenClaw-Secret header, and while the credential store cannot give that secret
// back every order answers 503; the task's kind is always the order kind, and the order may ask for
// the user's approval but never waive it.

#include <string_view>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// The header an OpenClaw agent carries its connection's secret in.
inline constexpr std::string_view kOpenClawSecretHeader = "X-OpenClaw-Secret";

// `keyring` holds the connections' secrets; none given: the system keychain (connection_keyring).
void register_openclaw_orders_routes(ApiRouter& api, const ServerState& state,
                                     ConnectionKeyring keyring = {});

}  // namespace qv::gateway::api
