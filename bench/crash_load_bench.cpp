// Acknowledged writes under load through kill -9: sixteen client threads write to the real binary
// (four each on entity connections, captures, approvals and tasks, whose creation also files a feed
// event, looked up in the feed's table), the gateway is killed with SIGKILL at a random moment 0.3 to 2 s in,
// and after a restart on the same home every change that was answered 2xx must be there. Each trial has a
// fresh home.
//
//   acked_<kind>     changes answered 2xx, over all trials
//   missing_<kind>   of those, absent after the restart (the figure that must be 0)
//   kill_ms          mean time from the first write to the kill
//
// QV_BENCH_CRASH_TRIALS sets the number of trials (default 5); QV_BENCH_WORLD_BINARY names another
// gateway binary (an older build, to compare against).
#include <benchmark/benchmark.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using Json = nlohmann::ordered_json;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;
using Clock = std::chrono::steady_clock;

constexpr int kWriters = 16;
constexpr const char* kToken = "crash-load-token-9b41";

enum Kind { kConnection, kCapture, kApproval, kTask, kFeed, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {"connection", "capture", "approval", "task", "feed"};

HeaderList auth(bool json) {
  HeaderList h{{"Authorization", std::string("Bearer ") + kToken}};
  if (json) h.emplace_back("Content-Type", "application/json");
  return h;
}

GatewayProcess start(const std::filesystem::path& home) {
  GatewayOptions o;
  o.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  o.home = home;
  if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) o.program = other;
  return GatewayProcess::start(std::move(o));
}

Json get_json(GatewayClient& client, const std::string& target) {
  auto r = client.get(target, auth(false));
  if (r.status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(r.status));
  return Json::parse(r.body);
}

// Every id a paged listing holds, page by page.
std::set<std::string> paged_ids(GatewayClient& client, const std::string& target,
                                const std::string& key = "id") {
  std::set<std::string> ids;
  for (size_t offset = 0;; offset += 200) {
    const std::string sep = target.find('?') == std::string::npos ? "?" : "&";
    Json page = get_json(client, target + sep + "limit=200&offset=" + std::to_string(offset));
    for (const auto& item : page["items"]) {
      if (item.contains(key) && item[key].is_string()) ids.insert(item[key].get<std::string>());
    }
    if (!page.value("hasMore", false)) break;
  }
  return ids;
}

std::set<std::string> array_ids(const Json& list) {
  std::set<std::string> ids;
  for (const auto& item : list) ids.insert(item.value("id", ""));
  return ids;
}

struct Trial {
  std::array<size_t, kKinds> acked{};
  std::array<size_t, kKinds> missing{};
  double kill_ms = 0;
};

