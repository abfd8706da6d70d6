// GET /api/daily-review in process, through the router, on a world of 100 or 2,000 entities with
// 100,000 tasks (a year), 5,000 or 50,000 missions and a few hundred approvals: what the review
// pays for the world beside its frame. The heartbeat sections come from the heartbeat stores and are
// left out here (no store is given).
//
//   DailyReview/<entities>/<missions>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "bench/router_get.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"

namespace qv::gateway {
namespace {

constexpr size_t kTasks = 100'000;

std::shared_ptr<ControlState> review_world(size_t entities, size_t missions) {
  entities = std::max<size_t>(entities, 1);
  ControlStateSnapshot snap;
  const Timestamp now = system_clock()->now();
  using std::chrono::hours;
  for (size_t i = 0; i < entities; ++i) {
    Entity e;
    e.id = fmt::format("0b9d6f5e-1c2a-4e8b-9f3d-{:012}", i);
    e.name = fmt::format("Venture {}", i);
    e.status = "active";
    snap.entities.push_back(std::move(e));
  }
  for (size_t i = 0; i < kTasks; ++i) {
    Task t;
    t.id = fmt::format("5f0c1d2e-3a4b-4c5d-8e6f-{:012}", i);
    t.title = fmt::format("Follow up on the supplier quote #{}", i);
    t.entity_id = snap.entities[i % entities].id;
    t.priority = i % 7 == 0 ? "high" : "medium";
    t.created_at = format_rfc3339(now - hours(static_cast<int64_t>((kTasks - i) * 365 * 24 / kTasks)));
    if (i + 2'000 >= kTasks) {
      t.status = TaskStatus::Backlog;
      // A dozen overdue, a few due within the hour, the rest due in the weeks ahead.
      const size_t open = i + 2'000 - kTasks;
      const int64_t due_in =
          open < 12 ? -static_cast<int64_t>(open + 1) : (open < 16 ? 0 : 24 * (1 + open % 30));
      t.due_at = format_rfc3339(now + hours(due_in) + std::chrono::minutes(open < 16 && open >= 12 ? 20 : 0));
    } else {
      t.status = TaskStatus::Completed;
      t.completed_at = t.created_at;
    }
    snap.tasks.push_back(std::move(t));
  }
  for (size_t i = 0; i < missions; ++i) {
    Mission m;
    m.id = fmt::format("7a1b2c3d-4e5f-4a6b-8c7d-{:012}", i);
    m.entity_id = snap.entities[i % entities].id;
    m.title = fmt::format("Mission {}", i);
    m.status = i % 500 == 0 ? MissionStatus::UserInputNeeded
                            : (i % 10 == 0 ? MissionStatus::Active : MissionStatus::Completed);
    snap.missions.push_back(std::move(m));
  }
  for (size_t i = 0; i < 300; ++i) {
    ApprovalRequest a;
    a.id = fmt::format("9c8b7a6d-5e4f-4a3b-8c2d-{:012}", i);
    a.entityId = snap.entities[i % entities].id;
    a.action = "send_email";
    a.status = i % 10 == 0 ? ApprovalStatus::Pending : ApprovalStatus::Approved;
    snap.approvals.push_back(std::move(a));
  }
  return ControlState::from_snapshot(std::move(snap));
}

void BM_DailyReview(benchmark::State& state) {
  const auto entities = static_cast<size_t>(state.range(0));
  const auto missions = static_cast<size_t>(state.range(1));
  const Router router = bench::router_for(review_world(entities, missions));
  boost::asio::io_context io;
  size_t bytes = 0;
  for (auto _ : state) {
    Response res = bench::get(router, io, "/api/daily-review");
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status)).c_str());
      break;
    }
    bytes = res.body.size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DailyReview)
    ->Args({100, 5'000})
    ->Args({2'000, 5'000})
    ->Args({2'000, 50'000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::gateway
