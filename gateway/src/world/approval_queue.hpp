#pragma once
// The world's approval requests and their table. The list is the working truth; every change is
// written through to the `approvals` table before it is acknowledged, and the snapshot still
// carries the list for older readers. The list keeps at most `kApprovalRetention` requests: past
// that the oldest decided ones go first, pending ones only when nothing decided is left. New requests
// enter through `enqueue_approval_request` (world_counters.hpp).

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/approval.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

inline constexpr size_t kApprovalRetention = 1000;

// Removes requests from the front of `list` until at most `limit` are left: decided ones first,
// then the oldest pending. Answers the ids removed.
std::vector<std::string> trim_approvals(std::vector<ApprovalRequest>& list, size_t limit);

// Writes the row of request `id` as the world holds it when the table takes the write (deleted
// when the request is no longer in the list). Without an approval store: success. A failure is
// logged as a warning and answered.
boost::asio::awaitable<Status> persist_approval(const ControlState& world, const WorldServices& services,
                                                std::string id);

// Start-up: stored rows, when there are any, replace the in-memory list (trimmed to the retention
// limit); an empty table receives the in-memory requests once. Errors: the listing's or the first
// failed write; memory unchanged on a listing error. No approval store: success at once.
boost::asio::awaitable<Status> hydrate_approvals_from_store(ControlState& world, const WorldServices& services);

}  // namespace qv::gateway
