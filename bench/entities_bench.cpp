// The entity list of the real quorvessan-world binary at size: 10,000 entities (a tenth of them in
// another workspace) in a real SQLite file and snapshot, sixteen client threads on keep-alive
// connections, a fixed time per figure, one gateway for both figures.
//
//   Departments   GET /api/departments, answered from memory: the frame's own ceiling
//   Entities      GET /api/entities?limit=50, the first page of the caller's entities, each with its
//                 readiness computed afresh; also its throughput and 99th percentile against the
//                 departments run (target: at least half the departments' throughput)
//   EntityCreate  POST /api/entities, one entity after another, in turn in a home of 10 and in one
//                 of 5,000 entities (each with its default heartbeats): the create's median at 5,000
//                 against its median at 10 (target: at most 1.5 times)
//   EntityRoutes/<entities>  one client asking GET /api/entity-workspace/pending, /api/heartbeats and
//                 /api/daily-review in turn for a fixed time, in a home of 100 and of 2,000 entities
//                 (each with its default heartbeats: about 4,000 beats at 2,000), the first 2 or
//                 40 of them with a task waiting: each route's median and 99th percentile, and the
//                 size of its answer
//
// QV_ENTITY_ROUTES_ONLY (pending, heartbeats or review) asks that one route alone, to profile it.
//
// The figures start once the gateway has been left alone for QV_ENTITIES_SETTLE_SECS (15) after it
// answers. QV_BENCH_WORLD_BINARY names another gateway binary to measure (an older build, to compare
// against).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/load_figures.hpp"
#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/startup/store_schemas.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "memory/database.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;

constexpr int kClients = 16;
constexpr size_t kEntities = 10'000;
constexpr size_t kFewEntities = 10;
constexpr size_t kManyEntities = 5'000;
constexpr auto kRun = std::chrono::seconds(3);

void check(const Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().joined());
}

// Entities of the weight a user's have: a description, a foundation, some set-up answers.
std::vector<Entity> make_entities(size_t count) {
  std::vector<Entity> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Entity e;
    e.id = new_uuid();
    e.name = fmt::format("Venture {}", i);
    e.status = "Active";
    e.dept = "General";
    e.owner = i % 10 == 9 ? "acme" : "default";
    e.workspace_id = e.owner;
    e.visibility = EntityVisibility::Workspace;
    e.description = fmt::format(
        "Profile: a small business selling handmade goods online, number {}. "
        "Goals: reach a steady monthly revenue and hire a first helper.",
        i);
    e.profile = "a small business selling handmade goods online";
    e.goals = "reach a steady monthly revenue and hire a first helper.";
    e.path = fmt::format("/spaces/{}/venture-{}", *e.owner, i);
    e.default_workspace_root = fmt::format("venture-{}", i);
    e.setup.what_it_is = "An online shop";
    if (i % 3 == 0) e.setup.backend_stack = "Postgres and a small API";
    e.colour = pick_entity_colour(e.id);
    refresh_entity_readiness(e);
    out.push_back(std::move(e));
  }
  return out;
}

