// One create through the router for the collections kept row by row (orchestration rules, agent
// groups, agents, models), beside 10 and 5,000 records of their kind: what a create costs must not
// follow the table. The journal commits to a sink that keeps nothing, so the figure is the gateway's
// own work (the database's commit costs the same one row either way).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
namespace {

// The server state, the auth settings and the header of each request take this same value; if one
// of them differed, a create could be refused and the run would end in an error.
constexpr const char* kToken = "bench-token-0123456789abcdef";

class NullSink final : public RowSink {
 public:
  // Finishes without waiting on anything and answers with a default Status, so a commit spends no
  // time in storage.
  boost::asio::awaitable<Status> write(const std::vector<RowChange>&) override { co_return Status{}; }
};

// The order of the members matters: router is built from world, and members are initialised in the
// order they are declared.
struct Fixture {
  std::shared_ptr<ControlState> world;
  Router router;
  explicit Fixture(size_t records)
      : world(ControlState::fresh("local", "http://127.0.0.1:1", "m0")),
        router(build_router(ServerState::create("0.1.0", kToken, nullptr, "sqlite").with_control_state(world),
                            AuthServices{AuthSettings{kToken, false}, nullptr, nullptr, nullptr},
                            RateLimitSettings{true, {}, nullptr, nullptr})) {
    world->journal.attach(std::make_shared<NullSink>(), {});
    world->orchestration_rules.rewrite_all([&](std::vector<OrchestrationRule>& rules) {
      for (size_t i = 0; i < records; ++i)
        rules.push_back(OrchestrationRule{"rule-" + std::to_string(i), {}, {}, "tag", {}, {}, {}});
    });
    world->agent_groups.rewrite_all([&](std::vector<AgentGroup>& groups) {
      for (size_t i = 0; i < records; ++i)
        groups.push_back(AgentGroup{"group-" + std::to_string(i), "Group", "", ""});
    });
    world->agents.rewrite_all([&](std::vector<Agent>& agents) {
      for (size_t i = 0; i < records; ++i) {
        // Every seeded agent belongs to group-0, the first id the group loop above makes, so this
        // needs at least one record.
        agents.push_back(
            Agent{"agent-" + std::to_string(i), "group-0", "Agent", "writer", "general", "", "", "", ""});
      }
    });
    world->llm_models.rewrite_all([&](std::vector<LlmModel>& models) {
      for (size_t i = 0; i < records; ++i)
        models.push_back(LlmModel{"model-" + std::to_string(i), "p", "m", false});
    });
    boost::asio::io_context io;
    // co_spawn only queues the commit; io.run() carries it out on this thread, and get() then
    // rethrows whatever it threw. The seeded rows are thus committed before a create is timed.
    auto done = boost::asio::co_spawn(io, world->journal.commit_all(), boost::asio::use_future);
    io.run();
    (void)done.get();
  }
};

// Each create is taken away again outside the timing, so the list stays at its size.
template <class Drop>
void run_create(benchmark::State& state, const char* path, const char* body, Drop drop) {
  // Built ahead of the loop, so seeding is not part of the measured time.
  Fixture fixture(static_cast<size_t>(state.range(0)));
  boost::asio::io_context io;
  for (auto _ : state) {
    Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.peer_address = "127.0.0.1";
    req.headers.set("Authorization", std::string("Bearer ") + kToken);
    req.headers.set("Content-Type", "application/json");
    auto answer = boost::asio::co_spawn(io, fixture.router.dispatch(req), boost::asio::use_future);
    // A run() that has used up its work leaves the context stopped. Without restart(), the second
    // pass's run() would return at once with the request still queued, and answer.get() would wait
    // forever.
    io.restart();
    io.run();
    Response res = answer.get();
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status) + ": " + res.body).c_str());
      break;
    }
    state.PauseTiming();
    drop(*fixture.world);
    state.ResumeTiming();
  }
}

template <class T>
void drop_last(DurableList<T>& list) {
  // Counts on a create adding its row at the end: with 10 seeded, the new one is rows[10], and
  // erasing it by id brings the size back to 10. An empty list is left as it is.
  list.write([](RowEditor<T>& rows) {
    if (!rows.empty()) rows.erase(rows[rows.size() - 1].id);
  });
}

void BM_CreateRule(benchmark::State& state) {
  run_create(state, "/api/orchestration/rules", R"({"match_tag":"bench"})",
             [](ControlState& w) { drop_last(w.orchestration_rules); });
}
void BM_CreateAgentGroup(benchmark::State& state) {
  run_create(state, "/api/agent-groups", R"({"name":"Bench"})", [](ControlState& w) {
    drop_last(w.agent_groups);
    // Trimmed along with the groups, so that rows a group's create puts here do not pile up from
    // one iteration to the next.
    drop_last(w.director_states);
  });
}
void BM_CreateAgent(benchmark::State& state) {
  run_create(state, "/api/agents", R"({"name":"Bench","role":"writer","group_id":"group-0"})",
             [](ControlState& w) { drop_last(w.agents); });
}
void BM_CreateModel(benchmark::State& state) {
  run_create(state, "/api/llm/models", R"({"provider_id":"p","name":"bench"})",
             [](ControlState& w) { drop_last(w.llm_models); });
}
// Arg reaches run_create as state.range(0). The library may call the function several times while
// it settles the iteration count, and each call builds a new Fixture.
BENCHMARK(BM_CreateRule)->Arg(10)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateAgentGroup)->Arg(10)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateAgent)->Arg(10)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateModel)->Arg(10)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::gateway
