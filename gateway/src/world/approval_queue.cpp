#include "gateway/src/world/approval_queue.hpp"

#include <spdlog/logger.h>

#include "gateway/src/store/approval_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

}  // namespace

std::vector<std::string> trim_approvals(std::vector<ApprovalRequest>& list, size_t limit) {
  std::vector<std::string> removed;
  if (list.size() <= limit) return removed;
  size_t excess = list.size() - limit;
  // Decided requests go first: a pending one is still waiting for the user.
  std::vector<ApprovalRequest> kept;
  kept.reserve(list.size());
  for (auto& r : list) {
    if (excess > 0 && r.status != ApprovalStatus::Pending) {
      removed.push_back(r.id);
      --excess;
    } else {
      kept.push_back(std::move(r));
    }
  }
  if (excess > 0) {
    removed.reserve(removed.size() + excess);
    for (size_t i = 0; i < excess; ++i) removed.push_back(kept[i].id);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  list = std::move(kept);
  return removed;
}

asio::awaitable<Status> persist_approval(const ControlState& world, const WorldServices& services, std::string id) {
  auto store = services.approvals;
  if (!store) co_return Status{};
  std::function<std::optional<ApprovalRequest>()> latest = [&world, id]() -> std::optional<ApprovalRequest> {
    return world.approvals.read([&](const std::vector<ApprovalRequest>& list) -> std::optional<ApprovalRequest> {
      for (const auto& r : list) {
        if (r.id == id) return r;
      }
      return std::nullopt;
    });
  };
  auto s = co_await store->write_latest(id, std::move(latest));
  if (!s) {
    state_log()->warn("approval write-through failed; the next change of the request retries approval_id={} error={}",
                      id, s.error().joined());
  }
  co_return s;
}

asio::awaitable<Status> hydrate_approvals_from_store(ControlState& world, const WorldServices& services) {
  auto store = services.approvals;
  if (!store) co_return Status{};
  auto stored = co_await store->list_all();
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  if (!stored->empty()) {
    std::vector<ApprovalRequest> rows = std::move(*stored);
    const std::vector<std::string> trimmed = trim_approvals(rows, kApprovalRetention);
    world.approvals.write([&](std::vector<ApprovalRequest>& list) { list = std::move(rows); });
    for (const auto& id : trimmed) co_await persist_approval(world, services, id);
    co_return Status{};
  }
  const std::vector<ApprovalRequest> current = world.approvals.copy();
  for (const auto& r : current) {
    if (auto s = co_await store->upsert(r); !s) co_return s;
  }
  co_return Status{};
}

}  // namespace qv::gateway
