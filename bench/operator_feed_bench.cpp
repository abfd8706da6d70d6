// GET /api/operator-feed in process, on a world whose in-memory feed is full: every workspace at its
// cap of newest events (kOperatorFeedMemoryCap), as a home of long use keeps it, with 2,000
// entities over ten workspaces.
//
//   FeedPage/<query>       the route through the router: 0 the first page of 50, 1 a page at offset
//                          400, 2 narrowed to one task, 3 narrowed to one entity
//   FeedPageByCopy/<query> the same answer the way the route made it before: the whole feed copied
//                          under the lock, filtered, reversed and cut to its page
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/router_get.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/world/feed_appender.hpp"

namespace qv::gateway {
namespace {

constexpr size_t kEntities = 2000;
constexpr size_t kWorkspaces = 10;

std::string entity_id(size_t i) {
  return fmt::format("0b9d6f5e-1c2a-4e8b-9f3d-{:012}", i);
}

std::shared_ptr<ControlState> feed_world() {
  ControlStateSnapshot snap;
  for (size_t i = 0; i < kEntities; ++i) {
    Entity e;
    e.id = entity_id(i);
    e.name = fmt::format("Entity {}", i);
    e.owner = i % kWorkspaces == 0 ? "default" : fmt::format("team-{}", i % kWorkspaces);
    snap.entities.push_back(std::move(e));
  }
  // Each workspace at its cap: events of its entities in turn, the default one's every second
  // event without an entity.
  const size_t events = kOperatorFeedMemoryCap * kWorkspaces;
  for (size_t n = 0; n < events; ++n) {
    const size_t workspace = n % kWorkspaces;
    const size_t entity = (n / kWorkspaces * kWorkspaces + workspace) % kEntities;
    OperatorFeedEvent e;
    e.id = fmt::format("5f0c1d2e-3a4b-4c5d-8e6f-{:012}", n);
    e.timestamp = fmt::format("2026-06-01T{:02}:{:02}:{:02}Z", n / 3600 % 24, n / 60 % 60, n % 60);
    e.kind = OperatorFeedKind::TaskCompleted;
    e.taskId = fmt::format("7a1b2c3d-4e5f-4a6b-8c7d-{:012}", n % 700);
    if (workspace != 0 || n % 20 != 0) e.entityId = entity_id(entity);
    e.title = fmt::format("Task #{} completed", n);
    e.detail = "status=done attempts=1 reason=finished";
    snap.operator_feed.push_back(std::move(e));
  }
  return ControlState::from_snapshot(std::move(snap));
}

const char* query_of(int64_t which) {
  switch (which) {
    case 0:
      return "limit=50";
    case 1:
      return "limit=50&offset=400";
    case 2:
      return "task_id=7a1b2c3d-4e5f-4a6b-8c7d-000000000010";
    default:
      return "entity_id=0b9d6f5e-1c2a-4e8b-9f3d-000000000010";
  }
}

void BM_FeedPage(benchmark::State& state) {
  static const Router router = bench::router_for(feed_world());
  boost::asio::io_context io;
  for (auto _ : state) {
    Response res = bench::get(router, io, "/api/operator-feed", query_of(state.range(0)));
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_FeedPage)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The way before: a copy of the whole feed per request (the frame and the JSON left out).
void BM_FeedPageByCopy(benchmark::State& state) {
  static const std::shared_ptr<ControlState> world = feed_world();
  const std::string wanted_task = "7a1b2c3d-4e5f-4a6b-8c7d-000000000010";
  const std::string wanted_entity = entity_id(10);
  const int64_t which = state.range(0);
  boost::asio::io_context io;
  for (auto _ : state) {
    const VisibleIds visible = world->entities.read([&](const std::vector<Entity>& entities) {
      return entity_ids_for_workspace(entities, "default", std::nullopt);
    });
    auto work = [&]() -> boost::asio::awaitable<size_t> {
      std::vector<OperatorFeedEvent> events;
      {
        auto feed = co_await world->operator_feed.read();
        events = *feed;
      }
      std::erase_if(events, [&](const OperatorFeedEvent& e) {
        return !feed_visible_in_workspace(e, visible, "default") || (which == 2 && e.taskId != wanted_task) ||
               (which == 3 && e.entityId != wanted_entity);
      });
      std::reverse(events.begin(), events.end());
      api::PageQuery q{50, which == 1 ? std::optional<uint64_t>(400) : std::nullopt};
      auto page = api::paginate(std::move(events), q);
      co_return page.items.size();
    };
    auto answer = boost::asio::co_spawn(io, work(), boost::asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(answer.get());
  }
}
BENCHMARK(BM_FeedPageByCopy)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::gateway
