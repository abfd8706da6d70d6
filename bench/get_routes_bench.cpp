// Every GET route of the real quorvessan-world binary, on a home of 10 tasks and on a year of data
// (100,000 tasks, 20,000 captures, 5,000 missions, 100,000 feed events): the median time of each,
// so that a route whose cost follows the world instead of its answer shows as the one whose figure
// grows. The routes are the assembled router's own census; a `{name}` segment is filled with an id
// of the home's records of the collection named before it (a task, an entity, a mission, a
// capture), or with text that names nothing. Catch-all routes (the dashboard, unknown /api paths)
// and the voice socket are left out.
//
//   QV_ROUTES_REQUESTS     requests per route and home (30)
//   QV_ROUTES_SETTLE_SECS  how long each gateway is left alone after it answers /health, so that its
//                          start-up pass is over before the first request (20)
//   QV_SCALE_TASKS, QV_SCALE_CAPTURES, QV_SCALE_MISSIONS, QV_SCALE_FEED   the large home
//
// The table is printed on standard error, one row per route: its status, p50 on each home and
// their ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/scale_home.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using namespace qv::gateway::scale_home;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;

struct RouteFigure {
  int status = 0;
  double p50_ms = 0;
};

// The GET patterns the gateway serves, from its own router.
std::vector<std::string> get_patterns() {
  RateLimitSettings limits;
  limits.loopback_bind = true;
  const Router router = build_router(ServerState::initial("sqlite"),
                                     AuthServices{{"census", false}, nullptr, nullptr, nullptr}, limits);
  std::vector<std::string> out;
  for (const auto& r : router.routes()) {
    if (r.method != "GET" || r.pattern.find("{*") != std::string::npos) continue;
    if (r.pattern == "/api/voice/session") continue;
    out.push_back(r.pattern);
  }
  return out;
}

// The id of the first record a list route answers (a paging object or a bare array), or none.
std::string first_id(GatewayClient& client, const HeaderList& auth, const std::string& target) {
  test::HttpReply r = client.request("GET", target, "", auth);
  if (r.status != 200) return "none";
  Json body = Json::parse(r.body, nullptr, false);
  const Json* list = body.is_object() && body.contains("items") ? &body["items"] : &body;
  if (!list->is_array() || list->empty() || !(*list)[0].contains("id")) return "none";
  return (*list)[0]["id"].get<std::string>();
}

std::string fill(const std::string& pattern, const std::map<std::string, std::string>& ids) {
  std::string out;
  std::string previous;
  size_t i = 1;
  while (i <= pattern.size()) {
    size_t end = pattern.find('/', i);
    if (end == std::string::npos) end = pattern.size();
    std::string seg = pattern.substr(i, end - i);
    if (!seg.empty() && seg.front() == '{') {
      auto it = ids.find(previous);
      seg = it == ids.end() ? "none" : it->second;
    }
    out += "/" + seg;
    previous = pattern.substr(i, end - i);
    i = end + 1;
  }
  return out;
}

std::map<std::string, RouteFigure> measure_home(const Sizes& sizes,
                                                const std::vector<std::string>& patterns) {
  qv::test::TempDir home;
  build_home(home.path(), sizes);
  GatewayProcess gw = GatewayProcess::start(GatewayOptions{.home = home.path()});
  const std::string token =
      qv::test::read_text_file(home.path() / ".quorvessan-world" / "gateway_auth_token");
  const HeaderList auth{{"Authorization", "Bearer " + token}};
  std::this_thread::sleep_for(std::chrono::seconds(setting("QV_ROUTES_SETTLE_SECS", 20)));
  GatewayClient client(gw.port());
  const std::map<std::string, std::string> ids = {
      {"tasks", first_id(client, auth, "/api/tasks?limit=1")},
      {"entities", first_id(client, auth, "/api/entities")},
      {"missions", first_id(client, auth, "/api/missions?limit=1")},
      {"captures", first_id(client, auth, "/api/captures?limit=1")},
  };
  const size_t requests = std::max<size_t>(1, setting("QV_ROUTES_REQUESTS", 30));
  std::map<std::string, RouteFigure> out;
  for (const auto& pattern : patterns) {
    const std::string target = fill(pattern, ids);
    std::vector<double> ms;
    RouteFigure f;
    try {
      for (size_t i = 0; i < requests; ++i) {
        const auto sent = Clock::now();
        test::HttpReply r = client.request("GET", target, "", auth);
        ms.push_back(ms_since(sent));
        f.status = r.status;
      }
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}: {}\n", target, e.what());
      f.status = -1;
    }
    if (!ms.empty()) {
      std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
      f.p50_ms = ms[ms.size() / 2];
    }
    out[pattern] = f;
  }
  gw.stop(SIGTERM);
  return out;
}

void GetRoutes(benchmark::State& state) {
  const std::vector<std::string> patterns = get_patterns();
  std::map<std::string, RouteFigure> small, large;
  for (auto _ : state) {
    small = measure_home(Sizes{.tasks = 10, .captures = 2, .missions = 2, .feed = 10}, patterns);
    large = measure_home(Sizes{}, patterns);
  }
  double worst_large = 0;
  double worst_ratio = 0;
  fmt::print(
      stderr,
      "\n| route | status | p50 at 10 tasks (ms) | p50 at {} tasks (ms) | ratio |\n|---|---|---|---|---|\n",
      Sizes{}.tasks);
  for (const auto& pattern : patterns) {
    const RouteFigure& s = small[pattern];
    const RouteFigure& l = large[pattern];
    const double ratio = s.p50_ms > 0 ? l.p50_ms / s.p50_ms : 0;
    worst_large = std::max(worst_large, l.p50_ms);
    worst_ratio = std::max(worst_ratio, ratio);
    fmt::print(stderr, "| `{}` | {} / {} | {:.2f} | {:.2f} | {:.1f} |\n", pattern, s.status, l.status,
               s.p50_ms, l.p50_ms, ratio);
  }
  state.counters["routes"] = static_cast<double>(patterns.size());
  state.counters["worst_p50_large_ms"] = worst_large;
  state.counters["worst_ratio"] = worst_ratio;
}

BENCHMARK(GetRoutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
