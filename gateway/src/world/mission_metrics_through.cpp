#include "gateway/src/world/mission_metrics_through.hpp"

#include <algorithm>

#include <spdlog/logger.h>

#include "gateway/src/store/mission_metrics_store.hpp"

namespace qv::gateway {

boost::asio::awaitable<Status> persist_mission_metrics(ControlState& world, const WorldServices&) {
  // The counters are kept row by row: what was counted is queued on the world's journal already.
  Status written = co_await world.journal.commit_all();
  if (!written) {
    state_log()->warn("mission metrics could not be committed error={}", written.error().joined());
  }
  co_return written;
}

boost::asio::awaitable<Status> hydrate_mission_metrics(ControlState& world, const WorldServices& services) {
  auto store = services.mission_metrics;
  if (!store) co_return Status{};
  auto stored = co_await store->list_all();
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  if (stored->empty()) co_return Status{};
  // The table of earlier versions: a counter it holds higher is raised to it (and so written to the
  // counters' own table), the others are left alone.
  world.mission_metrics.write([&](MapEditor<uint64_t>& metrics) {
    for (const auto& [name, count] : *stored) {
      auto mine = metrics.rows().find(name);
      if (mine == metrics.rows().end() || mine->second < count) metrics.set(name, count);
    }
  });
  co_return Status{};
}

}  // namespace qv::gateway
