#pragma once
// GET /api/workspaces (the workspaces that entities name or tenant rows hold, by id), POST
// /api/workspaces (a new workspace: tenant row and mirror folders) and GET /api/departments.
// The operator (workspace "default") lists every workspace; any other caller sees only its own.
// Creating an id that already exists answers 409 and changes nothing; an id over
// kMaxWorkspaceIdLength answers 422. Refusals carry their reason as plain text, and a body that is
// not JSON by its Content-Type answers 415. The answer's `localPath` is the workspace's mirror
// folder (mirror::workspace_root).

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/identity/workspace_creator.hpp"
#include "gateway/src/identity/workspaces_users.hpp"
#include "gateway/src/state/server_state.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway::api {

void register_workspaces_routes(ApiRouter& api, const ServerState& state);

// The shared creator and its limits live below the API (gateway/src/identity/workspace_creator.hpp).
using gateway::CreateWorkspaceError;
using gateway::internal_create_workspace;
using gateway::kMaxWorkspaceIdLength;

}  // namespace qv::gateway::api
