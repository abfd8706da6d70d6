#pragma once
// The workspace of a control request and what it may see. Every control read is limited by these
// rules: an entity belongs to the workspace named by its `owner` (blank or absent: "default"), a
// deleted entity (status "deleted" in any letter case) is seen by nobody, and a personal space only
// by its own user; tasks and feed events follow their entity, and those without one belong to
// "default".

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/identity/workspace_creator.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/server/router.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {
class ControlState;
}  // namespace qv::gateway

namespace qv::gateway::api {

using gateway::VisibleIds;

// The layer: attaches a WorkspaceCtx to every request it wraps and never answers by itself. From the
// request's AuthContext (its workspace and principal, untouched) when there is one, else from
// `workspace_id_from_headers` with the actor "anonymous".
Middleware workspace_context_layer();

// The first `x-workspace-id` value with spaces and tabs trimmed; "default" when the header is
// missing, blank, or holds a byte other than tab and 0x20-0x7E.
std::string workspace_id_from_headers(const Headers& headers);

// Whether the operator may act on what other workspaces own: callers of the workspace "default"
// (the gateway token, the loopback anonymous caller, the local operator's accounts). Endpoints that
// serve or change the whole gateway check this and otherwise limit themselves to the caller's
// workspace (or answer 403 where nothing is scoped).
bool is_operator(const AuthContext& auth);
bool is_operator(const WorkspaceCtx& ctx);

// The host rule (gateway/src/config/host_access.hpp) for work done for `workspace_id`, with the
// gateway's `[host]` settings (none configured: the operator alone). None when allowed, else 403
// with the reason as plain text. Every route that runs programs or reads files on this machine as
// the gateway's user asks it before anything starts.
std::optional<Response> refuse_host_use(const ServerState& state, std::string_view workspace_id);

// The status each kind of host-gate refusal is answered with, mapped here alone: a workspace the host
// is closed to 403, a refused folder 400, a folder that could not be examined 500.
int host_refusal_status(policy::HostRefusalKind kind);
// A host-gate refusal as an answer with that status and the gate's reason: as plain text, or as
// {"error": reason}.
Response host_refusal_text(const policy::HostRefusal& refusal);
Response host_refusal_error(const policy::HostRefusal& refusal);

// Not deleted, owned by `workspace_id` (byte for byte; the owner trimmed, blank meaning "default"),
// and, when personal, belonging to `actor` exactly (gateway/src/state/entity_visibility.hpp).
using gateway::is_entity_visible;

// (gateway/src/state/entity_visibility.hpp)
using gateway::entity_ids_for_workspace;
using gateway::feed_visible_in_workspace;
using gateway::task_visible_in_workspace;

// A copy of the entity with this id when the caller may see it; none also for an unknown id.
boost::asio::awaitable<std::optional<Entity>> visible_entity(const ControlState& world, std::string entity_id,
                                                             WorkspaceCtx ctx);
// Copies of the entities visible to `workspace_id` with no actor (so no personal space), in order.
boost::asio::awaitable<std::vector<Entity>> visible_entities(const ControlState& world,
                                                             std::string workspace_id);

// The ids of the entities the caller may see, read under the entity list's lock.
VisibleIds visible_ids(const ControlState& world, const WorkspaceCtx& ctx);

// Whether a list filter lets a value through: no filter, or a value equal to it.
bool filter_matches(const std::optional<std::string>& filter, const std::optional<std::string>& value);

// (gateway/src/identity/workspace_creator.hpp)
using gateway::safe_workspace_id;
using gateway::slugify_segment;

}  // namespace qv::gateway::api