// The home as the gateway keeps it: the entity table, the entities' default heartbeats and the
// snapshot (record and file), so the start finds nothing left to write.
void build_home(const fs::path& home, size_t count) {
  std::vector<Entity> entities = make_entities(count);
  fs::create_directories(home / ".quorvessan-world");
  BlockingPools pools;
  auto db = memory::open_database("file://" + (home / ".quorvessan-world" / "db").string(), pools.io());
  if (!db) throw std::runtime_error("open database: " + db.error().joined());
  StoreHandles stores = qv::test::run_coro(define_store_schemas(*db, pools.cpu()));
  check(qv::test::run_coro((*db)->begin_setup()), "begin");
  std::function<std::vector<Entity>()> current = [&] { return entities; };
  check(qv::test::run_coro(stores.entities->sync_all(current)), "entities");
  auto beats = qv::test::run_coro(backfill_default_heartbeats(stores.heartbeats, entities, *system_clock()));
  if (!beats) throw std::runtime_error("heartbeats: " + beats.error().joined());
  ControlState world;
  world.entities.write([&](auto& l) { l = entities; });
  auto snapshot = qv::test::run_coro(world.snapshot());
  check(qv::test::run_coro(stores.snapshots->save(snapshot)), "snapshot record");
  check(qv::test::run_coro((*db)->end_setup()), "commit");
  std::ofstream(home / ".quorvessan-world" / "control_state.json", std::ios::binary)
      << json::to_json_pretty(snapshot);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Target {
  qv::test::TempDir home;
  GatewayProcess gateway;
  HeaderList auth;

  static GatewayOptions options(const fs::path& home, size_t count) {
    build_home(home, count);
    GatewayOptions o;
    o.home = home;
    if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) o.program = other;
    return o;
  }

  explicit Target(size_t count = kEntities) : gateway(GatewayProcess::start(options(home.path(), count))) {
    const std::string token = read_file(home.path() / ".quorvessan-world" / "gateway_auth_token");
    auth = {{"Authorization", "Bearer " + token}};
    // The start's own work on the entities (its first persistence pass) is left to end first, so
    // that no figure pays for it.
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds()));
  }

  static long settle_seconds() {
    const char* v = std::getenv("QV_ENTITIES_SETTLE_SECS");
    return v && *v ? std::strtol(v, nullptr, 10) : 15;
  }
};

Target& target() {
  static Target t;
  return t;
}

using bench::LoadFigures;
using bench::report;

LoadFigures departments_figures;

