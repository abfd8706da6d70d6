// Whole requests through the gateway's router (bearer check, workspace layer, handler, JSON) over a
// busy world: 200 entities, 10,000 tasks, 500 feed events and 2,000 captures.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/time.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
namespace {

// Both sides use this one value: the fixture gives it to the server state and the auth settings,
// and run_request sends it as the bearer token.
constexpr const char* kToken = "bench-token-0123456789abcdef";

std::shared_ptr<ControlState> busy_world() {
  ControlStateSnapshot snap;
  // Every timestamp below is an offset from this one reading, so ages and due times stay
  // consistent however long the filling takes.
  const Timestamp now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (int i = 0; i < 200; ++i) {
    Entity e;
    e.id = "entity-" + std::to_string(i);
    e.name = "Entity " + std::to_string(i);
    e.owner = "default";
    snap.entities.push_back(std::move(e));
  }
  for (int i = 0; i < 10000; ++i) {
    Task t;
    t.id = "task-" + std::to_string(i);
    t.title = "Follow up on the supplier quote #" + std::to_string(i);
    t.dept = "General";
    t.status = static_cast<TaskStatus>(i % 6);
    // Tasks wrap round the 200 entities, 50 to each.
    t.entity_id = "entity-" + std::to_string(i % 200);
    // Priority moves in step with status: i % 3 is 0 only when i % 6 is 0 or 3, so high tasks
    // carry just those two status values.
    t.priority = (i % 3 == 0) ? "high" : "medium";
    t.created_at = format_rfc3339(now - std::chrono::hours(48));
    // Due times run from 2000 minutes ago (i = 0) through now (i = 2000) to 1999 minutes ahead (i
    // = 3999), then repeat, which mixes overdue and coming tasks.
    t.due_at = format_rfc3339(now + std::chrono::minutes((i % 4000) - 2000));
    if (i % 5 == 0) t.completed_at = format_rfc3339(now - std::chrono::hours(i % 72));
    snap.tasks.push_back(std::move(t));
  }
  for (int i = 0; i < 500; ++i) {
    OperatorFeedEvent ev;
    ev.id = "feed-" + std::to_string(i);
    // Newest first, 7 seconds apart: the last event (i = 499) is 3493 seconds old, so the whole
    // feed fits within an hour.
    ev.timestamp = format_rfc3339(now - std::chrono::seconds(i * 7));
    ev.entityId = "entity-" + std::to_string(i % 200);
    ev.title = "Task finished";
    snap.operator_feed.push_back(std::move(ev));
  }
  for (int i = 0; i < 2000; ++i) {
    RawCapture c;
    c.id = "capture-" + std::to_string(i);
    // Alternating owners leave 1,000 captures in each of the two workspaces.
    c.workspace_id = (i % 2 == 0) ? "default" : "other";
    c.source = "chat";
    c.raw_text = "Remember to call the landlord about the boiler";
    c.created_at = format_rfc3339(now - std::chrono::seconds(i * 13));
    c.updated_at = c.created_at;
    snap.raw_captures.push_back(std::move(c));
  }
  return ControlState::from_snapshot(std::move(snap));
}

struct Fixture {
  Router router;
  explicit Fixture(std::shared_ptr<ControlState> world)
      : router(build_router(ServerState::create("0.1.0", kToken, nullptr, "sqlite").with_control_state(world),
                            AuthServices{AuthSettings{kToken, false}, nullptr, nullptr, nullptr},
                            // A loopback bind: the per-minute limits would otherwise answer 429.
                            RateLimitSettings{true, {}, nullptr, nullptr})) {}
};

void run_request(benchmark::State& state, const char* path) {
  // Built on the first call, before the timed loop, then shared by all the benchmarks here and by
  // repeated calls of each, so filling the world is never timed.
  static Fixture fixture(busy_world());
  boost::asio::io_context io;
  size_t bytes = 0;
  for (auto _ : state) {
    Request req;
    req.method = "GET";
    req.path = path;
    req.peer_address = "127.0.0.1";
    req.headers.set("Authorization", std::string("Bearer ") + kToken);
    // This only queues the coroutine; nothing runs until io.run() below, on this same thread.
    auto answer = boost::asio::co_spawn(io, fixture.router.dispatch(req), boost::asio::use_future);
    // run() leaves the context stopped once its work is done. Without the restart, the second pass
    // would return from run() at once and answer.get() would wait forever.
    io.restart();
    io.run();
    Response res = answer.get();
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status) + ": " + res.body).c_str());
      break;
    }
    bytes = res.body.size();
    benchmark::DoNotOptimize(res);
  }
  // Uses the size of the last answer for every iteration, so the rate assumes that answers to one
  // path keep the same length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The frame's own cost: a small answer behind the bearer and workspace layers.
void BM_Departments(benchmark::State& state) {
  run_request(state, "/api/departments");
}
BENCHMARK(BM_Departments)->Unit(benchmark::kMicrosecond);

void BM_DailyReview(benchmark::State& state) {
  run_request(state, "/api/daily-review");
}
BENCHMARK(BM_DailyReview)->Unit(benchmark::kMillisecond);

void BM_Activity(benchmark::State& state) {
  run_request(state, "/api/activity");
}
BENCHMARK(BM_Activity)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::gateway
