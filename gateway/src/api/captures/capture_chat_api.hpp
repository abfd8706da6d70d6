#pragma once
// The chat endpoints: POST /api/capture/chat answers one turn as JSON; POST /api/capture/chat/stream
// answers at once with the turn's line-delimited JSON stream. Both refuse with the reason in {"error": ...}.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/chat/chat_agent.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// The gateway's chat services: the operations model lane, the capture routing of this world, the
// workspace tool set.
chat::ChatServices gateway_chat_services(const ServerState& state);

// Whether the caller may have the chat touch this machine: a workspace the host rule admits (the
// operator's, or one named in `[host] allowed_workspaces`), a loopback bind, and not a request the
// relay replayed.
bool local_machine_caller(const ServerState& state, const Request& req, const WorkspaceCtx& ctx);

void register_capture_chat_routes(ApiRouter& api, const ServerState& state);
void register_capture_chat_routes(ApiRouter& api, const ServerState& state, chat::ChatServices services);

}  // namespace qv::gateway::api