Trial run_trial(std::mt19937& random) {
  qv::test::TempDir home;
  std::string entity;
  {
    auto gw = start(home.path());
    GatewayClient client(gw.port());
    auto made = client.request("POST", "/api/entities", R"({"name":"Load Crash Co"})", auth(true));
    if (made.status != 200) throw std::runtime_error("creating the entity failed: " + made.body);
    entity = Json::parse(made.body)["id"].get<std::string>();
    // The entity is on disk before the load starts: what is lost later is the writers' own.
    if (gw.stop() != 0) throw std::runtime_error("the gateway did not stop cleanly");
  }

  auto gw = start(home.path());
  std::mutex mutex;
  std::array<std::vector<std::string>, kKinds> acked;
  std::atomic<bool> killed{false};
  std::vector<std::thread> writers;
  const auto began = Clock::now();
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      const Kind kind = static_cast<Kind>(t % 4);
      try {
        GatewayClient client(gw.port());
        for (size_t n = 0; !killed.load(); ++n) {
          const std::string marker = "w" + std::to_string(t) + "-" + std::to_string(n);
          test::HttpReply r;
          switch (kind) {
            case kConnection:
              r = client.request("POST", "/api/entities/" + entity + "/connections",
                                 Json{{"kind", "crm"}, {"provider", "hubspot"}, {"label", marker}}.dump(),
                                 auth(true));
              break;
            case kCapture:
              r = client.request("POST", "/api/captures", Json{{"raw_text", marker}}.dump(), auth(true));
              break;
            case kApproval:
              r = client.request(
                  "POST", "/api/approvals",
                  Json{{"entityId", entity}, {"action", "send_email"}, {"detail", marker}}.dump(),
                  auth(true));
              break;
            default:
              r = client.request("POST", "/api/tasks", Json{{"title", marker}}.dump(), auth(true));
              break;
          }
          if (r.status < 200 || r.status >= 300) continue;
          const std::string id = Json::parse(r.body).value("id", "");
          std::lock_guard<std::mutex> hold(mutex);
          acked[kind].push_back(id);
        }
      } catch (const std::exception&) {
        // The connection broke under the kill: what was in flight was never acknowledged.
      }
    });
  }
  std::uniform_int_distribution<int> delay_ms(300, 2000);
  const auto kill_at = began + std::chrono::milliseconds(delay_ms(random));
  std::this_thread::sleep_until(kill_at);
  // An answer read after this was still sent before it: it counts as acknowledged.
  ::kill(-gw.pid(), SIGKILL);
  killed = true;
  gw.wait_exit();
  for (auto& w : writers) w.join();

  Trial trial;
  trial.kill_ms = std::chrono::duration<double, std::milli>(kill_at - began).count();
  auto again = start(home.path());
  GatewayClient client(again.port());
  const std::array<std::set<std::string>, kTask + 1> kept = {
      array_ids(get_json(client, "/api/entities/" + entity + "/connections")),
      paged_ids(client, "/api/captures"),
      array_ids(get_json(client, "/api/approvals")),
      paged_ids(client, "/api/tasks"),
  };
  // From the feed's table: the feed as served keeps only each workspace's newest 500 events, the
  // table its newest 2000, which is what is on disk.
  std::set<std::string> fed;
  for (const auto& row : qv::gateway::test::db_rows(home.path(), "SELECT data FROM operator_feed")) {
    const std::string* data = row.text(0);
    if (!data) continue;
    const Json event = Json::parse(*data, nullptr, false);
    if (event.is_object() && event.contains("task_id") && event["task_id"].is_string())
      fed.insert(event["task_id"].get<std::string>());
  }
  for (int k = 0; k <= kTask; ++k) {
    trial.acked[k] = acked[k].size();
    for (const auto& id : acked[k]) trial.missing[k] += kept[k].contains(id) ? 0 : 1;
  }
  // Every acknowledged task filed its creation in the feed.
  trial.acked[kFeed] = acked[kTask].size();
  for (const auto& id : acked[kTask]) trial.missing[kFeed] += fed.contains(id) ? 0 : 1;
  again.stop();
  return trial;
}

void BM_KillUnderLoad(benchmark::State& state) {
  int trials = 5;
  if (const char* text = std::getenv("QV_BENCH_CRASH_TRIALS"); text && std::atoi(text) > 0)
    trials = std::atoi(text);
  std::mt19937 random(std::random_device{}());
  Trial total;
  for (auto _ : state) {
    std::printf("%-6s %8s", "trial", "kill_ms");
    for (const char* name : kKindNames) std::printf(" %16s", name);
    std::printf("   (acked/missing)\n");
    for (int i = 0; i < trials; ++i) {
      Trial t;
      try {
        t = run_trial(random);
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      std::printf("%-6d %8.0f", i + 1, t.kill_ms);
      for (int k = 0; k < kKinds; ++k) {
        std::printf(" %16s", (std::to_string(t.acked[k]) + "/" + std::to_string(t.missing[k])).c_str());
        total.acked[k] += t.acked[k];
        total.missing[k] += t.missing[k];
      }
      std::printf("\n");
      total.kill_ms += t.kill_ms / trials;
    }
  }
  size_t missing = 0;
  for (int k = 0; k < kKinds; ++k) {
    state.counters[std::string("acked_") + kKindNames[k]] = static_cast<double>(total.acked[k]);
    state.counters[std::string("missing_") + kKindNames[k]] = static_cast<double>(total.missing[k]);
    missing += total.missing[k];
  }
  state.counters["missing"] = static_cast<double>(missing);
  state.counters["kill_ms"] = total.kill_ms;
  state.counters["trials"] = trials;
}
BENCHMARK(BM_KillUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
