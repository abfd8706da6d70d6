#pragma once
// The world's approval requests and their table. The list is the working truth; every change is
// written through to the `approvals` table before it is acknowledged, and the snapshot still
// carries the list for older readers. Each workspace keeps at most `kApprovalRetention` requests:
// past that its oldest decided ones go, so one workspace's requests never push out another's, and a
// pending request, still waiting for its user, is never dropped. New requests enter through
// `enqueue_approval_request` (world_counters.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/approval.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

inline constexpr size_t kApprovalRetention = 1000;

// The workspace of each entity of the world, by entity id (entity_workspace.hpp), read under the
// entities lock. A request belongs to the workspace of its entity; entities are never removed from
// the world (deletion is a status), so a request keeps its workspace for as long as it is kept.
EntityWorkspaces entity_workspaces(const ControlState& world);

// For every workspace holding more than `limit` requests in `list`, removes its oldest decided
// requests until it holds `limit` or has no decided one left; pending requests always stay, and
// those kept keep their order. Requests whose entity `workspaces` does not know count together as
// one workspace of their own. Answers the ids removed, in list order.
std::vector<std::string> trim_approvals(std::vector<ApprovalRequest>& list, size_t limit,
                                        const EntityWorkspaces& workspaces);

// Writes the row of request `id` as the world holds it when the table takes the write (deleted
// when the request is no longer in the list). Without an approval store: success. A failure is
// logged as a warning and answered.
boost::asio::awaitable<Status> persist_approval(const ControlState& world, const WorldServices& services,
                                                std::string id);

// Writes the row of request `id` and the row of task `task_id` (none: the request's alone) as the
// world holds them when the table takes the write, in one transaction: a decision and the task it
// moves are kept together or not at all. With no task store, or one on another database, the task's
// row follows the request's. Without an approval store: the task's row alone. A failure is logged as
// a warning and answered.
boost::asio::awaitable<Status> persist_decision(const ControlState& world, const WorldServices& services,
                                                std::string id, std::optional<std::string> task_id);

// Start-up, once the entities are in the world: stored rows, when there are any, replace the
// in-memory list; an empty table receives the in-memory requests once. Either way the list is
// trimmed as above first and the rows of dropped requests are deleted. Errors: the listing's or
// the first failed write; memory unchanged on a listing error. No approval store: the in-memory
// list is trimmed, success.
boost::asio::awaitable<Status> hydrate_approvals_from_store(ControlState& world,
                                                            const WorldServices& services);

}  // namespace qv::gateway
