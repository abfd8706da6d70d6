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
#include "gateway/src/identity/workspaces_users.hpp"
#include "gateway/src/state/server_state.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway::api {

void register_workspaces_routes(ApiRouter& api, const ServerState& state);

// The longest workspace id: its mirror folder is then the id itself.
inline constexpr size_t kMaxWorkspaceIdLength = 80;

struct CreateWorkspaceError {
  enum class Kind { Exists, Invalid, Store } kind;
  Error error;
};

// The one place workspaces are created (the endpoint and the workspace-creating chat tool): the id
// normalised with `safe_workspace_id` (refused with Invalid when longer than kMaxWorkspaceIdLength),
// the name trimmed (callers make sure it is not blank), then the tenant row (refused with Exists when
// the id is "default", already has a row, or is named by an entity of `world` when given) and the
// workspace's mirror folders, made on `files` (a failure there is only logged). Creations in this
// process are serialised, so two racing creations of one id give one 409.
boost::asio::awaitable<tl::expected<identity::WorkspaceRow, CreateWorkspaceError>> internal_create_workspace(
    identity::TenantStore& tenants, const ControlState* world, std::string raw_id, std::string name,
    std::optional<std::string> primary_user_id, boost::asio::thread_pool& files);

}  // namespace qv::gateway::api
