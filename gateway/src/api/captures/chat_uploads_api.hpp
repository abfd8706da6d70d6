#pragma once
// Files attached to a chat: POST /api/chat/attachments, a multipart form with a `file` part and an
// optional `session_id` part. The file is stored under
// `~/.quorvessan-world/uploads/chat/<workspace>/<session>/`, never over an existing file (a repeated
// name gets the next free one), and recorded as a chat attachment, on disk before the answer.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_chat_uploads_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
