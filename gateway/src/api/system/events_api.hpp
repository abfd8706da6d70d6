#pragma once
// GET /api/events: what changed in the caller's workspace, told as it happens, as server-sent events
// (text/event-stream) on one long answer per signed-in tab: "ready" once the stream is open, then
// "feed" (a feed event, with its id, kind and the ids it names), "tasks", "missions", "captures",
// "entities", "approvals", "checkins" and "directors" (a change made through the API, with the path
// it went to) and "chat" (a turn of one of the caller's own conversations was kept, with its
// sessionId). A comment line every 20 s keeps the connection from looking idle. Each message names
// what changed, never the record: the tab reads it as before. The stream ends when the gateway stops
// or when this tab falls far behind; the tab then asks everything again and opens a new one.
//
// The change layer, outside the commit, publishes the API's own changes once they are kept.

#include <chrono>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

inline constexpr std::chrono::seconds kEventsKeepAlive{20};

void register_events_routes(ApiRouter& api, const ServerState& state);

// The topic a change of `path` (a change's method, answered 2xx) is told under; empty for none.
std::string_view change_topic_of(std::string_view path);

// Tells the caller's workspace of every change the API answered 2xx, under its topic.
Middleware change_notice_layer(const ServerState& state);

}  // namespace qv::gateway::api