void BM_Departments(benchmark::State& state) {
  auto& t = target();
  for (auto _ : state) {
    departments_figures = bench::load(t.gateway.port(), kClients, kRun, [&](GatewayClient& c, int, size_t) {
      return c.get("/api/departments", t.auth).status == 200;
    });
  }
  report(state, departments_figures);
}
BENCHMARK(BM_Departments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Entities(benchmark::State& state) {
  auto& t = target();
  LoadFigures f;
  for (auto _ : state) {
    f = bench::load(t.gateway.port(), kClients, kRun, [&](GatewayClient& c, int, size_t) {
      auto r = c.get("/api/entities?limit=50", t.auth);
      // A full page of 50 entities weighs about 45 KB; the caller sees the 9,000 entities of
      // its workspace and the personal space its first request made.
      return r.status == 200 && r.body.size() > 40'000 && r.body.find("\"total\":9001") != std::string::npos;
    });
  }
  report(state, f);
  if (departments_figures.per_second > 0) {
    state.counters["x_departments_per_s"] = f.per_second / departments_figures.per_second;
    state.counters["x_departments_p99"] = f.p99_ms / departments_figures.p99_ms;
  }
}
BENCHMARK(BM_Entities)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A home of its own per size: the creates add to the entities they are measured against.
Target& create_target(size_t count) {
  static Target few(kFewEntities);
  if (count == kFewEntities) return few;
  static Target many(kManyEntities);
  return many;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One create after the other, in turn on the gateway of each size: both figures see the same
// machine, however busy it is meanwhile.
void BM_EntityCreate(benchmark::State& state) {
  Target& few = create_target(kFewEntities);
  Target& many = create_target(kManyEntities);
  std::vector<double> at_few, at_many;
  size_t failures = 0;
  for (auto _ : state) {
    GatewayClient few_client(few.gateway.port()), many_client(many.gateway.port());
    auto create = [&](Target& t, GatewayClient& c, size_t n, std::vector<double>& into) {
      HeaderList headers = t.auth;
      headers.emplace_back("Content-Type", "application/json");
      const std::string body = fmt::format(
          R"({{"name":"Bench venture {}","description":"Goals: sell the first hundred boxes this month."}})",
          n);
      const auto sent = std::chrono::steady_clock::now();
      auto r = c.request("POST", "/api/entities", body, headers);
      into.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      if (r.status != 200 || r.body.find("\"id\"") == std::string::npos) ++failures;
    };
    const auto end = std::chrono::steady_clock::now() + 2 * kRun;
    for (size_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
      create(few, few_client, n, at_few);
      create(many, many_client, n, at_many);
    }
  }
  const double p50_few = median(at_few), p50_many = median(at_many);
  state.counters["creates"] = static_cast<double>(at_few.size());
  state.counters["p50_ms_at_10"] = p50_few;
  state.counters["p50_ms_at_5000"] = p50_many;
  state.counters["x_p50_at_10"] = p50_few > 0 ? p50_many / p50_few : 0;
  state.counters["failed"] = static_cast<double>(failures);
}
BENCHMARK(BM_EntityCreate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A task waiting to run for each of the first `count` entities the caller sees: their folders are
// relative, so each is a pending question the host gate is asked about.
size_t give_work(Target& t, size_t count) {
  GatewayClient client(t.gateway.port());
  auto page = client.get(fmt::format("/api/entities?limit={}", count), t.auth);
  if (page.status != 200) throw std::runtime_error("entities: " + std::to_string(page.status));
  HeaderList headers = t.auth;
  headers.emplace_back("Content-Type", "application/json");
  size_t made = 0;
  const Json listed = Json::parse(page.body);
  for (const auto& e : listed.at("items")) {
    const std::string body = Json{{"title", "Set up the shop"}, {"entity_id", e.at("id")}}.dump();
    auto r = client.request("POST", "/api/tasks", body, headers);
    if (r.status != 200) throw std::runtime_error(fmt::format("task: {} {}", r.status, r.body));
    ++made;
  }
  return made;
}

void BM_EntityRoutes(benchmark::State& state) {
  static Target hundred(100);
  static Target two_thousand(2'000);
  static const size_t work_at_hundred = give_work(hundred, 2);
  static const size_t work_at_two_thousand = give_work(two_thousand, 40);
  Target& t = state.range(0) == 100 ? hundred : two_thousand;
  state.counters["entities_with_work"] =
      static_cast<double>(state.range(0) == 100 ? work_at_hundred : work_at_two_thousand);
  static constexpr std::array<const char*, 3> kRoutes = {"/api/entity-workspace/pending", "/api/heartbeats",
                                                         "/api/daily-review"};
  static constexpr std::array<const char*, 3> names = {"pending", "heartbeats", "review"};
  const char* only = std::getenv("QV_ENTITY_ROUTES_ONLY");
  std::array<std::vector<double>, kRoutes.size()> taken;
  std::array<size_t, kRoutes.size()> bytes{};
  size_t failures = 0;
  for (auto _ : state) {
    GatewayClient client(t.gateway.port());
    const auto end = std::chrono::steady_clock::now() + 2 * kRun;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t k = 0; k < kRoutes.size(); ++k) {
        if (only && *only && std::string_view(only) != names[k]) continue;
        const auto sent = std::chrono::steady_clock::now();
        auto r = client.get(kRoutes[k], t.auth);
        taken[k].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        bytes[k] = r.body.size();
        if (r.status != 200) ++failures;
      }
    }
  }
  for (size_t k = 0; k < kRoutes.size(); ++k) {
    std::sort(taken[k].begin(), taken[k].end());
    state.counters[fmt::format("{}_p50_ms", names[k])] = median(taken[k]);
    state.counters[fmt::format("{}_p99_ms", names[k])] =
        taken[k].empty() ? 0 : taken[k][std::min(taken[k].size() - 1, taken[k].size() * 99 / 100)];
    state.counters[fmt::format("{}_bytes", names[k])] = static_cast<double>(bytes[k]);
  }
  state.counters["failed"] = static_cast<double>(failures);
}
BENCHMARK(BM_EntityRoutes)->Arg(100)->Arg(2'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
