#pragma once
// The caller's workspace's outgoing webhook subscriptions:
//   GET /api/webhooks            every subscription of the workspace (the URL's userinfo and query
//                                redacted: they may carry a receiver's token)
//   POST /api/webhooks           {url, kinds?}: 201 with the subscription and its signing `secret`,
//                                shown this once and kept only in the credential store; 400 for a URL
//                                that cannot be posted to (not absolute http(s), no host,
//                                userinfo, a fragment)
//   DELETE /api/webhooks/{id}    204; another workspace's subscription answers 404 like an unknown id
// 503 while the webhook store is absent.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_webhooks_routes(ApiRouter& api, const ServerState& state);

// The URL with its userinfo and query (and fragment) replaced by "redacted"; unparseable text whole
// as "redacted".
std::string redact_webhook_url(std::string_view url);

}  // namespace qv::gateway::api
