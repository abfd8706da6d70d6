#include "gateway/src/world/mission_metrics_through.hpp"

#include <algorithm>

#include "gateway/src/store/mission_metrics_store.hpp"

namespace qv::gateway {

boost::asio::awaitable<Status> persist_mission_metrics(ControlState& world, const WorldServices& services) {
  auto store = services.mission_metrics;
  if (!store) co_return Status{};
  Status written = co_await store->upsert_all(world.mission_metrics.copy());
  if (!written) {
    state_log()->warn("mission metrics write-through failed; the snapshot will keep them error={}",
                      written.error().joined());
  }
  co_return written;
}

boost::asio::awaitable<Status> hydrate_mission_metrics(ControlState& world, const WorldServices& services) {
  auto store = services.mission_metrics;
  if (!store) co_return Status{};
  auto stored = co_await store->list_all();
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  if (stored->empty()) co_return co_await persist_mission_metrics(world, services);
  world.mission_metrics.write([&](MetricMap& metrics) {
    for (const auto& [name, count] : *stored) {
      uint64_t& mine = metrics[name];
      mine = std::max(mine, count);
    }
  });
  co_return Status{};
}

}  // namespace qv::gateway
